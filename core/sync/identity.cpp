#include "core/sync/identity.hpp"

#include "core/sync/json_form.hpp"
#include "platform/fs/read.hpp"
#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {
constexpr std::string_view kTarget = "quorvane_core::sync::identity";

std::expected<void, std::string> read_identity(std::string_view bytes, SyncJobIdentity& identity) {
  auto doc = qv::json::parse(bytes);
  if (!doc) return std::unexpected(doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc, "struct IdentityFile", /*allow_duplicates=*/true);
  if (!obj) return std::unexpected(obj.error().describe());
  if (auto split = split_known_keys(*doc, {"version", "confirmedAccountId"}, identity.retained); !split) return split;
  if (auto version = obj->u32("version"); !version) return std::unexpected(version.error().describe());
  auto id = obj->optional_string("confirmedAccountId");
  if (!id) return std::unexpected(id.error().describe());
  identity.recorded = std::move(*id);
  return {};
}
}  // namespace

SyncJobIdentity load_sync_identity(const std::filesystem::path& state_dir) {
  SyncJobIdentity identity;
  identity.path = state_dir / "identity.json";
  auto bytes = qv::fs::read_whole_file(identity.path);
  if (!bytes) {
    QV_WARN(kTarget, "cannot read a sync job's identity", {"err", bytes.error().describe()},
            {"path", identity.path.string()});
    return identity;
  }
  if (!*bytes) return identity;
  if (auto read = read_identity(**bytes, identity); !read) {
    QV_WARN(kTarget, "a sync job's identity file is malformed; nothing is recorded", {"err", read.error()},
            {"path", identity.path.string()});
    SyncJobIdentity empty;
    empty.path = identity.path;
    return empty;
  }
  return identity;
}

std::expected<void, CoreError> record_sync_identity(SyncJobIdentity& identity, const std::optional<std::string>& confirmed) {
  if (!confirmed) return {};
  if (!identity.recorded) {
    identity.recorded = *confirmed;
    std::string out;
    qv::json::Writer w(out);
    w.begin_object().member("version", std::uint64_t{1}).member("confirmedAccountId", *confirmed);
    for (const auto& [k, v] : identity.retained) w.key(k).value(v);
    w.end_object();
    out.push_back('\n');
    std::filesystem::path temp = identity.path;
    temp += ".new";
    if (auto written = qv::fs::write_atomic(identity.path, temp, out); !written) {
      QV_WARN(kTarget, "could not record which AWS account a sync job ran against",
              {"err", written.error().describe()}, {"path", identity.path.string()});
    }
    return {};
  }
  if (*identity.recorded == *confirmed) return {};
  return std::unexpected(errors::AccountMismatch{
      .expected_account_id = *identity.recorded,
      .actual_account_id = *confirmed,
      .message = "This sync job was set up for a different AWS account than the one its account now signs in to. "
                 "Check the account's credentials, or remove the job and create it again for the account you want."});
}

}  // namespace qv::core::sync

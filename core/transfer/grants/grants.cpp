/*
 * Turns local paths into grants and looks them up again by id. issue_grants is the common way in:
 * it resolves the path, reads its metadata, checks the requested direction and only then stores a
 * record in GrantStore. Single picks, selections and drops all go through it and differ in how
 * they treat a refusal. Later use goes through consume_grant, which returns a copy of the record,
 * so an eviction from the bounded table does not disturb a caller that already holds one.
 */
#include "core/transfer/grants/grants.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "core/error/io_error.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::transfer {

namespace {

constexpr std::string_view kTarget = "quorvane_core::transfer::grants";

// For messages and the page only. Different names can end up as the same text once invalid bytes
// are replaced, so files are opened through the stored path, not through this.
std::string display(const std::filesystem::path& p) { return json::to_valid_utf8(p.native()); }

struct Resolved {
  std::filesystem::path canonical;
  // 0 means resolved and a positive value is an errno; issue_grants sets -1 when the background
  // task itself threw.
  int err = 0;  // errno of the failed resolution
};

// realpath(3): absolute, every link resolved; the item must exist.
Resolved resolve_canonical(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, which is why it is released
  // with free below.
  char* out = ::realpath(path.c_str(), nullptr);
  if (!out) return {{}, errno};
  Resolved r{std::filesystem::path(out), 0};
  std::free(out);
  return r;
}

struct Metadata {
  bool is_dir = false;
  std::uint64_t size = 0;
};

std::expected<Metadata, qv::fs::IoError> read_metadata(const std::filesystem::path& path) {
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return std::unexpected(qv::fs::IoError::last());
  // A folder is one whose own entry is not a link (the canonical path has none, but the entry
  // may have been replaced since it was resolved).
  struct stat own {};
  // A failing lstat counts as "not a link"; the answer then rests on the stat above alone.
  const bool is_link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  return Metadata{S_ISDIR(followed.st_mode) && !is_link, static_cast<std::uint64_t>(followed.st_size)};
}

}  // namespace

std::string_view access_name(GrantAccess access) noexcept {
  switch (access) {
    case GrantAccess::Read:
      return "Read";
    case GrantAccess::Write:
      return "Write";
    case GrantAccess::Sync:
      return "Sync";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Read";
}

void GrantStore::insert(Grant grant) {
  // Both locks are held to the end, so the map and the queue change together and no other thread
  // sees an id in one but not the other.
  std::lock_guard by_id(by_id_mutex_);
  std::lock_guard order(order_mutex_);
  // Evicting before adding keeps the table at kMaxGrants at most: with 4096 grants held, the next
  // insert drops exactly one, the oldest by insertion. Lookups do not renew a grant's place.
  while (order_.size() >= kMaxGrants) {
    by_id_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(grant.id);
  // The key needs its own copy, because the grant is moved into the map's value together with its
  // id.
  std::string id = grant.id;
  by_id_.emplace(std::move(id), std::move(grant));
}

std::optional<Grant> GrantStore::find(std::string_view id) const {
  std::lock_guard lock(by_id_mutex_);
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end()) return std::nullopt;
  // Copied while the lock is held; a reference could dangle as soon as another insert evicts the
  // entry.
  return it->second;
}

std::size_t GrantStore::size() const {
  std::lock_guard lock(by_id_mutex_);
  return by_id_.size();
}

std::string make_grant_id(std::uint64_t sequence) {
  std::string uuid = crypto::uuid_v4();
  // Removing the 4 dashes from the 36-character UUID leaves the 32 hex digits. Sequence 255 then
  // ends the id in "-ff".
  std::erase(uuid, '-');
  return fmt::format("grt-{}-{:x}", uuid, sequence);
}

CoreError unknown_grant_error(std::string_view id) {
  return errors::PathRejected{.key = std::string(id),
                              .reason = PathRejectReason::OutsideGrant,
                              .message = "That location was not chosen by the user. Pick the file or folder again."};
}

boost::asio::awaitable<std::expected<Grant, CoreError>> issue_grants(std::shared_ptr<GrantStore> store,
                                                                     std::filesystem::path path, GrantAccess access) {
  // 1-2. The canonical path, on the blocking pool.
  Resolved resolved;
  try {
    // The job captures a copy of `path`, since the refusals below still show the path as it was
    // picked.
    auto job = rt::spawn_blocking([path] { return resolve_canonical(path); });
    resolved = co_await std::move(job);
  } catch (const std::exception& e) {
    // Whatever this call does not throw on is turned into an ordinary refusal through the -1
    // below, so the caller gets an error value rather than an exception.
    rt::rethrow_if_cancelled(e);
    resolved.err = -1;
  }
  if (resolved.err != 0) {
    const std::string err =
        resolved.err > 0 ? qv::fs::IoError::from_errno(resolved.err).describe() : std::string("background task failed");
    QV_WARN(kTarget, "a picked path could not be resolved", {"err", err});
    co_return std::unexpected(CoreError(errors::PathRejected{.key = display(path),
                                                             .reason = PathRejectReason::Empty,
                                                             .message = "That file or folder could not be opened."}));
  }
  // Names that are not UTF-8 could never become object keys or journal names.
  if (!json::is_valid_utf8(resolved.canonical.native())) {
    co_return std::unexpected(CoreError(errors::PathRejected{.key = display(path),
                                                             .reason = PathRejectReason::InvalidCharacter,
                                                             .message = "That name is not valid on this system."}));
  }

  // 3-4. The item's metadata, following links.
  std::expected<Metadata, qv::fs::IoError> meta;
  try {
    // Captured by copy because `resolved.canonical` is needed again for the error text and for the
    // grant itself.
    auto job = rt::spawn_blocking([canonical = resolved.canonical] { return read_metadata(canonical); });
    meta = co_await std::move(job);
  } catch (const std::exception& e) {
    rt::rethrow_if_cancelled(e);
    meta = std::unexpected(qv::fs::IoError::custom(std::errc::io_error, "background task failed"));
  }
  if (!meta) co_return std::unexpected(io_error_message(meta.error(), display(resolved.canonical)));

  // 5. The direction.
  if (access == GrantAccess::Write && !meta->is_dir) {
    co_return std::unexpected(invalid_input("destination", "A download destination must be a folder."));
  }
  if (access == GrantAccess::Sync && !meta->is_dir) {
    co_return std::unexpected(invalid_input("folder", "A sync folder must be a folder."));
  }

  // 6-9. The id and the record.
  Grant grant;
  // The number is drawn after the last check, and nothing is awaited from here on. Concurrent
  // calls may still insert in another order than their numbers, so eviction follows the
  // insertions, not the sequence.
  grant.id = make_grant_id(store->next_sequence());
  grant.path = std::move(resolved.canonical);
  grant.is_dir = meta->is_dir;
  if (!meta->is_dir) grant.size = meta->size;
  grant.access = access;
  // The table receives a copy; the local grant is the one returned.
  store->insert(grant);
  co_return grant;
}

std::expected<Grant, CoreError> consume_grant(const GrantStore& store, std::string_view id, GrantAccess access) {
  std::optional<Grant> grant = store.find(id);
  if (!grant) return std::unexpected(unknown_grant_error(id));
  if (grant->access != access) {
    QV_WARN(kTarget, "a grant was used in the wrong direction", {"grant_id", id},
            {"granted", access_name(grant->access)}, {"requested", access_name(access)});
    return std::unexpected(unknown_grant_error(id));
  }
  // Moves out of the local copy that find returned, so the stored grant keeps its path and id.
  return std::move(*grant);
}

FileGrant file_grant_view(const Grant& grant) {
  return FileGrant{grant.id, display(grant.path), grant.is_dir, grant.size, grant.access};
}

namespace {
// Shared by both to_json overloads, so an array element has the same form as a single grant. The
// "size" key is always written, as null for a folder, while an empty file gives 0.
void write_grant(json::Writer& w, const FileGrant& g) {
  w.begin_object();
  w.key("grantId").string(g.grant_id);
  w.key("path").string(g.path);
  w.key("isDir").boolean(g.is_dir);
  w.key("size");
  if (g.size) {
    w.u64(*g.size);
  } else {
    w.null();
  }
  w.key("access").string(access_name(g.access));
  w.end_object();
}
}  // namespace

std::string to_json(const FileGrant& grant) {
  std::string out;
  json::Writer w(out);
  write_grant(w, grant);
  return out;
}

std::string to_json(const std::vector<FileGrant>& grants) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const FileGrant& g : grants) write_grant(w, g);
  w.end_array();
  return out;
}

boost::asio::awaitable<std::expected<std::vector<Grant>, CoreError>> grant_selection(
    std::shared_ptr<GrantStore> store, std::vector<std::filesystem::path> paths, GrantAccess access) {
  // Tested before the first grant is issued, so an oversized selection cannot push older grants
  // out of the table.
  if (paths.size() > kMaxSelection) {
    co_return std::unexpected(invalid_input(
        "selection", fmt::format("Too many items were selected at once (limit {}). Select fewer, or pick the "
                                 "containing folder instead.",
                                 kMaxSelection)));
  }
  std::vector<Grant> grants;
  grants.reserve(paths.size());
  for (std::filesystem::path& path : paths) {
    std::expected<Grant, CoreError> one;
    auto issue = issue_grants(store, std::move(path), access);
    one = co_await std::move(issue);
    if (!one) co_return std::unexpected(std::move(one.error()));
    grants.push_back(std::move(*one));
  }
  co_return grants;
}

boost::asio::awaitable<DroppedGrants> grant_dropped(std::shared_ptr<GrantStore> store,
                                                    std::vector<std::filesystem::path> paths, GrantAccess access) {
  DroppedGrants out;
  // Adds in 64 bits and then clamps, so the count stops at the 32-bit maximum instead of wrapping
  // to a small number.
  auto add_rejected = [&out](std::size_t n) {
    const std::uint64_t sum = std::uint64_t(out.rejected) + n;
    out.rejected = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  };
  if (paths.size() > kMaxSelection) {
    // The excess has to be counted before the resize discards it: of 1030 paths, 6 are counted as
    // rejected and 1024 are tried.
    add_rejected(paths.size() - kMaxSelection);
    paths.resize(kMaxSelection);
  }
  for (std::filesystem::path& path : paths) {
    std::expected<Grant, CoreError> one;
    auto issue = issue_grants(store, std::move(path), access);
    one = co_await std::move(issue);
    // Unlike grant_selection, a refusal here does not end the loop; the items after it still get
    // their turn.
    if (one) {
      out.grants.push_back(std::move(*one));
    } else {
      QV_WARN(kTarget, "a dropped item was not granted", {"kind", error_kind_name(one.error())});
      add_rejected(1);
    }
  }
  co_return out;
}

boost::asio::awaitable<std::expected<FileGrant, CoreError>> grant_picked_paths(std::shared_ptr<GrantStore> store,
                                                                               std::filesystem::path path,
                                                                               GrantAccess access) {
  std::expected<Grant, CoreError> grant;
  auto issue = issue_grants(std::move(store), std::move(path), access);
  grant = co_await std::move(issue);
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return file_grant_view(*grant);
}

std::expected<std::filesystem::path, CoreError> resolve_sync_folder_grant(
    const GrantStore& store, std::string_view id,
    const std::function<std::expected<void, CoreError>(const std::filesystem::path&)>& check) {
  // The grant is settled first, so `check` only ever sees a path that was granted for Sync.
  auto grant = consume_grant(store, id, GrantAccess::Sync);
  if (!grant) return std::unexpected(std::move(grant.error()));
  // An empty `check` means no further test; calling an empty std::function would throw.
  if (check) {
    auto checked = check(grant->path);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  return std::move(grant->path);
}

}  // namespace qv::core::transfer

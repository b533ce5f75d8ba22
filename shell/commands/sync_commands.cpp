/*
 * Serves the sync job and sync log commands by reading each JSON request into a typed struct,
 * passing it to the core's sync functions and returning their JSON text or error. The readers hand
 * back a struct only when every field has been read, and otherwise the message of a failed one,
 * which becomes a bad-request answer. After a successful create, update or remove the tray is
 * refreshed before the page is answered. The subscribe command instead leaves the call's channel
 * with the sync code for its events.
 */
#include "shell/commands/sync_commands.hpp"

#include <fmt/format.h>

#include "core/sync/commands.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace qv::shell {

namespace {

using boost::asio::awaitable;
using qv::json::Value;

// The value type appears only in the return type and cannot be deduced, so callers have to name
// it.
template <class T>
std::expected<T, std::string> refused(const qv::json::Error& e) {
  return std::unexpected(e.message);
}

std::expected<std::string, std::string> text_of(const Value& v) { return qv::json::string_of(v); }

std::expected<core::sync::SyncDirection, std::string> direction_of(const Value& v) {
  if (!v.is_string()) return refused<core::sync::SyncDirection>(qv::json::type_error(v, "a string"));
  auto d = core::sync::direction_from_name(v.as_string());
  if (!d) {
    // The accepted names are spelled out here, apart from the lookup above. If the lookup learns
    // another direction, this text has to be extended as well. With "Both", for example, the page
    // is told "unknown variant `Both`, expected one of `Upload`, `Download`, `TwoWay`".
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `Upload`, `Download`, `TwoWay`", v.as_string()));
  }
  return *d;
}

template <class T, class F>
std::expected<std::optional<T>, std::string> optional_of(const Value* v, F read) {
  // A null pointer (no such member) and a JSON null both succeed with an empty optional. Callers
  // therefore test the outer expected for an error and the inner optional for whether a value was
  // given.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

std::expected<std::uint32_t, std::string> u32_of(const Value& v) {
  auto n = qv::json::get_u32(v);
  if (!n) return std::unexpected(n.error().message);
  return *n;
}
std::expected<std::uint64_t, std::string> u64_of(const Value& v) {
  auto n = qv::json::get_u64(v);
  if (!n) return std::unexpected(n.error().message);
  return *n;
}
std::expected<bool, std::string> bool_of(const Value& v) {
  auto b = qv::json::get_bool(v);
  if (!b) return std::unexpected(b.error().message);
  return *b;
}

std::expected<core::sync::CreateSyncJobRequest, std::string> read_create(const Value& v) {
  // The position of a name in this list is the index used below: 0 is accountContextId, 6 is
  // enabled. Adding or moving a name means renumbering the reads.
  auto f = qv::json::record_fields(
      v, "CreateSyncJobRequest",
      {"accountContextId", "bucket", "prefix", "folder", "direction", "intervalSecs", "enabled"});
  if (!f) return std::unexpected(f.error());
  core::sync::CreateSyncJobRequest r;
  // All four texts are read before the first is tested, but the tests run in field order, so with
  // several bad fields the earliest one is still reported.
  auto account = text_of(*(*f)[0]);
  auto bucket = text_of(*(*f)[1]);
  auto prefix = text_of(*(*f)[2]);
  auto folder = text_of(*(*f)[3]);
  if (!account) return std::unexpected(account.error());
  if (!bucket) return std::unexpected(bucket.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!folder) return std::unexpected(folder.error());
  auto direction = direction_of(*(*f)[4]);
  if (!direction) return std::unexpected(direction.error());
  auto interval = u32_of(*(*f)[5]);
  if (!interval) return std::unexpected(interval.error());
  auto enabled = bool_of(*(*f)[6]);
  if (!enabled) return std::unexpected(enabled.error());
  // The struct is filled only after every field has passed, so no half-read request reaches the
  // core.
  r.account_context_id = std::move(*account);
  r.bucket = std::move(*bucket);
  r.prefix = std::move(*prefix);
  r.folder = std::move(*folder);
  r.direction = *direction;
  r.interval_secs = *interval;
  r.enabled = *enabled;
  return r;
}

std::expected<core::sync::UpdateSyncJobRequest, std::string> read_update(const Value& v) {
  // The order serves both request shapes: it gives the positions in the array form and the slots
  // of f for the object form.
  constexpr std::array<std::string_view, 7> kNames{"jobId",     "bucket",       "prefix", "folder",
                                                   "direction", "intervalSecs", "enabled"};
  // Starts as all null, and a slot left null means the field was not given.
  std::array<const Value*, 7> f{};
  if (v.is_array()) {
    const auto& items = v.as_array();
    // The upper bound keeps the copy loop inside the seven slots; the lower one makes sure that
    // jobId is there. Sizes 0 and 8 are both refused with the length in the text.
    if (items.empty() || items.size() > kNames.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct UpdateSyncJobRequest with 1 to 7 elements", items.size()));
    }
    // A short array leaves the remaining slots null: with three elements, slots 3 to 6 stay null
    // and read as not given. The pointers refer into v and are valid only while it lives.
    for (std::size_t i = 0; i < items.size(); ++i) f[i] = &items[i];
  } else {
    auto object = qv::json::ObjectReader::open(v, "struct UpdateSyncJobRequest");
    if (!object) return std::unexpected(object.error().message);
    // A missing member yields null, the same mark as a short array leaves, so the code below need
    // not know which shape came in.
    for (std::size_t i = 0; i < kNames.size(); ++i) f[i] = object->find(kNames[i]);
  }
  // Only a missing jobId is caught here; a JSON null passes this test and is left to text_of.
  if (f[0] == nullptr) return std::unexpected(std::string("missing field `jobId`"));
  core::sync::UpdateSyncJobRequest r;
  auto id = text_of(*f[0]);
  if (!id) return std::unexpected(id.error());
  r.job_id = std::move(*id);
  // In the array form a null skips a field: ["j1", null, "a/"] leaves the bucket empty and sets
  // the prefix to "a/".
  auto bucket = optional_of<std::string>(f[1], text_of);
  auto prefix = optional_of<std::string>(f[2], text_of);
  auto folder = optional_of<std::string>(f[3], text_of);
  auto direction = optional_of<core::sync::SyncDirection>(f[4], direction_of);
  auto interval = optional_of<std::uint32_t>(f[5], u32_of);
  auto enabled = optional_of<bool>(f[6], bool_of);
  if (!bucket) return std::unexpected(bucket.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!folder) return std::unexpected(folder.error());
  if (!direction) return std::unexpected(direction.error());
  if (!interval) return std::unexpected(interval.error());
  if (!enabled) return std::unexpected(enabled.error());
  r.bucket = std::move(*bucket);
  r.prefix = std::move(*prefix);
  r.folder = std::move(*folder);
  // These are optionals, and an empty one is carried into the request as it is, which keeps "not
  // given" distinct from 0 or false.
  r.direction = *direction;
  r.interval_secs = *interval;
  r.enabled = *enabled;
  return r;
}

std::expected<std::string, std::string> read_job_ref(const Value& v) {
  auto f = qv::json::record_fields(v, "SyncJobRef", {"jobId"});
  if (!f) return std::unexpected(f.error());
  return text_of(*(*f)[0]);
}

std::expected<core::sync::GetSyncLogRequest, std::string> read_log_request(const Value& v) {
  std::array<const Value*, 3> f{};
  if (v.is_array()) {
    auto all = qv::json::record_fields(v, "GetSyncLogRequest", {"jobId", "beforeSeq", "limit"});
    if (!all) return std::unexpected(all.error());
    // Copies the pointers into the same slots that the object form fills, so one set of reads
    // serves both.
    for (std::size_t i = 0; i < 3; ++i) f[i] = (*all)[i];
  } else {
    auto object = qv::json::ObjectReader::open(v, "struct GetSyncLogRequest");
    if (!object) return std::unexpected(object.error().message);
    // The members are looked up one by one because beforeSeq may be absent. {"jobId": "j1",
    // "limit": 50} leaves slot 1 null and ends with an empty before_seq, while a missing jobId or
    // limit must be refused before its slot is dereferenced below.
    f = {object->find("jobId"), object->find("beforeSeq"), object->find("limit")};
    if (f[0] == nullptr) return std::unexpected(std::string("missing field `jobId`"));
    if (f[2] == nullptr) return std::unexpected(std::string("missing field `limit`"));
  }
  core::sync::GetSyncLogRequest r;
  auto id = text_of(*f[0]);
  if (!id) return std::unexpected(id.error());
  auto before = optional_of<std::uint64_t>(f[1], u64_of);
  if (!before) return std::unexpected(before.error());
  auto limit = u32_of(*f[2]);
  if (!limit) return std::unexpected(limit.error());
  r.job_id = std::move(*id);
  r.before_seq = *before;
  r.limit = *limit;
  return r;
}

// Joins the two kinds of error handling: the sync functions fail with a CoreError, which
// command_error turns into the form the dispatcher expects.
CommandResult answer(std::expected<std::string, core::CoreError> r) {
  if (!r) return command_error(std::move(r.error()));
  return std::move(*r);
}

void refresh_tray(const CommandContext& ctx) {
  // Does nothing when there are no hooks or this one is unset, so the sync commands also work
  // without a tray.
  if (ctx.hooks && ctx.hooks->refresh_tray) ctx.hooks->refresh_tray();
}

}  // namespace

awaitable<CommandResult> run_sync_jobs_list(CommandContext ctx) {
  // Takes no request and has no failure branch: the returned text is the answer.
  co_return core::sync::sync_jobs_list(*ctx.core->sync);
}

awaitable<CommandResult> run_sync_jobs_create(CommandContext ctx) {
  auto request = read_create(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<std::string, core::CoreError> created;
  auto create = core::sync::sync_jobs_create(ctx.core->sync, ctx.core->local_files->grant_store(), std::move(*request));
  created = co_await std::move(create);
  // Refreshed on success only, and before the answer, since nothing runs in this handler after
  // co_return.
  if (created) refresh_tray(ctx);
  co_return answer(std::move(created));
}

awaitable<CommandResult> run_sync_jobs_update(CommandContext ctx) {
  auto request = read_update(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<std::string, core::CoreError> updated;
  // The request is moved into the update, so this handler must not read it afterwards.
  auto update = core::sync::sync_jobs_update(ctx.core->sync, ctx.core->local_files->grant_store(), std::move(*request));
  updated = co_await std::move(update);
  if (updated) refresh_tray(ctx);
  co_return answer(std::move(updated));
}

awaitable<CommandResult> run_sync_jobs_remove(CommandContext ctx) {
  auto id = read_job_ref(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  std::expected<std::string, core::CoreError> removed;
  auto remove = core::sync::sync_jobs_remove(ctx.core->sync, std::move(*id));
  removed = co_await std::move(remove);
  // The value is tested here but moved only in the next step, so the tray hook runs while the
  // result is still whole.
  if (removed) refresh_tray(ctx);
  co_return answer(std::move(removed));
}

awaitable<CommandResult> run_sync_jobs_run_now(CommandContext ctx) {
  auto id = read_job_ref(*ctx.request);
  if (!id) co_return bad_request(ctx, id.error());
  // Not awaited: the call gives its result directly, and the tray is left alone.
  co_return answer(core::sync::sync_jobs_run_now(*ctx.core->sync, *id));
}

awaitable<CommandResult> run_sync_log_get(CommandContext ctx) {
  auto request = read_log_request(*ctx.request);
  if (!request) co_return bad_request(ctx, request.error());
  std::expected<std::string, core::CoreError> page;
  // A read only, so unlike the job changes it has no tray refresh after it.
  auto get = core::sync::sync_log_get(ctx.core->sync, std::move(*request));
  page = co_await std::move(get);
  co_return answer(std::move(page));
}

awaitable<CommandResult> run_sync_subscribe(CommandContext ctx) {
  desktop::ChannelPtr channel = ctx.on_event;
  // The callback holds its own copy of the channel and outlasts this command. Events already carry
  // their JSON text and are sent as they are; the page's answer is whatever text the subscription
  // returns.
  co_return core::sync::sync_subscribe(*ctx.core->sync,
                                       [channel](const core::SyncEvent& event) { return channel->send(event.json); });
}

}  // namespace qv::shell

/*
 * Answers the page's requests about saved sync jobs, turning each outcome into JSON text or a
 * CoreError. Create and update check the request first, then hand the store a closure that looks
 * for overlaps and changes the job list in one write. The job's files on disk are touched only
 * after that write succeeded and while the job's own lock is held, and trouble there is logged
 * without undoing the saved change. Removal takes the lock before the write and keeps it until the
 * engine has dropped what it holds for that job. Run now and the subscription go straight to the
 * engine and do no blocking work of their own.
 */
#include "core/sync/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/sync/identity.hpp"
#include "core/sync/log.hpp"
#include "core/sync/preflight.hpp"
#include "core/sync/retry.hpp"
#include "core/validate/validate.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/path_compare.hpp"
#include "platform/fs/time.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync";
constexpr std::uint32_t kMinInterval = 60;
constexpr std::uint32_t kMaxInterval = 86400;
constexpr std::uint32_t kMaxLogPage = 500;

using boost::asio::awaitable;

// Runs `fn` on the blocking pool. A job that throws gives no result: it is logged, and the
// caller answers Internal "Could not save the sync jobs.". A cancel goes on up, unlogged.
template <class F>
awaitable<std::optional<std::invoke_result_t<F&>>> blocking_step(F fn) {
  // Two kinds of failure stay apart here. An empty optional means the task threw, while a
  // CoreError returned by the job travels inside a filled optional, so callers test the outer
  // layer first and the inner one second.
  std::optional<std::invoke_result_t<F&>> result;
  try {
    auto task = rt::spawn_blocking(std::move(fn));
    result.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    rt::rethrow_if_cancelled(e);
    QV_ERROR(kTarget, "the sync jobs write task failed", {"err", e.what()});
  }
  co_return result;
}

CoreError save_failed() { return internal_error(kSaveFailedMessage); }

// The pointer points into the caller's vector, so a caller must keep its snapshot in a named local
// for as long as it uses the result. It is null when no job has this id.
const StoredJob* find_job(const std::vector<StoredJob>& jobs, const std::string& id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const StoredJob& j) { return j.job_id == id; });
  return it == jobs.end() ? nullptr : &*it;
}

// The account identity map of the saved jobs' accounts, plus `extra` when given.
AccountIdentityMap pinned_account_ids(const SyncEngine& engine, std::optional<std::string> extra) {
  // Several jobs may share an account, and std::unique drops only neighbouring duplicates, hence
  // the sort first: b, a, b becomes a, b, b and then a, b.
  std::vector<std::string> ids;
  for (const StoredJob& job : engine.store()->snapshot()) ids.push_back(job.account_context_id);
  if (extra) ids.push_back(std::move(*extra));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  AccountIdentityMap map;
  // An account the engine has no pinned identity for is left out, so the map can hold fewer
  // entries than there are accounts.
  for (const std::string& id : ids)
    if (auto pinned = engine.pinned_account_id(id)) map.emplace(id, std::move(*pinned));
  return map;
}

// Turns a grant id into a path, with validate_sync_folder as the acceptance check against the
// engine's own folder paths. The lambda borrows `own`, so it must not outlive this call.
std::expected<std::filesystem::path, CoreError> resolve_folder(const SyncEngine& engine,
                                                               const transfer::GrantStore& grants,
                                                               const std::string& grant_id) {
  const auto own = engine.sync_folder_paths();
  return transfer::resolve_sync_folder_grant(
      grants, grant_id, [&own](const std::filesystem::path& p) { return validate_sync_folder(p, own); });
}

// Component-wise comparison (qv::fs::same_path), so a trailing separator is no change, and
// the baseline's own comparison agrees on whether the folder changed.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) { return qv::fs::same_path(a, b); }

// A file that is already gone counts as success, so a job that never wrote a baseline or retry
// table resets without a warning.
std::expected<void, qv::fs::IoError> remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(qv::fs::IoError::from_errno(ec.value()));
  return {};
}

// The two deletions report separately, so the caller can log each failure on its own.
struct ResetOutcome {
  std::expected<void, qv::fs::IoError> baseline;
  std::expected<void, qv::fs::IoError> retry;
};

// Blocking work for the pool, run while the caller holds the job's lock. A failed baseline
// deletion does not stop the rest: the retry table is still removed and the folder still recorded.
ResetOutcome reset_sync_state_task(const std::filesystem::path& state_dir, const std::filesystem::path& folder,
                                   const std::string& job_id) {
  ResetOutcome out{remove_file(state_dir / "baseline.json"), {}};
  SyncRetryTable table = load_retry_table(state_dir);
  table.files.clear();
  // The loaded table supplies the path of its own file, so this function need not know the file's
  // name.
  out.retry = remove_file(table.path);
  // The folder as it is now is the job's from here on: the next cycle meets it afresh.
  record_sync_folder_afresh(state_dir, folder, job_id);
  return out;
}

}  // namespace

// Success hands back the interval itself, but callers here look only at the error. Both ends are
// allowed: 60 and 86400 pass, 59 and 86401 do not.
std::expected<std::uint32_t, CoreError> sync_interval_error(std::uint32_t interval_secs) {
  if (interval_secs >= kMinInterval && interval_secs <= kMaxInterval) return interval_secs;
  return std::unexpected(invalid_input(
      "intervalSecs", fmt::format("Sync runs at most once every {} seconds and at least once every {} seconds (1 "
                                  "minute to 24 hours).",
                                  kMinInterval, kMaxInterval)));
}

std::string serialize_sync_job(const SyncEngine& engine, const StoredJob& job) {
  std::string out;
  qv::json::Writer w(out);
  // The status is already JSON text, so it goes in raw; written as an ordinary member it would
  // become a quoted, escaped string. It is asked of the engine at this moment and is not part of
  // the saved job.
  w.begin_object()
      .member("jobId", job.job_id)
      .member("accountContextId", job.account_context_id)
      .member("bucket", job.bucket)
      .member("prefix", job.prefix)
      .member("folderPath", path_text(job.folder))
      .member("direction", direction_name(job.direction))
      .member("intervalSecs", job.interval_secs)
      .member("enabled", job.enabled)
      .member("createdAt", job.created_at)
      .key("status")
      .raw(serialize_status(engine.sync_job_status(job.job_id, job.enabled)))
      .end_object();
  return out;
}

std::string sync_jobs_list(const SyncEngine& engine) {
  std::string out = "[";
  bool first = true;
  // One snapshot serves the whole loop, so a write made meanwhile cannot change the list halfway.
  // With no jobs the answer is "[]".
  for (const StoredJob& job : engine.store()->snapshot()) {
    if (!first) out += ",";
    first = false;
    out += serialize_sync_job(engine, job);
  }
  out += "]";
  return out;
}

// Checks run in order: the request's plain fields, the account, the folder grant, a new id, and
// last the overlap test inside the write. A refusal at any of them leaves the job list as it was.
awaitable<std::expected<std::string, CoreError>> sync_jobs_create(SyncEnginePtr engine,
                                                                  std::shared_ptr<transfer::GrantStore> grants,
                                                                  CreateSyncJobRequest request) {
  if (auto ok = sync_interval_error(request.interval_secs); !ok) co_return std::unexpected(ok.error());
  if (auto ok = validate_bucket_name(request.bucket); !ok) co_return std::unexpected(ok.error());
  if (auto ok = validate_text_field("prefix", request.prefix); !ok) co_return std::unexpected(ok.error());
  const AccountParamsLookup& params = engine->services().account_params;
  // The lookup is a callable that may be unset; that case is answered like an account nobody has
  // configured.
  std::expected<std::string, CoreError> account =
      params ? params(request.account_context_id)
             : std::expected<std::string, CoreError>(std::unexpected(CoreError(errors::UnknownAccountContext{
                   .account_context_id = request.account_context_id,
                   .message = "That account is not configured. Reload the account list."})));
  // Only an unknown account stops the creation. Any other lookup error is logged and passed over,
  // because saving a job needs no working connection.
  if (!account) {
    if (account.error().kind() == ErrorKind::UnknownAccountContext) co_return std::unexpected(account.error());
    QV_DEBUG(kTarget, "a sync job's account is configured but not connected",
             {"kind", error_kind_name(account.error())});
  }
  auto folder = resolve_folder(*engine, *grants, request.folder);
  if (!folder) co_return std::unexpected(folder.error());
  auto id = new_sync_job_id();
  if (!id) co_return std::unexpected(id.error());
  StoredJob job;
  job.job_id = std::move(*id);
  job.created_at = qv::fs::now_unix_millis();
  job.account_context_id = request.account_context_id;
  job.bucket = request.bucket;
  job.prefix = request.prefix;
  job.folder = *folder;
  job.direction = request.direction;
  job.interval_secs = request.interval_secs;
  job.enabled = request.enabled;
  // The new job is not in the store yet, so its account is passed as the extra one; otherwise its
  // identity could be missing from the overlap check.
  AccountIdentityMap identities = pinned_account_ids(*engine, request.account_context_id);
  auto store = engine->store();
  // The outer closure is moved to the blocking pool, so it owns copies of all it needs, the
  // store's shared pointer included. The inner one may borrow them, since it runs inside the outer
  // one.
  auto write = [store, job, identities]() {
    return store->write<StoredJob>([&](std::vector<StoredJob>& jobs) -> std::expected<StoredJob, CoreError> {
      // The overlap test sees the very list the write is about to change, not an earlier snapshot,
      // so a job saved in the meantime is taken into account. The last field is empty because a
      // new job has no saved entry of its own; an update puts its job id there.
      OverlapCandidate candidate{job.account_context_id, job.bucket, job.prefix, job.folder, std::nullopt};
      if (auto ok = check_sync_overlap(candidate, jobs, identities); !ok) return std::unexpected(ok.error());
      jobs.push_back(job);
      return job;
    });
  };
  std::optional<std::expected<StoredJob, CoreError>> written;
  written = co_await blocking_step(std::move(write));
  if (!written) co_return std::unexpected(save_failed());
  if (!*written) co_return std::unexpected((*written).error());
  // The folder is there (the user just picked it): its drive and the mounts inside it are
  // recorded now, so that a first cycle on a drive unmounted meanwhile knows it is not the job's.
  if (auto dir = sync_job_dir(engine->data_dir(), (*written)->job_id)) {
    const std::filesystem::path state_dir = *dir;
    const std::filesystem::path picked = (*written)->folder;
    const std::string job_id = (*written)->job_id;
    // From the write on, the job is visible to others, and update and remove take this same lock
    // before they touch its state. The permit lives in `held` until the end of this block, also
    // when an exception leaves it.
    rt::Semaphore lock = engine->sync_job_lock(job_id);
    std::optional<rt::Permit> held;
    held = co_await lock.acquire();
    try {
      auto recording = rt::spawn_blocking([state_dir, picked, job_id] {
        record_sync_folder_afresh(state_dir, picked, job_id);
        return true;
      });
      // A failure to record is only a warning: the job is already saved, so the creation still
      // succeeds.
      co_await std::move(recording);
    } catch (const std::exception& e) {
      rt::rethrow_if_cancelled(e);
      QV_WARN(kTarget, "could not record a new sync job's folder", {"err", e.what()}, {"job_id", job_id});
    }
  }
  QV_INFO(kTarget, "a sync job was created", {"job_id", (*written)->job_id});
  co_return serialize_sync_job(*engine, **written);
}

// Fields absent from the request keep their saved value. The account cannot be changed here, which
// is why there is no account lookup as in the creation.
awaitable<std::expected<std::string, CoreError>> sync_jobs_update(SyncEnginePtr engine,
                                                                  std::shared_ptr<transfer::GrantStore> grants,
                                                                  UpdateSyncJobRequest request) {
  if (request.interval_secs) {
    if (auto ok = sync_interval_error(*request.interval_secs); !ok) co_return std::unexpected(ok.error());
  }
  // Holds the resolved path. The request's own folder field is only a grant id and must not end up
  // in the job.
  std::optional<std::filesystem::path> folder;
  if (request.folder) {
    auto resolved = resolve_folder(*engine, *grants, *request.folder);
    if (!resolved) co_return std::unexpected(resolved.error());
    folder = std::move(*resolved);
  }
  // No extra account is needed, since the job being edited is itself among the saved ones.
  AccountIdentityMap identities = pinned_account_ids(*engine, std::nullopt);
  auto store = engine->store();
  using Changed = std::pair<StoredJob, bool>;
  auto write = [store, request, folder, identities]() {
    return store->write<Changed>([&](std::vector<StoredJob>& jobs) -> std::expected<Changed, CoreError> {
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const StoredJob& j) { return j.job_id == request.job_id; });
      if (it == jobs.end()) return std::unexpected(sync_job_not_found(request.job_id));
      // All edits go to a copy, and the saved entry is overwritten only after every check has
      // passed, so a refused update leaves it untouched.
      StoredJob changed = *it;
      if (request.bucket) changed.bucket = *request.bucket;
      if (request.prefix) changed.prefix = *request.prefix;
      if (folder) changed.folder = *folder;
      if (request.direction) changed.direction = *request.direction;
      if (request.interval_secs) changed.interval_secs = *request.interval_secs;
      if (request.enabled) changed.enabled = *request.enabled;
      // The checks cover the merged job, so a saved bucket or prefix is tested again even when the
      // request leaves it alone.
      if (auto ok = validate_bucket_name(changed.bucket); !ok) return std::unexpected(ok.error());
      if (auto ok = validate_text_field("prefix", changed.prefix); !ok) return std::unexpected(ok.error());
      // This must be worked out before the copy replaces the saved entry, or both sides would be
      // equal and no change would ever show.
      const bool target_changed =
          !same_folder(changed.folder, it->folder) || changed.bucket != it->bucket || changed.prefix != it->prefix;
      // The job's own id goes along so that the check can tell its saved entry from the other
      // jobs; without it, an edited job could seem to overlap itself.
      OverlapCandidate candidate{changed.account_context_id, changed.bucket, changed.prefix, changed.folder,
                                 changed.job_id};
      if (auto ok = check_sync_overlap(candidate, jobs, identities); !ok) return std::unexpected(ok.error());
      *it = changed;
      return Changed{std::move(changed), target_changed};
    });
  };
  std::optional<std::expected<Changed, CoreError>> written;
  written = co_await blocking_step(std::move(write));
  if (!written) co_return std::unexpected(save_failed());
  if (!*written) co_return std::unexpected((*written).error());
  const StoredJob job = (*written)->first;
  // Pointing the job at its folder again, even the same one, takes the folder as it is now.
  const bool target_changed = (*written)->second || request.folder.has_value();

  // A new direction, interval or enabled flag alone keeps the baseline and the retry table.
  // Changing only the interval from 300 to 600 skips this block, while a new prefix enters it.
  if (target_changed) {
    auto state_dir = sync_job_dir(engine->data_dir(), job.job_id);
    if (state_dir) {
      rt::Semaphore lock = engine->sync_job_lock(job.job_id);
      std::optional<rt::Permit> held;
      held = co_await lock.acquire();
      const std::filesystem::path dir = *state_dir;
      // Stays empty when the task threw, in which case neither deletion has a result to report.
      std::optional<ResetOutcome> reset;
      try {
        const std::filesystem::path picked = job.folder;
        const std::string job_id = job.job_id;
        auto task = rt::spawn_blocking([dir, picked, job_id] { return reset_sync_state_task(dir, picked, job_id); });
        reset.emplace(co_await std::move(task));
      } catch (const std::exception& e) {
        rt::rethrow_if_cancelled(e);
        QV_ERROR(kTarget, "the sync baseline reset task failed", {"err", e.what()}, {"job_id", job.job_id});
      }
      if (reset) {
        if (!reset->baseline)
          QV_WARN(kTarget, "could not reset a sync job's baseline", {"err", reset->baseline.error().describe()},
                  {"job_id", job.job_id}, {"path", dir.string()});
        if (!reset->retry)
          QV_WARN(kTarget, "could not reset a sync job's retry table", {"err", reset->retry.error().describe()},
                  {"job_id", job.job_id}, {"path", dir.string()});
        QV_INFO(kTarget, "reset a sync job's baseline and backoffs: it now points somewhere else",
                {"job_id", job.job_id});
      }
    }
  }
  // The run is asked for after the reset, so that it starts from the new state, and after the
  // permit has gone with the block above.
  if (job.enabled) engine->request_sync_run(job.job_id);
  QV_INFO(kTarget, "a sync job was edited", {"job_id", job.job_id}, {"baseline_reset", target_changed});
  co_return serialize_sync_job(*engine, job);
}

// The order matters: lock, list, disk, engine. An id that gives no state directory is refused
// before anything is locked or changed, and if the list cannot be written the function returns
// with the job's files still in place. Once the job is off the list, a failed deletion is only
// logged and the answer is still "null".
awaitable<std::expected<std::string, CoreError>> sync_jobs_remove(SyncEnginePtr engine, std::string job_id) {
  auto state_dir = sync_job_dir(engine->data_dir(), job_id);
  if (!state_dir) co_return std::unexpected(state_dir.error());
  rt::Semaphore lock = engine->sync_job_lock(job_id);
  std::optional<rt::Permit> held;
  held = co_await lock.acquire();
  auto store = engine->store();
  auto write = [store, job_id]() {
    return store->write<bool>([&](std::vector<StoredJob>& jobs) { return remove_job_change(jobs, job_id); });
  };
  std::optional<std::expected<bool, CoreError>> written;
  written = co_await blocking_step(std::move(write));
  if (!written) co_return std::unexpected(save_failed());
  if (!*written) co_return std::unexpected((*written).error());

  const std::filesystem::path dir = *state_dir;
  // remove_all removes links themselves and never follows them.
  std::string err;
  try {
    auto task = rt::spawn_blocking([dir, job_id]() -> std::string {
      // The marker the job put in its folder goes with it (a regular file only, never a link).
      const std::string name = sync_folder_marker_name(job_id);
      // The identity must be read before the directory is deleted, because it is loaded from
      // there. The marker is touched only when its recorded name equals the one derived from this
      // job id.
      if (const SyncJobIdentity identity = load_sync_identity(dir);
          identity.folder && identity.folder->marker == name) {
        const std::filesystem::path marker = identity.folder->folder / name;
        struct stat st {};
        // A marker that is missing or cannot be unlinked is passed over; it must not keep the
        // state directory from being deleted.
        if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(marker.c_str());
      }
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      // A job that never had a state directory is no failure. Success is reported as an empty
      // text, which the caller tests after the task.
      if (ec && ec != std::errc::no_such_file_or_directory) return qv::fs::IoError::from_errno(ec.value()).describe();
      return {};
    });
    err = co_await std::move(task);
  } catch (const std::exception& e) {
    rt::rethrow_if_cancelled(e);
    err = "background task failed";
  }
  if (!err.empty()) {
    QV_WARN(kTarget, "could not delete a removed sync job's state directory", {"err", err}, {"path", dir.string()});
  }
  // These run while the permit is still held, so whoever waits for this job's lock goes on only
  // after the engine has let go of the job. The permit is released last.
  engine->forget_job_lock(job_id);
  engine->forget_status(job_id);
  engine->take_mark(job_id);
  QV_INFO(kTarget, "a sync job was removed", {"job_id", job_id});
  held.reset();
  co_return std::string("null");
}

// Only an unknown id is an error. A disabled job answers "null" just like an enabled one, but no
// run is requested for it.
std::expected<std::string, CoreError> sync_jobs_run_now(SyncEngine& engine, const std::string& job_id) {
  const auto jobs = engine.store()->snapshot();
  const StoredJob* job = find_job(jobs, job_id);
  if (job == nullptr) return std::unexpected(sync_job_not_found(job_id));
  if (!job->enabled) {
    QV_DEBUG(kTarget, "a disabled sync job was asked to run", {"job_id", job_id});
    return std::string("null");
  }
  engine.request_sync_run(job_id);
  return std::string("null");
}

awaitable<std::expected<std::string, CoreError>> sync_log_get(SyncEnginePtr engine, GetSyncLogRequest request) {
  // The page size must lie in 1..500. It is checked before the job is looked up, so a bad limit is
  // reported even for an unknown id.
  if (request.limit == 0) co_return std::unexpected(invalid_input("limit", "Ask for at least one log entry."));
  if (request.limit > kMaxLogPage)
    co_return std::unexpected(invalid_input("limit", fmt::format("At most {} log entries at a time.", kMaxLogPage)));
  const auto jobs = engine->store()->snapshot();
  if (find_job(jobs, request.job_id) == nullptr) co_return std::unexpected(sync_job_not_found(request.job_id));
  auto state_dir = sync_job_dir(engine->data_dir(), request.job_id);
  if (!state_dir) co_return std::unexpected(state_dir.error());
  const std::filesystem::path dir = *state_dir;
  // Copies just the values the read needs, as the closure runs on a pool thread. No job lock is
  // taken for reading.
  auto read = [dir, job_id = request.job_id, before = request.before_seq, limit = request.limit]() {
    const SyncLog log = open_sync_log(dir, job_id);
    return read_sync_log(log.path, before, limit);
  };
  std::optional<std::vector<SyncLogEntry>> entries;
  entries = co_await blocking_step(std::move(read));
  if (!entries) co_return std::unexpected(save_failed());
  std::string out = "[";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i != 0) out += ",";
    out += serialize_sync_log_entry((*entries)[i]);
  }
  out += "]";
  co_return out;
}

std::string sync_subscribe(SyncEngine& engine, SubscriberList<SyncEvent>::Subscriber subscriber) {
  // Registering and fetching the statuses is a single engine call, so the page gets its starting
  // state together with the subscription.
  const auto statuses = engine.add_subscriber(std::move(subscriber));
  std::string out = "[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i != 0) out += ",";
    out += serialize_status(statuses[i]);
  }
  out += "]";
  return out;
}

}  // namespace qv::core::sync

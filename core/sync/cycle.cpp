#include "core/sync/cycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/error/io_error.hpp"
#include "core/sync/cycle_context.hpp"
#include "core/sync/listing.hpp"
#include "core/sync/path_loop.hpp"
#include "core/sync/preflight.hpp"
#include "core/sync/retry.hpp"
#include "platform/fs/mounts.hpp"
#include "platform/fs/time.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::cycle";
constexpr std::string_view kScanTarget = "quorvane_core::sync::scan";

CoreError walk_task_failed(const std::filesystem::path& folder) {
  return io_error_message(qv::fs::IoError::custom(std::errc::io_error, "background task failed"), folder.string());
}

// The union of the three sides' paths in byte order, without repeats, less the held-back ones.
std::vector<std::string> build_path_list(const CycleSides& sides, const SyncBaseline& baseline) {
  std::vector<std::string> paths;
  paths.reserve(std::max({sides.local.entries.size(), sides.remote.entries.size(), baseline.entries.size()}));
  auto l = sides.local.entries.begin();
  auto r = sides.remote.entries.begin();
  auto b = baseline.entries.begin();
  const auto le = sides.local.entries.end();
  const auto re = sides.remote.entries.end();
  const auto be = baseline.entries.end();
  while (l != le || r != re || b != be) {
    const std::string* least = nullptr;
    if (l != le) least = &l->first;
    if (r != re && (!least || r->first < *least)) least = &r->first;
    if (b != be && (!least || b->first < *least)) least = &b->first;
    std::string path = *least;
    if (l != le && l->first == path) ++l;
    if (r != re && r->first == path) ++r;
    if (b != be && b->first == path) ++b;
    paths.push_back(std::move(path));
  }
  if (!sides.local.held_back.empty()) {
    const std::unordered_set<std::string> held(sides.local.held_back.begin(), sides.local.held_back.end());
    std::erase_if(paths, [&](const std::string& p) { return held.contains(p); });
  }
  if (!sides.local.held_back_trees.empty())
    std::erase_if(paths, [&](const std::string& p) { return in_held_back_tree(p, sides.local.held_back_trees); });
  return paths;
}

void log_issues(SyncCycleContext& c, const std::vector<ScanIssue>& issues) {
  for (const ScanIssue& issue : issues) {
    c.counts.skipped = saturating_add32(c.counts.skipped, 1);
    SyncLogEntry e =
        sync_log_entry(c, SyncLogLevel::Warn, issue.error ? SyncLogKind::Skipped : SyncLogKind::NameCollision);
    e.path = issue.path;
    if (issue.error)
      e.error = *issue.error;
    else
      e.conflict_path = issue.other_spelling;
    record_sync_log_once(c, std::move(e));
  }
}

// An issue no longer found (the file renamed, removed or its name mended) leaves the reported
// set, so that it is logged again should it come back.
void forget_settled_issues(SyncCycleContext& c, const CycleSides& sides) {
  if (!c.reported || c.reported->empty()) return;
  std::set<std::pair<SyncLogKind, std::string>> found;
  for (const auto* issues : {&sides.local.issues, &sides.remote.issues})
    for (const ScanIssue& issue : *issues)
      found.emplace(issue.error ? SyncLogKind::Skipped : SyncLogKind::NameCollision, issue.path);
  std::erase_if(*c.reported, [&found](const std::pair<SyncLogKind, std::string>& r) {
    return (r.first == SyncLogKind::Skipped || r.first == SyncLogKind::NameCollision) && !found.contains(r);
  });
}

std::uint32_t waiting_retries(const SyncRetryTable& retry, std::int64_t started_at) {
  std::uint32_t n = 0;
  for (const auto& [path, entry] : retry.files)
    if (entry.next_attempt_at > started_at) n = saturating_add32(n, 1);
  return n;
}

// The cycle's end: the baseline and the retry table saved, "CycleFinished" with the counts.
std::expected<SyncCycleOutcome, CoreError> finish_cycle(SyncCycleContext& c) {
  if (auto saved = save_baseline(c.baseline); !saved) return std::unexpected(std::move(saved.error()));
  save_retry_table(c.retry);
  SyncCycleOutcome outcome;
  outcome.counts = c.counts;
  outcome.retries_waiting = waiting_retries(c.retry, c.started_at);
  outcome.settled = c.settled;
  SyncLogEntry finished = sync_log_entry(c, SyncLogLevel::Info, SyncLogKind::CycleFinished);
  finished.counts = c.counts;
  record_sync_log(c, std::move(finished));
  QV_DEBUG(kTarget, "a sync cycle finished", {"job_id", c.job_id}, {"uploaded", c.counts.uploaded},
           {"downloaded", c.counts.downloaded}, {"failed", c.counts.failed});
  return outcome;
}

// The end of a cycle stopped before its path loop: what was read is dropped, so neither the
// baseline's spellings nor the retry table's entries follow a walk or a listing cut short.
std::expected<SyncCycleOutcome, CoreError> wind_down(SyncCycleContext& c) {
  c.settled = false;
  return finish_cycle(c);
}

// The walked folder held open for the cycle, so that its path can be asked whether it still
// holds it (and a plain unmount of its drive is refused as busy meanwhile).
struct HeldFolder {
  std::filesystem::path path;
  int fd = -1;
  FileIdentity walked;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  HeldFolder(std::filesystem::path p, int f) : path(std::move(p)), fd(f) {}
  ~HeldFolder() {
    if (fd >= 0) ::close(fd);
  }
  // The mounts inside the folder when it was looked at, by sync key: each must still be there.
  std::map<std::string, std::uint64_t> mounts;
  // The mount the folder held open is on.
  std::optional<std::uint64_t> mount_id;
  // The path holds the folder held open, it is the one the walk read, and every mount inside it
  // is still mounted (an inner drive gone leaves its bare mount point, another mount id).
  bool here() const {
    struct stat held {};
    struct stat now {};
    if (fd < 0 || ::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
    const FileIdentity id{static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino)};
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || id != walked) return false;
    for (const auto& [key, mount_id] : mounts) {
      const auto at = qv::fs::mount_id_of(path / key);
      if (at && *at != mount_id) return false;
    }
    return true;
  }
};

struct Looked {
  std::expected<FolderLook, CoreError> look;
  std::shared_ptr<HeldFolder> held;
};

// The folder looked at and opened for the cycle. Blocking.
Looked look_and_hold(const std::filesystem::path& folder, const std::optional<SyncFolderRecord>& synced,
                     const MountTables& tables, const std::optional<FolderLook>& given) {
  Looked out{given ? std::expected<FolderLook, CoreError>(*given) : look_at_sync_folder(folder, synced, tables),
             nullptr};
  if (!out.look) return out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  out.held = std::make_shared<HeldFolder>(folder, fd);
  out.held->walked = out.look->identity;
  out.held->mounts = out.look->mount_ids;
  out.held->mount_id = qv::fs::mount_id_at(fd);
  // The folder the run looked at is the one opened, or it went away in between.
  if (!out.held->here()) out.look = std::unexpected(sync_folder_went_away(folder));
  return out;
}

// The end of a cycle whose folder went away during it: what the actions before did is kept in
// the baseline; the retry table is left as it was, since the failures of this cycle are the
// folder's, not the files'.
std::expected<SyncCycleOutcome, CoreError> end_folder_gone(SyncCycleContext& c, const std::filesystem::path& folder) {
  if (auto saved = save_baseline(c.baseline); !saved) return std::unexpected(std::move(saved.error()));
  const SyncCycleCounts& n = c.counts;
  const bool changed = n.uploaded != 0 || n.downloaded != 0 || n.conflicts != 0;
  if (!changed) return std::unexpected(sync_folder_went_away(folder));
  return std::unexpected(CoreError(errors::PathRejected{
      .key = path_text(folder),
      .reason = PathRejectReason::ReservedLocation,
      .message = "This sync job's folder went away while this job was syncing it, as when its drive is disconnected. "
                 "What was synced before it went is recorded (see the job's log); the job will run again once the "
                 "folder is back."}));
}

}  // namespace

CoreError sync_over_cap_error(std::size_t n) {
  return internal_error(fmt::format(
      "This sync job covers {} files, more than the {} Quorvane can track. Narrow the folder or the prefix and the job "
      "will run again.",
      n, kSyncPathCap));
}

boost::asio::awaitable<std::expected<SyncCycleOutcome, CoreError>> run_sync_cycle(SyncCycleRequest request) {
  SyncCycleSeams& seams = request.seams;
  if (!seams.wall_now_ms) seams.wall_now_ms = [] { return qv::fs::now_unix_millis(); };
  if (!seams.steady_now) seams.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!seams.file_clock) seams.file_clock = system_file_time_now;
  if (!seams.run_action) seams.run_action = execute_sync_action;
  const auto& cancel = request.settings.cancel;

  // 1. A cycle asked to stop before it began reads and writes nothing.
  if (cancel && cancel->load()) co_return SyncCycleOutcome{};

  const StoredJob& job = request.job;
  auto context = std::make_shared<SyncCycleContext>();
  SyncCycleContext& c = *context;
  c.job_id = job.job_id;
  c.state_dir = request.state_dir;
  c.hooks = request.hooks;
  c.reported = request.reported ? request.reported : std::make_shared<ReportedSet>();
  c.wall_now_ms = seams.wall_now_ms;
  c.steady_now = seams.steady_now;
  c.started_at = c.wall_now_ms();

  // 3-6. Baseline, retry table, log; the first entry.
  c.baseline =
      load_baseline(request.state_dir, BaselineTarget{job.account_context_id, job.bucket, job.prefix, job.folder});
  c.baseline.last_saved_at = c.steady_now();
  c.retry = load_retry_table(request.state_dir);
  c.log = open_sync_log(request.state_dir, job.job_id);
  record_sync_log(c, sync_log_entry(c, SyncLogLevel::Info, SyncLogKind::CycleStarted));

  // The folder looked at before anything is read from it: its path, its drive, its marker.
  std::shared_ptr<HeldFolder> held;
  FolderLook look;
  {
    std::filesystem::path folder = job.folder;
    std::optional<SyncFolderRecord> synced = request.synced;
    MountTables tables = seams.mounts;
    std::optional<FolderLook> given = request.look;
    auto job_fn = [folder, synced, tables, given] { return look_and_hold(folder, synced, tables, given); };
    std::optional<Looked> looked;
    try {
      looked = co_await rt::spawn_blocking(std::move(job_fn));
    } catch (const std::exception& e) {
      rt::rethrow_if_cancelled(e);
    }
    if (!looked) co_return std::unexpected(walk_task_failed(job.folder));
    if (!looked->look) co_return std::unexpected(std::move(looked->look.error()));
    look = *looked->look;
    held = std::move(looked->held);
  }

  // 7. Name folding: never fails the cycle.
  FoldFlags flags;
  {
    auto probe = seams.probe;
    std::filesystem::path folder = job.folder;
    auto job_fn = [probe, folder] { return probe ? probe(folder) : probe_name_folding(folder); };
    try {
      flags = co_await rt::spawn_blocking(std::move(job_fn));
    } catch (const std::exception& e) {
      rt::rethrow_if_cancelled(e);
      QV_DEBUG("quorvane_core::sync::names",
               "could not probe a sync folder for name folding; assuming the platform default");
    }
  }

  // A cancel seen before the folder or the bucket has been read in full ends the cycle at once,
  // as one seen before the first path does: nothing decided, the files saved as they were.
  const auto stopping = [&cancel] { return cancel && cancel->load(); };
  if (stopping()) co_return wind_down(c);

  // 8. The walk.
  auto sides = std::make_shared<CycleSides>();
  {
    WalkRequest walk{job.folder, job.prefix, request.settings.walk_depth_limit, request.walk_reference_time,
                     flags,      cancel,     c.baseline.entries.size(),         seams.file_clock};
    auto walker = seams.walk;
    auto job_fn = [walker, walk] { return walker ? walker(walk) : walk_sync_folder(walk); };
    std::expected<LocalScan, CoreError> walked = std::unexpected(walk_task_failed(job.folder));
    try {
      walked = co_await rt::spawn_blocking(std::move(job_fn));
    } catch (const std::exception& e) {
      rt::rethrow_if_cancelled(e);
      QV_WARN(kScanTarget, "skipping an unreadable entry inside a sync folder", {"err", e.what()});
    }
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    sides->local = std::move(*walked);
  }
  if (stopping()) co_return wind_down(c);
  // The verdict on the walked folder: another folder in its place, or one a drive that is away
  // may have left (nothing listed or decided then), and the drives inside it that are away.
  // The walk read the folder that was looked at and is held open, or it went away meanwhile.
  if (held) {
    bool here = true;
    auto looking = rt::spawn_blocking([held] { return held->here(); });
    here = co_await std::move(looking);
    if (!here) co_return end_folder_gone(c, job.folder);
  }
  FolderVerdict verdict;
  {
    FolderCase judged;
    judged.folder = job.folder;
    judged.direction = job.direction;
    judged.synced = request.synced;
    judged.look = look;
    judged.scan = &sides->local;
    judged.baseline = &c.baseline.entries;
    verdict = judge_sync_folder(judged);
  }
  if (verdict.refusal) co_return std::unexpected(std::move(*verdict.refusal));
  for (std::string& tree : verdict.away) sides->local.held_back_trees.push_back(std::move(tree));
  for (ScanIssue& issue : verdict.issues) sides->local.issues.push_back(std::move(issue));

  // 9. The listing.
  {
    ListingRequest listing;
    listing.source = request.clients;
    listing.client = request.client;
    listing.bucket = job.bucket;
    listing.prefix = job.prefix;
    listing.folder = job.folder;
    listing.local = std::shared_ptr<const FoldedNames>(sides, &sides->local.folded);
    listing.depth_limit = request.settings.walk_depth_limit;
    listing.expected_objects = std::max(sides->local.entries.size(), c.baseline.entries.size());
    std::expected<RemoteScan, CoreError> listed;
    listed = co_await list_sync_bucket(std::move(listing));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    sides->remote = std::move(*listed);
  }
  if (stopping()) co_return wind_down(c);

  // 10-11. Issues, local then remote; the baseline follows local spellings.
  log_issues(c, sides->local.issues);
  log_issues(c, sides->remote.issues);
  forget_settled_issues(c, *sides);
  move_baseline_spellings(c.baseline, sides->remote, job.prefix);

  // 12. The path list. A held-back file is in no decision, so the cycle has not settled it.
  std::vector<std::string> paths = build_path_list(*sides, c.baseline);
  if (!sides->local.held_back.empty() || !sides->local.held_back_trees.empty()) c.settled = false;

  // 14 before 13: an over-cap job changes nothing, not even the retry table in memory.
  const std::size_t n = std::max(paths.size(), c.baseline.entries.size());
  if (n > kSyncPathCap) co_return std::unexpected(sync_over_cap_error(n));

  // 13. Retry entries of paths this cycle does not know any more.
  {
    std::vector<std::string> stale;
    for (const auto& [path, entry] : c.retry.files)
      if (!std::binary_search(paths.begin(), paths.end(), path)) stale.push_back(path);
    for (const std::string& p : stale) forget_retry_entry(c.retry, p);
  }

  // 15. The actions' shared context and the first progress report.
  auto shared = std::make_shared<SyncActionShared>();
  shared->client = sides->remote.client;
  shared->bucket = job.bucket;
  shared->prefix = job.prefix;
  shared->folder = job.folder;
  shared->transfers = request.settings.transfers;
  shared->started_at_ms = c.started_at;
  shared->clock = seams.file_clock;
  shared->hooks = seams.source_hooks;
  if (held) shared->placement = placement_hold(job.folder, held->mount_id, held->mounts);
  const std::uint32_t pending = paths.size() > std::numeric_limits<std::uint32_t>::max()
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : static_cast<std::uint32_t>(paths.size());
  if (c.hooks) c.hooks->report_progress(pending, 0);

  // 16. The path loop.
  {
    PathLoopInput loop;
    loop.context = context;
    loop.sides = sides;
    loop.paths = std::move(paths);
    loop.direction = job.direction;
    loop.prefix = job.prefix;
    loop.shared = std::move(shared);
    loop.permits = request.settings.action_permits;
    loop.cancel = cancel;
    loop.run_action = seams.run_action;
    loop.sleep = seams.sleep;
    if (held) loop.folder_here = [held] { return held->here(); };
    std::expected<void, CoreError> looped;
    looped = co_await run_path_loop(std::move(loop));
    if (!looped) co_return std::unexpected(std::move(looped.error()));
  }
  if (c.folder_gone) co_return end_folder_gone(c, job.folder);

  // Downloads a killed or stopped run left behind (a hidden partial file in the folder, its
  // journal) that this cycle did not take up again are dropped, unless the path waits for its
  // retry or was held back: those a later cycle may still resume. A stopped cycle reached not
  // every path, so it drops nothing.
  if (!stopping() && request.settings.transfers) {
    transfer::SyncDownloadLeftovers left;
    left.account_context_id = job.account_context_id;
    left.bucket = job.bucket;
    left.prefix = job.prefix;
    left.folder = job.folder;
    std::set<std::string, std::less<>> kept(sides->local.held_back.begin(), sides->local.held_back.end());
    for (const auto& [path, entry] : c.retry.files) kept.insert(path);
    left.keep = [kept = std::move(kept), trees = sides->local.held_back_trees](std::string_view key) {
      return kept.contains(key) || in_held_back_tree(key, trees);
    };
    auto dropping = request.settings.transfers->drop_left_downloads(std::move(left));
    co_await std::move(dropping);
  }

  // 17. The end, recorded only while the path still holds the walked folder.
  if (held) {
    bool here = true;
    auto looking = rt::spawn_blocking([held] { return held->here(); });
    here = co_await std::move(looking);
    if (!here) co_return end_folder_gone(c, job.folder);
  }
  auto finished = finish_cycle(c);
  if (finished) {
    finished->folder = std::move(verdict.record);
    finished->held_back = held_back_notice(job.folder, verdict.held_back);
  }
  co_return finished;
}

SyncCycleEntry sync_cycle_entry() {
  return [](SyncCycleRequest request) { return run_sync_cycle(std::move(request)); };
}

}  // namespace qv::core::sync

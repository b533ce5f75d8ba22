#include "core/sync/path_loop.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "core/sync/decisions.hpp"
#include "core/sync/failures.hpp"
#include "core/sync/upload_source.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kTarget = "quorvane_core::sync::cycle";
constexpr std::size_t kMaxActionsPerCycle = 2;

CoreError sync_stopped_error() { return errors::Cancelled{.message = "Sync stopped."}; }

std::uint32_t clamp32(std::size_t n) noexcept {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// What one action task hands back.
struct ActionDone {
  std::string path;
  SyncActionType type = SyncActionType::Upload;
  std::expected<SyncActionOutcome, CoreError> result;
};

boost::asio::awaitable<ActionDone> run_action_task(SyncActionRunner runner, SyncAction action,
                                                   SyncActionSharedPtr shared, std::string path, rt::Permit permit) {
  const SyncActionType type = action.kind.type;
  std::optional<std::expected<SyncActionOutcome, CoreError>> result;
  auto running = runner(std::move(action), std::move(shared), path, std::move(permit));
  result = co_await std::move(running);
  co_return ActionDone{std::move(path), type, std::move(*result)};
}

void report(SyncCycleContext& c, std::uint32_t pending, std::size_t in_flight) {
  if (c.hooks) c.hooks->report_progress(pending, clamp32(in_flight));
}

// Deferred with a remote version: the entry keeps only the remote side, so the next cycle looks
// at the local file afresh.
void keep_remote_side_only(SyncCycleContext& c, const std::string& path, const SyncSentObject& sent) {
  BaselineEntry entry;
  auto it = c.baseline.entries.find(path);
  if (it != c.baseline.entries.end()) entry.extra = it->second.extra;
  entry.remote_etag = sent.etag;
  entry.remote_size = sent.size;
  entry.synced_at = c.started_at;
  record_baseline_entry(c.baseline, path, std::move(entry));
}

// A path brought back in line: its Diverged or DeletedLocally report is dropped, so that the
// next time it parts from its baseline it is reported again.
void forget_reports(SyncCycleContext& c, const std::string& path) {
  if (!c.reported || c.reported->empty()) return;
  for (SyncLogKind kind : {SyncLogKind::Diverged, SyncLogKind::DeletedLocally}) {
    auto it = c.reported->find(std::pair<SyncLogKind, std::string>(kind, path));
    if (it != c.reported->end()) c.reported->erase(it);
  }
}

// How the baseline is to be saved after one collected outcome, and the log lines that wait for
// that save: a line that says a file came down or went up is written only once the baseline
// that records it is on disk (when the outcome calls for a save at once), so that a kill that
// follows the line never finds the file unrecorded.
struct SaveCue {
  // A kept conflict is saved before anything else happens, since a kill before the next batch
  // would have the next run keep the same two versions a second time.
  bool at_once = false;
  // The bytes a finished transfer moved. A transfer the next run does not find recorded meets
  // its file as a file and an object both new: compared by reading the whole file (once per part
  // size it may have been sent in), and kept twice, the older version winning the key, when the
  // other side changed while the program was down. It is saved at once when the transfers since
  // the last save paid for it (save_baseline_after_transfer).
  std::uint64_t transferred = 0;
  std::vector<SyncLogEntry> lines;
};

// Applies one collected outcome.
SaveCue collect(SyncCycleContext& c, rt::JoinResult<ActionDone> joined) {
  if (!joined) {
    QV_ERROR(kTarget, "a sync transfer task did not finish", {"err", joined.error().message});
    c.settled = false;
    c.counts.failed = saturating_add32(c.counts.failed, 1);
    return {};
  }
  ActionDone done = std::move(*joined);
  if (!done.result) {
    record_failed_path(c, done.path, done.result.error());
    return {};
  }
  SyncActionOutcome& outcome = *done.result;
  if (auto* changed = std::get_if<SyncChanged>(&outcome)) {
    c.settled = false;
    if (changed->sent) keep_remote_side_only(c, done.path, *changed->sent);
    if (changed->problem) {
      record_failed_path(c, done.path, *changed->problem);
    } else {
      forget_retry_entry(c.retry, done.path);
      SyncLogEntry e = sync_log_entry(c, SyncLogLevel::Info, SyncLogKind::Retrying);
      e.path = done.path;
      record_sync_log(c, std::move(e));
    }
    return {};
  }
  forget_retry_entry(c.retry, done.path);
  forget_reports(c, done.path);
  if (auto* sent = std::get_if<SyncSent>(&outcome)) {
    record_baseline_entry(c.baseline, done.path, to_baseline_entry(std::move(sent->values)));
    c.counts.bytes = saturating_add64(c.counts.bytes, sent->engine_value);
    const bool uploaded = done.type == SyncActionType::Upload;
    if (uploaded)
      c.counts.uploaded = saturating_add32(c.counts.uploaded, 1);
    else
      c.counts.downloaded = saturating_add32(c.counts.downloaded, 1);
    SyncLogEntry e = sync_log_entry(c, SyncLogLevel::Info, uploaded ? SyncLogKind::Uploaded : SyncLogKind::Downloaded);
    e.path = done.path;
    e.bytes = sent->engine_value;
    SaveCue cue;
    cue.transferred = std::max<std::uint64_t>(sent->engine_value, 1);
    cue.lines.push_back(std::move(e));
    return cue;
  }
  if (auto* adopted = std::get_if<SyncAdopted>(&outcome)) {
    record_baseline_entry(c.baseline, done.path, to_baseline_entry(std::move(adopted->values)));
    return {};
  }
  auto& kept = std::get<SyncConflictKept>(outcome);
  record_baseline_entry(c.baseline, done.path, to_baseline_entry(std::move(kept.entry)));
  if (kept.copy)
    record_baseline_entry(c.baseline, kept.copy->sync_key, to_baseline_entry(std::move(kept.copy->values)));
  c.counts.conflicts = saturating_add32(c.counts.conflicts, 1);
  c.counts.bytes = saturating_add64(c.counts.bytes, kept.engine_value);
  c.settled = false;
  SyncLogEntry e = sync_log_entry(c, SyncLogLevel::Warn, SyncLogKind::Conflict);
  e.path = done.path;
  e.conflict_path = kept.conflict_path;
  e.bytes = kept.engine_value;
  SaveCue cue;
  cue.at_once = true;
  cue.lines.push_back(std::move(e));
  return cue;
}

std::expected<void, CoreError> save_if_due(SyncCycleContext& c) {
  if (c.baseline.pending_changes == 0) return {};
  return save_baseline_if_due(c.baseline, c.steady_now());
}

// The save the cue calls for, then its log lines (also when the save failed: the transfer took
// place all the same).
std::expected<void, CoreError> save_after(SyncCycleContext& c, SaveCue cue) {
  std::expected<void, CoreError> saved;
  if (cue.at_once)
    saved = save_baseline(c.baseline);
  else if (cue.transferred > 0)
    saved = save_baseline_after_transfer(c.baseline, cue.transferred, c.steady_now());
  else
    saved = save_if_due(c);
  for (SyncLogEntry& line : cue.lines) record_sync_log(c, std::move(line));
  return saved;
}

// Wakes the loop every kBaselineSaveCheckInterval, so that the schedule is looked at while one
// long transfer keeps every other result away.
boost::asio::awaitable<bool> tick_for_saves(PathLoopSleep sleep, std::shared_ptr<rt::Notify> tick) {
  for (;;) {
    auto waiting = sleep(kBaselineSaveCheckInterval);
    co_await std::move(waiting);
    tick->notify_all();
  }
}

template <class Table>
const typename Table::mapped_type* find_in(const Table& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) noexcept {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void record_sync_log(SyncCycleContext& context, SyncLogEntry entry) {
  const SyncLogEntry stored = append_sync_log(context.log, std::move(entry));
  if (context.hooks) context.hooks->on_log_appended(stored);
}

void record_sync_log_once(SyncCycleContext& context, SyncLogEntry entry) {
  if (!context.reported || !entry.path) {
    record_sync_log(context, std::move(entry));
    return;
  }
  if (!context.reported->emplace(entry.kind, *entry.path).second) return;
  record_sync_log(context, std::move(entry));
}

SyncLogEntry sync_log_entry(const SyncCycleContext& context, SyncLogLevel level, SyncLogKind kind) {
  SyncLogEntry e;
  e.level = level;
  e.kind = kind;
  e.at = context.wall_now_ms();
  return e;
}

void record_failed_path(SyncCycleContext& context, const std::string& path, const CoreError& error) {
  context.settled = false;
  FailedTransferPass pass{context.retry, context.started_at, context.counts.failed,
                          [&context](SyncLogEntry e) { record_sync_log(context, std::move(e)); }, context.wall_now_ms};
  record_failed_sync_transfer(pass, path, error);
}

namespace {

// The loop's children: the actions in flight and the ticker of the save schedule.
struct LoopTasks {
  rt::TaskSet<ActionDone> actions{*rt::Runtime::current()};
  rt::TaskSet<bool> ticker{*rt::Runtime::current()};
};

boost::asio::awaitable<std::expected<void, CoreError>> path_loop_body(PathLoopInput input,
                                                                      std::shared_ptr<LoopTasks> children) {
  SyncCycleContext& c = *input.context;
  const CycleSides& sides = *input.sides;
  rt::TaskSet<ActionDone>& tasks = children->actions;
  auto tick = std::make_shared<rt::Notify>();
  children->ticker.spawn(tick_for_saves(input.sleep ? input.sleep : PathLoopSleep(rt::sleep_for), tick));
  std::uint32_t pending = clamp32(input.paths.size());
  std::size_t next = 0;
  bool stop = false;
  for (;;) {
    if (stop || tasks.size() >= kMaxActionsPerCycle) {
      if (tasks.empty()) break;
      rt::Notified ticked = tick->arm();
      std::optional<rt::JoinResult<ActionDone>> joined;
      joined = co_await tasks.next_or_notified(ticked);
      SaveCue cue = joined ? collect(c, std::move(*joined)) : SaveCue{};
      if (auto saved = save_after(c, std::move(cue)); !saved) co_return std::unexpected(std::move(saved.error()));
      report(c, pending, tasks.size());
      continue;
    }
    if (input.cancel && input.cancel->load()) {
      QV_DEBUG(kTarget, "stopping this sync cycle at an object boundary", {"job_id", c.job_id});
      c.settled = false;
      stop = true;
      continue;
    }
    if (next == input.paths.size()) {
      stop = true;
      continue;
    }
    const std::string& path = input.paths[next++];
    if (pending > 0) --pending;

    if (auto it = c.retry.files.find(path); it != c.retry.files.end() && c.started_at < it->second.next_attempt_at) {
      c.settled = false;
      continue;
    }

    // Most paths are decided from what the walk, the listing and the baseline already hold;
    // only a file that has to be hashed takes copies of its sides into the awaited decision.
    const DecisionView view{path,
                            input.prefix,
                            input.direction,
                            find_in(sides.local.entries, path),
                            find_in(sides.remote.entries, path),
                            find_in(c.baseline.entries, path),
                            &sides.local.folder};
    std::optional<SyncDecision> unread = decide_sync_path_unread(view);
    SyncDecision decision;
    if (unread) {
      decision = std::move(*unread);
    } else {
      DecisionInput in;
      in.path = path;
      in.prefix = input.prefix;
      in.direction = input.direction;
      if (view.local) in.local = walked_file_record(sides.local.folder, path, *view.local);
      if (view.remote) in.remote = *view.remote;
      if (view.base) in.base = *view.base;
      decision = co_await decide_sync_path(std::move(in));
    }

    if (auto* failure = std::get_if<CoreError>(&decision)) {
      record_failed_path(c, path, *failure);
    } else if (std::holds_alternative<DecideKeep>(decision)) {
      forget_reports(c, path);
    } else if (std::holds_alternative<DecideForget>(decision)) {
      forget_baseline_entry(c.baseline, path);
      forget_reports(c, path);
    } else if (auto* set = std::get_if<DecideSet>(&decision)) {
      record_baseline_entry(c.baseline, path, std::move(set->entry));
      forget_reports(c, path);
    } else if (std::holds_alternative<DecideDiverged>(decision)) {
      c.settled = false;
      SyncLogEntry e = sync_log_entry(c, SyncLogLevel::Warn, SyncLogKind::Diverged);
      e.path = path;
      record_sync_log_once(c, std::move(e));
    } else if (std::holds_alternative<DecideDeletedLocally>(decision)) {
      SyncLogEntry e = sync_log_entry(c, SyncLogLevel::Info, SyncLogKind::DeletedLocally);
      e.path = path;
      record_sync_log_once(c, std::move(e));
    } else if (auto* act = std::get_if<DecideAction>(&decision)) {
      std::optional<rt::Permit> permit;
      permit = co_await input.permits.acquire();
      if (!permit) co_return std::unexpected(sync_stopped_error());
      // Looked at once the permit is held: another job may have held it while the drive went.
      if (input.folder_here) {
        bool here = true;
        auto looking = rt::spawn_blocking(input.folder_here);
        here = co_await std::move(looking);
        if (!here) {
          QV_WARN(kTarget, "a sync folder went away during its cycle; stopping it", {"job_id", c.job_id});
          c.folder_gone = true;
          c.settled = false;
          stop = true;
          continue;
        }
      }
      // The schedule is looked at before every transfer, so that a long one does not start with
      // changes that have been waiting.
      if (auto saved = save_if_due(c); !saved) co_return std::unexpected(std::move(saved.error()));
      tasks.spawn(run_action_task(input.run_action, std::move(act->action), input.shared, path, std::move(*permit)));
    }
    if (auto saved = save_if_due(c); !saved) co_return std::unexpected(std::move(saved.error()));
    report(c, pending, tasks.size());
  }
  // Every failure of this cycle is in the table: its cap is applied once, here.
  apply_retry_table_cap(c.retry);
  co_return std::expected<void, CoreError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, CoreError>> run_path_loop(PathLoopInput input) {
  // The actions work on the folder, the journals and the partial files: the loop ends only
  // after every one of them has ended, also when it is cancelled or fails, so that what a
  // stopped cycle leaves is settled when its caller goes on (a next cycle, a quit).
  auto children = std::make_shared<LoopTasks>();
  std::expected<void, CoreError> ran;
  std::exception_ptr thrown;
  try {
    auto running = path_loop_body(std::move(input), children);
    ran = co_await std::move(running);
  } catch (...) {
    thrown = std::current_exception();
  }
  // Each shutdown aborts its children and waits for their end; a cancel that comes meanwhile is
  // delivered after that, so the actions go first (the ticker touches nothing but its notifier).
  // Unwinding from a cancel, under which every await throws at once, the flag is lowered for
  // these waits and put back after.
  if (thrown) co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto stopping = children->actions.shutdown();
  co_await std::move(stopping);
  auto ticking = children->ticker.shutdown();
  co_await std::move(ticking);
  if (thrown) {
    co_await boost::asio::this_coro::throw_if_cancelled(true);
    std::rethrow_exception(thrown);
  }
  co_return ran;
}

}  // namespace qv::core::sync

/*
 * Holds what sync runs and their observers share: job locks, latest statuses and run-now marks,
 * each table behind its own mutex, and turns changes into JSON events for the subscribers. A run
 * reports through SyncRunHooks, which thins out progress and hands it to update_sync_job_status;
 * that stores a status and broadcasts it only when it differs from the stored one. Log entries go
 * straight to the subscribers. A run request sets its mark before it notifies, so whoever wakes
 * finds the mark in place.
 */
#include "core/sync/engine.hpp"

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

boost::asio::awaitable<void> steady_wait(std::chrono::nanoseconds duration, std::shared_ptr<rt::Notify> wake) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Armed before the first suspension, so no other work on this thread can come between the start
  // of the wait and the arming.
  rt::Notified woken = wake->arm();
  boost::asio::any_io_executor executor;
  executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  timer.expires_after(duration);
  // Whichever side finishes first cancels the other. The result is dropped, so the caller cannot
  // tell a timeout from a wake and has to look at the marks itself.
  co_await (timer.async_wait(boost::asio::use_awaitable) || woken.wait());
}

std::string status_event_json(const SyncJobStatus& status) {
  std::string out;
  qv::json::Writer w(out);
  w.begin_object()
      .member("event", "StatusChanged")
      .member("jobId", status.job_id)
      .key("status")
      .raw(serialize_status(status))
      .end_object();
  return out;
}

std::string log_event_json(const SyncLogEntry& entry) {
  std::string out;
  qv::json::Writer w(out);
  w.begin_object()
      .member("event", "LogAppended")
      .member("jobId", entry.job_id)
      .key("entry")
      .raw(serialize_sync_log_entry(entry))
      .end_object();
  return out;
}

}  // namespace

SyncTiming SyncTiming::system() {
  SyncTiming t;
  // Counted from the steady clock's own epoch, so only differences between two readings mean
  // anything.
  t.monotonic_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  t.wall_now = [] { return std::chrono::system_clock::now(); };
  t.wait = [](std::chrono::nanoseconds d, std::shared_ptr<rt::Notify> wake) { return steady_wait(d, std::move(wake)); };
  return t;
}

SyncEngine::SyncEngine(std::filesystem::path data_dir, std::shared_ptr<SyncJobStore> store, SyncServices services)
    : data_dir_(std::move(data_dir)), store_(std::move(store)), services_(std::move(services)) {
  // Fills in the services a caller left empty, so later code, such as broadcast_sync_event, can
  // use them without a check.
  if (!services_.subscribers)
    services_.subscribers = std::make_shared<SubscriberList<SyncEvent>>(kSyncPageSubscriberCap);
  if (!services_.cycle) services_.cycle = sync_cycle_entry();
}

std::optional<std::string> SyncEngine::pinned_account_id(const std::string& account_context_id) const {
  // Calling an empty std::function throws, so an engine without a lookup answers none here.
  if (!pinned_) return std::nullopt;
  return pinned_(account_context_id);
}

std::vector<std::filesystem::path> SyncEngine::sync_folder_paths() const {
  std::vector<std::filesystem::path> own{data_dir_};
  if (services_.shell_data_dir) own.push_back(*services_.shell_data_dir);
  return own;
}

// The semaphore is handed out by value, so a caller holds no reference into the map that
// forget_job_lock could invalidate.
rt::Semaphore SyncEngine::sync_job_lock(const std::string& job_id) {
  std::lock_guard lock(locks_mutex_);
  auto it = locks_.find(job_id);
  if (it == locks_.end()) it = locks_.emplace(job_id, rt::Semaphore(1)).first;
  return it->second;
}

// A later sync_job_lock call for the same id makes a new semaphore with its own permit,
// unconnected to handles given out before.
void SyncEngine::forget_job_lock(const std::string& job_id) {
  std::lock_guard lock(locks_mutex_);
  locks_.erase(job_id);
}

SyncJobStatus SyncEngine::sync_job_status(const std::string& job_id, bool enabled) const {
  std::lock_guard lock(status_mutex_);
  auto it = statuses_.find(job_id);
  if (it != statuses_.end()) return it->second;
  // The default is not stored, and the flag matters only here; a stored status is returned
  // whatever the flag says.
  return default_status(job_id, enabled);
}

// The mutex is released before the broadcast, so a subscriber that reads a status in response does
// not block on a lock this thread still holds.
void SyncEngine::update_sync_job_status(SyncJobStatus status) {
  {
    std::lock_guard lock(status_mutex_);
    auto it = statuses_.find(status.job_id);
    if (it != statuses_.end() && it->second == status) return;
    statuses_.insert_or_assign(status.job_id, status);
  }
  broadcast_sync_event(SyncEvent{SyncEvent::Type::StatusChanged, status_event_json(status)});
}

// Sends no event. The next update for the job finds nothing to compare with, so it is broadcast
// even if it equals the forgotten status.
void SyncEngine::forget_status(const std::string& job_id) {
  std::lock_guard lock(status_mutex_);
  statuses_.erase(job_id);
}

void SyncEngine::publish_sync_log_entry(const SyncLogEntry& entry) {
  broadcast_sync_event(SyncEvent{SyncEvent::Type::LogAppended, log_event_json(entry)});
}

void SyncEngine::broadcast_sync_event(const SyncEvent& event) { services_.subscribers->broadcast(event); }

std::vector<SyncJobStatus> SyncEngine::add_subscriber(SubscriberList<SyncEvent>::Subscriber subscriber) {
  // Added before the statuses are read: a change in between reaches the subscriber as an event,
  // where the opposite order could lose it.
  services_.subscribers->add(std::move(subscriber));
  std::vector<SyncJobStatus> statuses;
  for (const StoredJob& job : store_->snapshot()) statuses.push_back(sync_job_status(job.job_id, job.enabled));
  return statuses;
}

// Each status is read under its own short lock, so the counts are not one instant's picture. Three
// enabled jobs in Scanning, Transferring and Error add 3 to enabled, 2 to active and 1 to failing.
SyncTraySummary SyncEngine::sync_tray_summary() const {
  SyncTraySummary s;
  for (const StoredJob& job : store_->snapshot()) {
    if (job.enabled) ++s.enabled;
    switch (sync_job_status(job.job_id, job.enabled).state) {
      case SyncState::Scanning:
      case SyncState::Transferring:
        ++s.active;
        break;
      case SyncState::Waiting:
        ++s.waiting;
        break;
      case SyncState::Error:
        ++s.failing;
        break;
      default:
        break;
    }
  }
  return s;
}

// Requests for a job already marked collapse into one, as the marks are a set.
void SyncEngine::request_sync_run(const std::string& job_id) {
  {
    std::lock_guard lock(marks_mutex_);
    marks_.insert(job_id);
  }
  wake_->notify_all();
  QV_DEBUG("quorvane_core::sync", "a sync job was asked to run now", {"job_id", job_id});
}

bool SyncEngine::is_marked(const std::string& job_id) const {
  std::lock_guard lock(marks_mutex_);
  return marks_.contains(job_id);
}

// Test and removal happen under one lock, so of two callers racing for a mark only one gets true.
bool SyncEngine::take_mark(const std::string& job_id) {
  std::lock_guard lock(marks_mutex_);
  return marks_.erase(job_id) != 0;
}

SyncEnginePtr load_sync_jobs(const std::filesystem::path& data_dir,
                             const std::optional<std::filesystem::path>& jobs_folder, SyncServices services) {
  return std::make_shared<SyncEngine>(data_dir, load_sync_job_store(jobs_folder), std::move(services));
}

// ---- the run's hooks ----

SyncRunHooks::SyncRunHooks(std::string job_id, std::shared_ptr<SyncEngine> engine, std::chrono::nanoseconds started,
                           std::uint32_t conflicts)
    : job_id_(std::move(job_id)), engine_(std::move(engine)), conflicts_(conflicts) {
  // Counts the start as a report, so a first call that brings no change of state also waits out
  // the interval.
  guarded_.last_report = started;
}

void SyncRunHooks::report_progress(std::uint32_t pending, std::uint32_t in_flight) {
  const SyncState state = in_flight == 0 ? SyncState::Scanning : SyncState::Transferring;
  const std::chrono::nanoseconds now = engine_->services().timing.monotonic_now();
  {
    std::lock_guard lock(mutex_);
    // The clock is read before the lock is taken, so another thread may have stored a later time;
    // the difference is then held at zero instead of going negative.
    const auto elapsed = now < guarded_.last_report ? std::chrono::nanoseconds(0) : now - guarded_.last_report;
    // A change of state passes at once. Otherwise, with the last report at 1000 ms, a call at 1150
    // is dropped and one at 1200 goes through. Dropped counts are not kept for later.
    if (state == guarded_.last_state && elapsed < std::chrono::milliseconds(200)) return;
    guarded_.last_report = now;
    guarded_.last_state = state;
  }
  // Built afresh and stored whole, so fields not set here return to their defaults. The conflict
  // count is the one given at construction and does not move during the run.
  SyncJobStatus status;
  status.job_id = job_id_;
  status.state = state;
  status.pending = pending;
  status.in_flight = in_flight;
  status.conflicts = conflicts_;
  engine_->update_sync_job_status(std::move(status));
}

void SyncRunHooks::on_log_appended(const SyncLogEntry& entry) { engine_->publish_sync_log_entry(entry); }

}  // namespace qv::core::sync

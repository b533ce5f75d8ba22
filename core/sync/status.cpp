/*
 * Gives states and waiting reasons their fixed names and writes a job's status as one JSON object.
 * An absent time or waiting reason is written as null, so its key is there in every status.
 */
#include "core/sync/status.hpp"

#include "platform/json/writer.hpp"

namespace qv::core::sync {

std::string_view state_name(SyncState s) noexcept {
  switch (s) {
    case SyncState::Disabled:
      return "Disabled";
    case SyncState::Idle:
      return "Idle";
    case SyncState::Scanning:
      return "Scanning";
    case SyncState::Transferring:
      return "Transferring";
    case SyncState::Waiting:
      return "Waiting";
    case SyncState::Error:
      return "Error";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compiler warnings point out a state added without a name.
  return "Idle";
}

std::string_view waiting_reason_name(WaitingReason r) noexcept {
  switch (r) {
    case WaitingReason::AccountNotConnected:
      return "AccountNotConnected";
    case WaitingReason::FolderUnavailable:
      return "FolderUnavailable";
    case WaitingReason::Backoff:
      return "Backoff";
  }
  return "Backoff";
}

SyncJobStatus default_status(std::string_view job_id, bool enabled) {
  SyncJobStatus s;
  s.job_id = std::string(job_id);
  // The other fields keep their defaults, so a disabled job shows no times, error or counts from
  // earlier runs.
  s.state = enabled ? SyncState::Idle : SyncState::Disabled;
  return s;
}

std::string serialize_status(const SyncJobStatus& s) {
  std::string out;
  qv::json::Writer w(out);
  auto time = [&](std::string_view key, const std::optional<std::int64_t>& t) {
    if (t)
      w.member(key, *t);
    else
      w.member_null(key);
  };
  w.begin_object().member("jobId", s.job_id).member("state", state_name(s.state));
  if (s.waiting_reason)
    w.member("waitingReason", waiting_reason_name(*s.waiting_reason));
  else
    w.member_null("waitingReason");
  time("lastRunStartedAt", s.last_run_started_at);
  time("lastRunFinishedAt", s.last_run_finished_at);
  time("lastSuccessAt", s.last_success_at);
  time("nextRunAt", s.next_run_at);
  w.member("pending", s.pending).member("inFlight", s.in_flight).member("failedFiles", s.failed_files);
  w.member("conflicts", s.conflicts).key("lastError");
  // The key was written just above, so its value must follow before anything else goes to the
  // writer.
  write_json(w, s.last_error);
  w.end_object();
  return out;
}

}  // namespace qv::core::sync

#pragma once
// A sync job's live status and the events subscribers receive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"

namespace qv::core::sync {

enum class SyncState : std::uint8_t { Disabled, Idle, Scanning, Transferring, Waiting, Error };
enum class WaitingReason : std::uint8_t { AccountNotConnected, FolderUnavailable, Backoff };

std::string_view state_name(SyncState s) noexcept;
std::string_view waiting_reason_name(WaitingReason r) noexcept;

struct SyncJobStatus {
  std::string job_id;
  SyncState state = SyncState::Idle;
  std::optional<WaitingReason> waiting_reason;
  std::optional<std::int64_t> last_run_started_at;
  std::optional<std::int64_t> last_run_finished_at;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::int64_t> next_run_at;
  std::uint32_t pending = 0;
  std::uint32_t in_flight = 0;
  std::uint32_t failed_files = 0;
  std::uint32_t conflicts = 0;
  // Why the last run failed or waits; after a run that synced the folder but held trees of it
  // back (a drive inside it away), the PathRejected that says which and how to go on.
  std::optional<CoreError> last_error;
  bool operator==(const SyncJobStatus&) const = default;
};

// A job's status before anything set one: Idle when enabled, Disabled otherwise.
SyncJobStatus default_status(std::string_view job_id, bool enabled);

// The compact object with its twelve keys in their fixed order.
std::string serialize_status(const SyncJobStatus& status);

struct SyncTraySummary {
  std::uint32_t enabled = 0;
  std::uint32_t active = 0;
  std::uint32_t waiting = 0;
  std::uint32_t failing = 0;
};

}  // namespace qv::core::sync

#pragma once
// A path the pass gave up on in this pass: its retry entry (attempts in a row, when it may be
// tried again, the error), the pass's failure count and one log line. Back-off: one hour for
// failures that waiting does not mend (AccessDenied, NoSuchBucket, PathRejected, InvalidInput,
// NotImplemented), else 2^(attempts-1) minutes up to 60. The table keeps at most 10,000
// entries, forgetting the soonest due. Events: "quorvane_core::sync::cycle" and
// "quorvane_core::sync::retry".

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error/core_error.hpp"
#include "core/sync/log.hpp"
#include "core/sync/retry.hpp"
#include "platform/fs/time.hpp"

namespace qv::core::sync {

inline constexpr std::size_t kRetryTableCap = 10000;

// More than 10,000 entries: the soonest due (by nextAttemptAt, then by path bytes) are forgotten
// until 10,000 remain, with one WARN "a sync job's retry table is at its cap; forgot the
// soonest-due entries" {kept}. One sort of the table, however many failures led there.
void apply_retry_table_cap(SyncRetryTable& table);

// The back-off in milliseconds after the `attempts`-th failure in a row of `kind`.
std::int64_t sync_retry_backoff_ms(ErrorKind kind, std::uint32_t attempts) noexcept;

// What the pass lends for one failure; all of it is the pass's own, touched on its task only.
struct FailedTransferPass {
  SyncRetryTable& retry;
  std::int64_t started_at_ms;
  std::uint32_t& failed;
  // The pass's record_sync_log (seq and job id are given there).
  std::function<void(SyncLogEntry)> record_log;
  // The system clock in ms since 1970 (0 before 1970), for the log line's `at`.
  std::function<std::int64_t()> now_ms = qv::fs::now_unix_millis;
};

// Writes the path's retry entry, marks the table changed, counts the failure (saturating) and
// logs a Failed line at Error. Cannot fail. The table may grow past its cap meanwhile: the
// cycle applies the cap once, after its last failure (apply_retry_table_cap).
void record_failed_sync_transfer(FailedTransferPass& pass, std::string_view path, const CoreError& error);

}  // namespace qv::core::sync

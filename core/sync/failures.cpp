/*
 * Turns one failed transfer into a retry entry, a raised failure count and a log line, and
 * separately trims the retry table. Recording looks up the path's earlier entry to continue its
 * run of attempts, and the back-off function turns that count and the error kind into a delay.
 * Recording never trims, so the cap has to be applied afterwards, once the failures are in.
 */
#include "core/sync/failures.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/log/log.hpp"

namespace qv::core::sync {

namespace {

constexpr std::string_view kCycleTarget = "quorvane_core::sync::cycle";
constexpr std::string_view kRetryTarget = "quorvane_core::sync::retry";
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kHourMs = 3600000;

bool waits_an_hour(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::AccessDenied:
    case ErrorKind::NoSuchBucket:
    case ErrorKind::PathRejected:
    case ErrorKind::InvalidInput:
    case ErrorKind::NotImplemented:
      return true;
    default:
      return false;
  }
}

}  // namespace

void apply_retry_table_cap(SyncRetryTable& table) {
  if (table.files.size() <= kRetryTableCap) return;
  std::vector<std::pair<std::int64_t, const std::string*>> order;
  order.reserve(table.files.size());
  for (const auto& [path, entry] : table.files) order.emplace_back(entry.next_attempt_at, &path);
  const std::size_t drop = table.files.size() - kRetryTableCap;
  // Only the first `drop` places need sorting, since nothing after them is read. The path breaks
  // ties, so equal due times give the same choice whatever the table's order.
  std::partial_sort(
      order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
      [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : *a.second < *b.second; });
  // `order` points at keys inside the table, so the paths are copied out before erasing destroys
  // them.
  std::vector<std::string> doomed;
  doomed.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) doomed.push_back(*order[i].second);
  for (const std::string& path : doomed) table.files.erase(path);
  table.changed = true;
  QV_WARN(kRetryTarget, "a sync job's retry table is at its cap; forgot the soonest-due entries",
          {"kept", table.files.size()});
}

std::int64_t sync_retry_backoff_ms(ErrorKind kind, std::uint32_t attempts) noexcept {
  if (waits_an_hour(kind)) return kHourMs;
  // The sixth failure waits 32 minutes; the seventh would wait 64, so it gets the hour. Returning
  // here also keeps the shift below at 5 or less.
  if (attempts >= 7) return kHourMs;
  const std::uint32_t shift = attempts == 0 ? 0 : attempts - 1;
  return kMinuteMs << shift;
}

void record_failed_sync_transfer(FailedTransferPass& pass, std::string_view path, const CoreError& error) {
  QV_WARN(kCycleTarget, "a sync transfer failed", {"kind", error_kind_name(error)});
  const std::string key(path);
  RetryEntry entry;
  if (auto old = pass.retry.files.find(key); old != pass.retry.files.end()) {
    entry.attempts = old->second.attempts == std::numeric_limits<std::uint32_t>::max() ? old->second.attempts
                                                                                       : old->second.attempts + 1;
    // Carried over because the new entry replaces the old one whole.
    entry.extra = std::move(old->second.extra);
  } else {
    entry.attempts = 1;
  }
  std::int64_t next = 0;
  // Counted from the pass's start, not from this failure: a third one is due 240000 ms after it. A
  // sum that overflows becomes the latest time possible.
  if (__builtin_add_overflow(pass.started_at_ms, sync_retry_backoff_ms(error.kind(), entry.attempts), &next))
    next = std::numeric_limits<std::int64_t>::max();
  entry.next_attempt_at = next;
  entry.last_error = error;
  // Read before `entry` is moved into the table, for the log line.
  const std::uint32_t attempts = entry.attempts;
  pass.retry.files.insert_or_assign(key, std::move(entry));
  pass.retry.changed = true;
  if (pass.failed != std::numeric_limits<std::uint32_t>::max()) ++pass.failed;

  SyncLogEntry line;
  line.at = pass.now_ms ? pass.now_ms() : 0;
  line.level = SyncLogLevel::Error;
  line.kind = SyncLogKind::Failed;
  line.path = key;
  line.attempt = attempts;
  line.next_retry_at = next;
  line.error = error;
  if (pass.record_log) pass.record_log(std::move(line));
}

}  // namespace qv::core::sync

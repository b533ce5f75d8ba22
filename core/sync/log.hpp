#pragma once
// A sync job's log: log.jsonl in its state folder, one compact JSON entry a line, oldest first,
// numbered by `seq`. Appends never fail (problems are logged and the entry is returned with its
// number); the file rotates to its newest whole lines within 1 MiB before it would pass 2 MiB.
// Events: "quorvane_core::sync::log".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/core_error.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/json/value.hpp"

namespace qv::core::sync {

enum class SyncLogLevel : std::uint8_t { Info, Warn, Error };
enum class SyncLogKind : std::uint8_t {
  CycleStarted,
  CycleFinished,
  CycleFailed,
  Uploaded,
  Downloaded,
  Conflict,
  Skipped,
  NameCollision,
  Diverged,
  DeletedLocally,
  Failed,
  Retrying,
};

std::string_view log_level_name(SyncLogLevel l) noexcept;
std::string_view log_kind_name(SyncLogKind k) noexcept;

struct SyncCycleCounts {
  std::uint32_t uploaded = 0;
  std::uint32_t downloaded = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SyncCycleCounts&) const = default;
};

struct SyncLogEntry {
  std::uint64_t seq = 0;
  std::int64_t at = 0;
  std::string job_id;
  SyncLogLevel level = SyncLogLevel::Info;
  SyncLogKind kind = SyncLogKind::CycleStarted;
  std::optional<std::string> path;
  std::optional<std::string> conflict_path;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> attempt;
  std::optional<std::int64_t> next_retry_at;
  std::optional<CoreError> error;
  std::optional<SyncCycleCounts> counts;
  bool operator==(const SyncLogEntry&) const = default;
};

// The compact line form (no line feed).
std::string serialize_sync_log_entry(const SyncLogEntry& entry);
// One line read back: an object (any key order, unknown keys ignored, optional keys missing or
// null) or an array of the twelve values; nothing but white space around it.
std::expected<SyncLogEntry, std::string> deserialize_sync_log_entry(std::string_view line);

inline constexpr std::uint64_t kLogOpenTail = 65536;
inline constexpr std::uint64_t kLogRotateAbove = 2097152;
inline constexpr std::uint64_t kLogRotateKeep = 1048576;
inline constexpr std::uint64_t kLogQueryBytes = 3145728;
inline constexpr std::size_t kLogQueryLongestLine = 65536;

struct SyncLog {
  std::string job_id;
  std::filesystem::path path;
  std::uint64_t next_seq = 1;
  std::uint64_t size = 0;
};

// The end of a file within `max` bytes, starting at a line boundary when the file is longer.
// A missing file gives an empty result.
std::expected<std::string, qv::fs::IoError> read_file_tail(const std::filesystem::path& path, std::uint64_t max);

// Learns the numbering from the last readable entry in the file's last 64 KiB. Never fails and
// never changes the file. Blocking.
SyncLog open_sync_log(const std::filesystem::path& state_dir, std::string_view job_id);

// Gives the entry its seq and the log's job id, rotates when needed and appends its line.
// Blocking.
SyncLogEntry append_sync_log(SyncLog& log, SyncLogEntry entry);

// Entries with seq below `before_seq` (all when none), newest first, at most `limit`. Reads at
// most 3 MiB from the start; unreadable lines are skipped and counted in one WARN. Blocking.
std::vector<SyncLogEntry> read_sync_log(const std::filesystem::path& path, std::optional<std::uint64_t> before_seq,
                                        std::uint32_t limit);

}  // namespace qv::core::sync

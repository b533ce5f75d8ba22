#pragma once
// A sync job's retry table: retry.json in its state folder, per path the failures in a row, the
// time before which it is not tried again and the last error. Nothing here fails: a missing,
// unreadable or malformed file is an empty table, a failed save is logged and leaves the table
// changed. Events: "quorvane_core::sync::retry".

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/error/core_error.hpp"
#include "core/sync/job.hpp"

namespace qv::core::sync {

struct RetryEntry {
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  CoreError last_error = internal_error("");
  RetainedKeys extra;
};

struct SyncRetryTable {
  std::filesystem::path path;
  std::map<std::string, RetryEntry> files;
  RetainedKeys retained;
  bool changed = false;
};

// Blocking.
SyncRetryTable load_retry_table(const std::filesystem::path& state_dir);
// Writes the table when it is changed. Blocking.
void save_retry_table(SyncRetryTable& table);
void forget_retry_entry(SyncRetryTable& table, const std::string& path);

// The compact file form with its final line feed.
std::string serialize_retry_table(const SyncRetryTable& table);

}  // namespace qv::core::sync

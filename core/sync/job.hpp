#pragma once
// A saved sync job as sync-jobs.json holds it, and its direction.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qv::core::sync {

enum class SyncDirection : std::uint8_t { Upload = 0, Download = 1, TwoWay = 2 };

// "Upload", "Download", "TwoWay".
std::string_view direction_name(SyncDirection d) noexcept;
std::optional<SyncDirection> direction_from_name(std::string_view name) noexcept;

// Keys a file holds that this build does not know, kept with their values and written back in
// ascending byte order of the key.
using RetainedKeys = std::map<std::string, qv::json::Value>;

struct StoredJob {
  std::string job_id;
  std::string account_context_id;
  std::string bucket;
  std::string prefix;
  std::filesystem::path folder;
  SyncDirection direction = SyncDirection::Upload;
  std::uint32_t interval_secs = 0;
  bool enabled = false;
  std::int64_t created_at = 0;
  RetainedKeys extra;
};

}  // namespace qv::core::sync

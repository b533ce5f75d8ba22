#pragma once
// The user's preferences: the in-memory record, the shared store, settings.json's load and save.
//
// settings.json is one JSON object pretty-printed with two-space indents and a final line feed,
// keys in ascending byte order at every level. Unknown top-level keys are carried in memory and
// written back. The load never fails: every problem ends in defaults and a WARN record.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/fs/io_error.hpp"

namespace qv::core::settings {

inline constexpr std::size_t kMaxSettingsFileBytes = 65536;

struct SplitViewSettings {
  bool on = false;
  float ratio = 0.5f;  // always within [0.2f, 0.8f] once loaded or updated
  bool operator==(const SplitViewSettings&) const = default;
};

// The three preferences without the carried keys: what readers get from a snapshot.
struct SettingsSnapshot {
  bool update_check_enabled = true;
  SplitViewSettings split_view;
  bool keep_running_in_tray = false;
  bool operator==(const SettingsSnapshot&) const = default;
};

struct Settings {
  bool update_check_enabled = true;
  SplitViewSettings split_view;
  bool keep_running_in_tray = false;
  // Every other top-level key of the file with its value as read (an object; never holds the
  // three known keys). nlohmann's object keeps keys in byte order, as the file wants them.
  nlohmann::json other_keys = nlohmann::json::object();

  SettingsSnapshot snapshot() const { return {update_check_enabled, split_view, keep_running_in_tray}; }
};

// The changes one update asks for; an absent member leaves that preference alone.
struct SettingsChanges {
  std::optional<bool> update_check_enabled;
  std::optional<SplitViewSettings> split_view;  // ratio not yet clamped
  std::optional<bool> keep_running_in_tray;
};

// Not finite -> 0.5; otherwise limited to [0.2, 0.8], in 32-bit floats. Silent.
float clamp_split_ratio(float value) noexcept;

// The nearest 32-bit float of a double; beyond the 32-bit range it is infinite (never UB).
float to_f32(double value) noexcept;

// The JSON object settings.json holds (ratio rounded to four decimals).
nlohmann::json settings_to_json(const Settings& settings);

// The exact bytes of settings.json for that object: pretty-printed, two spaces, final "\n".
std::string settings_file_text(const nlohmann::json& object);

// Writes settings.json atomically through "settings.json.new" beside it. Blocking.
// Errors: "settings path has no parent" (invalid argument) or the I/O error of the write.
std::expected<void, fs::IoError> save_settings(const std::filesystem::path& path, const nlohmann::json& object);

// The page's form of the settings: compact JSON, members updateCheckEnabled, splitView {on,
// ratio}, keepRunningInTray in that order; ratio as the shortest text that reads back as the
// same 32-bit float.
std::string settings_page_json(const SettingsSnapshot& snapshot);

// One per process; shared by the core service and the save tasks. Thread-safe.
class SettingsStore {
 public:
  // Defaults and no file: updates change memory only.
  SettingsStore() = default;
  SettingsStore(std::optional<std::filesystem::path> path, Settings settings)
      : path_(std::move(path)), guarded_{std::move(settings)} {}

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

  // A copy of the three preferences, taken under the mutex. Cannot fail.
  SettingsSnapshot snapshot() const;
  // A full copy (carried keys included); for tests and diagnostics.
  Settings settings_copy() const;

  // Applies the changes and, when the store has a path, saves the whole file (also when nothing
  // changed), all under the mutex. On a failed save the changes stay in memory, ERROR "could not
  // write settings" {err, path} is logged and the save's error is returned. Blocking: run it on
  // the blocking pool.
  std::expected<SettingsSnapshot, fs::IoError> update(const SettingsChanges& changes);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  struct Guarded {
    Settings settings;
  } guarded_;  // guarded by mutex_
};

// Loads "settings.json" from the data directory. Never fails; the store keeps the path in every
// outcome, so a later save writes the file even when the load fell back to defaults.
std::shared_ptr<SettingsStore> load_settings(const std::filesystem::path& data_dir);

}  // namespace qv::core::settings

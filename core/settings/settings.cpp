/*
 * Loads the preferences once into a SettingsStore, then serves copies of them and writes each
 * update back to disk. Loading goes from size check to bounded read, strict parse and key-by-key
 * reading, with defaults wherever a step fails. An update changes the record in memory first, then
 * rebuilds the whole JSON object from it and saves that. Keys this code does not know travel along
 * in other_keys, and one mutex covers both the record and its save.
 */
#include "core/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "platform/fs/write_atomic.hpp"
#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"

namespace qv::core::settings {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "quorvane_core::settings";

Settings defaults() { return Settings{}; }

// Reads the known keys of a parsed object, removing them; what is left becomes other_keys.
Settings settings_from_object(json object, const std::string& path_text) {
  Settings s;
  if (auto it = object.find("updateCheckEnabled"); it != object.end()) {
    if (it->is_boolean()) {
      s.update_check_enabled = it->get<bool>();
    } else {
      QV_WARN(kTarget, "updateCheckEnabled is not a boolean; using the default", {"path", path_text});
    }
  }
  // A null here, as for keepRunningInTray, silently means the default; a null updateCheckEnabled
  // is logged as not a boolean.
  if (auto it = object.find("splitView"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) {
      QV_WARN(kTarget, "splitView is not an object; using the defaults", {"path", path_text});
    } else {
      if (auto on = it->find("on"); on != it->end()) {
        if (on->is_boolean()) {
          s.split_view.on = on->get<bool>();
        } else {
          QV_WARN(kTarget, "splitView.on is not a boolean; using the default", {"path", path_text});
        }
      }
      if (auto ratio = it->find("ratio"); ratio != it->end()) {
        if (ratio->is_number()) {
          // Narrowing comes before clamping, so the stored float obeys the range: 2 becomes 0.8,
          // while 1e39 turns infinite and ends as 0.5.
          s.split_view.ratio = clamp_split_ratio(to_f32(ratio->get<double>()));
        } else {
          QV_WARN(kTarget, "splitView.ratio is not a number; using the default", {"path", path_text});
        }
      }
    }
  }
  if (auto it = object.find("keepRunningInTray"); it != object.end() && !it->is_null()) {
    if (it->is_boolean()) {
      s.keep_running_in_tray = it->get<bool>();
    } else {
      QV_WARN(kTarget, "keepRunningInTray is not a boolean; using the default", {"path", path_text});
    }
  }
  // Known keys go even when their values were unusable, so other_keys never holds them. Unknown
  // members inside splitView go with it and are not carried.
  object.erase("updateCheckEnabled");
  object.erase("splitView");
  object.erase("keepRunningInTray");
  s.other_keys = std::move(object);
  return s;
}

}  // namespace

float clamp_split_ratio(float value) noexcept {
  // This has to come first: std::min(0.8f, NaN) yields 0.8, so without it NaN would end up as the
  // upper limit instead of the middle.
  if (!std::isfinite(value)) return 0.5f;
  return std::max(0.2f, std::min(0.8f, value));
}

float to_f32(double value) noexcept {
  // Halfway between FLT_MAX and the next power of two: anything at or beyond rounds to infinity.
  constexpr double kOverflow = 3.4028235677973366e38;
  // The limits are tested before the cast because converting a double outside the float range is
  // undefined behaviour. The comparison includes kOverflow itself, since a tie there rounds to
  // infinity.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

json settings_to_json(const Settings& settings) {
  // Starting from the carried keys lets the known preferences be set last and win over any entry
  // of the same name.
  json object = settings.other_keys.is_object() ? settings.other_keys : json::object();
  object["updateCheckEnabled"] = settings.update_check_enabled;
  // Rounding happens in double so the file gets a short number: 0.3f widens to about 0.300000012,
  // scales to about 3000.0001, rounds to 3000 and is written as 0.3.
  double ratio = std::round(static_cast<double>(settings.split_view.ratio) * 10000.0) / 10000.0;
  object["splitView"] = json{{"on", settings.split_view.on}, {"ratio", ratio}};
  object["keepRunningInTray"] = settings.keep_running_in_tray;
  return object;
}

std::string settings_file_text(const json& object) { return object.dump(2) + "\n"; }

std::expected<void, qv::fs::IoError> save_settings(const fs::path& path, const json& object) {
  // A bare file name such as "settings.json" has an empty parent and is refused, as there is no
  // directory to put the temporary file in.
  if (path.parent_path().empty()) {
    return std::unexpected(qv::fs::IoError::custom(std::errc::invalid_argument, "settings path has no parent"));
  }
  return qv::fs::write_atomic(path, path.parent_path() / "settings.json.new", settings_file_text(object));
}

std::string settings_page_json(const SettingsSnapshot& s) {
  // fmt writes a float as the shortest decimal that reads back as the same float.
  return fmt::format(R"({{"updateCheckEnabled":{},"splitView":{{"on":{},"ratio":{}}},"keepRunningInTray":{}}})",
                     s.update_check_enabled, s.split_view.on, s.split_view.ratio, s.keep_running_in_tray);
}

SettingsSnapshot SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return guarded_.settings.snapshot();
}

Settings SettingsStore::settings_copy() const {
  std::lock_guard lock(mutex_);
  return guarded_.settings;
}

std::expected<SettingsSnapshot, qv::fs::IoError> SettingsStore::update(const SettingsChanges& changes) {
  // Held through the file write, so concurrent updates save one after another and the file cannot
  // end up with an older state than memory. Calls to snapshot wait for the write too.
  std::lock_guard lock(mutex_);
  Settings& s = guarded_.settings;
  if (changes.update_check_enabled) s.update_check_enabled = *changes.update_check_enabled;
  if (changes.split_view) {
    s.split_view.on = changes.split_view->on;
    s.split_view.ratio = clamp_split_ratio(changes.split_view->ratio);
  }
  if (changes.keep_running_in_tray) s.keep_running_in_tray = *changes.keep_running_in_tray;
  if (path_) {
    json object = settings_to_json(s);
    // Pretty-printing can make a file that loaded under the cap come out above it, and the next
    // start would then refuse it whole. The carried keys give way so the preferences survive.
    if (settings_file_text(object).size() > kMaxSettingsFileBytes && !s.other_keys.empty()) {
      QV_WARN(kTarget, "dropping unknown settings keys to keep the file under its size cap", {"path", path_->string()},
              {"keys", static_cast<std::uint64_t>(s.other_keys.size())});
      // The keys are cleared in the store as well, so later saves do not bring them back. The
      // object must then be rebuilt, because the first one still contains them.
      s.other_keys = json::object();
      object = settings_to_json(s);
    }
    auto saved = save_settings(*path_, object);
    if (!saved) {
      QV_ERROR(kTarget, "could not write settings", {"err", saved.error().describe()}, {"path", path_->string()});
      return std::unexpected(saved.error());
    }
  }
  return s.snapshot();
}

std::shared_ptr<SettingsStore> load_settings(const fs::path& data_dir) {
  fs::path path = data_dir / "settings.json";
  const std::string path_text = path.string();
  auto make = [&](Settings s) { return std::make_shared<SettingsStore>(path, std::move(s)); };

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, before another call can change it. ENOENT is the ordinary case of
    // no saved settings and is not logged.
    int err = errno;
    if (err != ENOENT) {
      QV_WARN(kTarget, "cannot stat settings; using defaults",
              {"err", std::error_code(err, std::generic_category()).message()}, {"path", path_text});
    }
    return make(defaults());
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    QV_WARN(kTarget, "settings file is implausibly large; using defaults", {"path", path_text},
            {"len", static_cast<std::uint64_t>(st.st_size)});
    return make(defaults());
  }
  std::string bytes;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code read_error;
    if (fd < 0) {
      read_error = std::error_code(errno, std::generic_category());
    } else {
      // The size from stat can be outdated by now, so the loop checks again after each chunk; at
      // most 65536 + 8192 = 73728 bytes are held.
      char buffer[8192];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          bytes.append(buffer, static_cast<std::size_t>(n));
          // The file grew after the size check: never hold more than the cap plus one buffer.
          if (bytes.size() > kMaxSettingsFileBytes) break;
          continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        read_error = std::error_code(errno, std::generic_category());
        break;
      }
      ::close(fd);
    }
    if (read_error) {
      QV_WARN(kTarget, "cannot read settings; using defaults", {"err", read_error.message()}, {"path", path_text});
      return make(defaults());
    }
  }
  // The strict reader bounds the nesting depth; a deeper document would make every later save
  // and dump recurse (and pretty-print) without limit.
  const bool well_formed = qv::json::parse(bytes, qv::json::ParseOptions{.allow_bom = true}).has_value();
  // With exceptions off, a failed parse gives a discarded value, the same one used when the strict
  // reader refuses, so a single test below covers both.
  json value = well_formed ? json::parse(bytes, nullptr, /*allow_exceptions=*/false) : json(json::value_t::discarded);
  if (value.is_discarded() || !value.is_object()) {
    QV_WARN(kTarget, "settings file is not a JSON object; using defaults", {"path", path_text});
    return make(defaults());
  }
  return make(settings_from_object(std::move(value), path_text));
}

}  // namespace qv::core::settings

/*
 * Turns the request's JSON object into a SettingsChanges without applying anything, and stops at
 * the first reader error, dropping what was gathered before it.
 */
#include "core/settings/request.hpp"

#include "platform/json/reader.hpp"

namespace qv::core::settings {

std::expected<SettingsChanges, std::string> parse_update_settings_request(const json::Value& request) {
  auto obj = json::ObjectReader::open(request, "struct UpdateSettingsRequest");
  if (!obj) return std::unexpected(obj.error().describe());
  SettingsChanges changes;
  auto update_check = obj->optional_boolean("updateCheckEnabled");
  if (!update_check) return std::unexpected(update_check.error().describe());
  changes.update_check_enabled = *update_check;
  // find hands over the raw value, so null is tested here; absent and null both leave split_view
  // empty.
  if (const json::Value* split = obj->find("splitView"); split != nullptr && !split->is_null()) {
    auto view = json::ObjectReader::open(*split, "struct SplitViewSettings");
    if (!view) return std::unexpected(view.error().describe());
    auto on = view->boolean("on");
    if (!on) return std::unexpected(on.error().describe());
    auto ratio = view->f64("ratio");
    if (!ratio) return std::unexpected(ratio.error().describe());
    // The range is not checked here: a ratio of 0.9 passes, and SettingsStore::update later limits
    // it to 0.8.
    changes.split_view = SplitViewSettings{*on, to_f32(*ratio)};
  }
  auto keep = obj->optional_boolean("keepRunningInTray");
  if (!keep) return std::unexpected(keep.error().describe());
  changes.keep_running_in_tray = *keep;
  return changes;
}

}  // namespace qv::core::settings

#pragma once
// UpdateSettingsRequest, the `request` of settings_update.

#include <expected>
#include <string>

#include "core/settings/settings.hpp"
#include "platform/json/value.hpp"

namespace qv::core::settings {

// Absent or null members mean "no change"; unknown members are ignored. Refused, with the
// reader's error text: a member of the wrong type, a member given twice, a splitView without
// `on` or without `ratio` (`on` is reported first), a ratio that is not a number. The ratio is
// converted to the nearest 32-bit float (beyond its range: infinite) and not yet clamped.
std::expected<SettingsChanges, std::string> parse_update_settings_request(const json::Value& request);

}  // namespace qv::core::settings

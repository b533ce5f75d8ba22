#pragma once
// Time stamps in the forms AWS uses: ISO 8601 ("2009-10-12T17:50:30.000Z") in XML and JSON
// bodies, RFC 7231 HTTP dates ("Wed, 12 Oct 2009 17:50:00 GMT") in headers, and epoch seconds or
// milliseconds in JSON.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::aws {

using TimePoint = std::chrono::system_clock::time_point;

// Accepts "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+HH:MM"/"-HH:MM". Nothing for
// anything else (including out-of-range fields).
std::optional<TimePoint> parse_iso8601(std::string_view text);
// Accepts the IMF-fixdate form only ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<TimePoint> parse_http_date(std::string_view text);
// "2009-10-12T17:50:30.000Z" (milliseconds).
std::string format_iso8601(TimePoint t);
// Milliseconds since the epoch; nothing when the value cannot be represented.
std::optional<TimePoint> from_epoch_millis(long long ms);

}  // namespace qv::aws

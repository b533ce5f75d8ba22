#pragma once
// Time stamps in the forms AWS uses: ISO 8601 ("2009-10-12T17:50:30.000Z") in XML and JSON
// bodies, RFC 7231 HTTP dates ("Wed, 12 Oct 2009 17:50:00 GMT") in headers, and epoch seconds or
// milliseconds in JSON.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::aws {

using TimePoint = std::chrono::system_clock::time_point;

// A TimePoint counts nanoseconds in 64 bits: about 1677-09-21 to 2262-04-11. Every time read
// from a service or a file that lies beyond that range is clamped to TimePoint::max() (later)
// or TimePoint::min() (earlier), so "9999-12-31T23:59:59Z" stays in the far future.

// The time `seconds` + `nanos` after the epoch (nanos in [0, 1e9)), clamped to the range.
TimePoint clamp_time(std::int64_t seconds, std::int64_t nanos = 0) noexcept;
// `t` moved by `delta` seconds, clamped to the range instead of overflowing.
TimePoint add_seconds_clamped(TimePoint t, std::int64_t delta) noexcept;

// Accepts "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or "+HH:MM"/"-HH:MM". Nothing for
// anything else (including out-of-range fields).
std::optional<TimePoint> parse_iso8601(std::string_view text);
// Accepts the IMF-fixdate form only ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<TimePoint> parse_http_date(std::string_view text);
// "2009-10-12T17:50:30.000Z" (milliseconds).
std::string format_iso8601(TimePoint t);
// The IMF-fixdate form of the whole second at or before `t` ("Sun, 06 Nov 1994 08:49:37 GMT"),
// written without the C locale's help.
std::string format_http_date(TimePoint t);
// Milliseconds since the epoch, clamped to the range.
TimePoint from_epoch_millis(long long ms) noexcept;

}  // namespace qv::aws

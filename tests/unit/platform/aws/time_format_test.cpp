/*
 * Turns ISO 8601 and HTTP date texts into TimePoint values and prints them back, so that a wrong
 * reader or a wrong writer shows up in the compared text. Malformed text must give an empty
 * optional, while a well-formed date that the clock cannot hold must give TimePoint::min() or
 * TimePoint::max(). The expected edges, in 1677 and 2262, belong to a clock that counts
 * nanoseconds in 64 bits; with a coarser clock the clamping cases would no longer hold.
 */
#include "platform/aws/time_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv::aws {
namespace {

// The offset is taken off to reach UTC: 23:32:47+02:00 becomes 21:32:47, and 23:32:47-01:30
// becomes 01:02:47 on the next day. 12 October 2009 was a Monday, so the HTTP case also shows that
// the weekday name is not compared with the date.
TEST(TimeFormat, ParsesTheFormsAwsSends) {
  EXPECT_EQ(format_iso8601(*parse_iso8601("2009-10-12T17:50:30.000Z")), "2009-10-12T17:50:30.000Z");
  EXPECT_EQ(format_iso8601(*parse_iso8601("2009-10-12T17:50:30Z")), "2009-10-12T17:50:30.000Z");
  EXPECT_EQ(format_iso8601(*parse_iso8601("2009-10-12T17:50:30.123456Z")), "2009-10-12T17:50:30.123Z");
  EXPECT_EQ(format_iso8601(*parse_iso8601("2019-12-11T23:32:47+02:00")), "2019-12-11T21:32:47.000Z");
  EXPECT_EQ(format_iso8601(*parse_iso8601("2019-12-11T23:32:47-01:30")), "2019-12-12T01:02:47.000Z");
  EXPECT_EQ(format_iso8601(*parse_http_date("Wed, 12 Oct 2009 17:50:00 GMT")), "2009-10-12T17:50:00.000Z");
  for (const char* bad : {"", "2009-10-12", "2009-13-12T17:50:30Z", "2009-02-30T17:50:30Z", "2009-10-12T17:50:30",
                          "2009-10-12T17:50:30.Z", "2009-10-12T17:50:30Zjunk", "2009-10-12 17:50:30Z"})
    EXPECT_FALSE(parse_iso8601(bad).has_value()) << bad;
  for (const char* bad : {"Wed, 12 Foo 2009 17:50:00 GMT", "Wed, 12 Oct 2009 17:50:00 UTC", "12 Oct 2009"})
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
}

TEST(TimeFormat, HttpDatesRoundTrip) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
                           "Tue, 29 Feb 2028 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    SCOPED_TRACE(text);
    const auto t = parse_http_date(text);
    ASSERT_TRUE(t);
    // The year 9999 reads as TimePoint::max(), which prints as a day in 2262, so this text cannot
    // come back.
    if (std::string_view(text).starts_with("Fri, 31 Dec 9999")) continue;  // clamped
    EXPECT_EQ(format_http_date(*t), text);
  }
  // The fraction of a second is cut, also before 1970.
  EXPECT_EQ(format_http_date(from_epoch_millis(999)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // -1 ms lies in the second that starts at -1 s; rounding toward zero would print the first
  // second of 1970 instead.
  EXPECT_EQ(format_http_date(from_epoch_millis(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(TimeFormat, EpochMillis) {
  EXPECT_EQ(format_iso8601(from_epoch_millis(2500)), "1970-01-01T00:00:02.500Z");
  EXPECT_EQ(format_iso8601(from_epoch_millis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(from_epoch_millis(std::numeric_limits<long long>::max()), TimePoint::max());
  EXPECT_EQ(from_epoch_millis(std::numeric_limits<long long>::min()), TimePoint::min());
}

TEST(TimeFormat, TimesBeyondTheRangeClampInsteadOfWrapping) {
  const TimePoint now = std::chrono::system_clock::now();
  struct Case {
    std::optional<TimePoint> parsed;
    TimePoint expected;
  };
  // The second case passes the year 9999 once its offset of -23:59 is applied.
  // 2262-04-12T00:00:00Z is less than 13 minutes after the last time that fits.
  const Case cases[] = {
      {parse_iso8601("9999-12-31T23:59:59Z"), TimePoint::max()},
      {parse_iso8601("9999-12-31T23:59:59.999999999-23:59"), TimePoint::max()},
      {parse_iso8601("2262-04-12T00:00:00Z"), TimePoint::max()},
      {parse_iso8601("0000-01-01T00:00:00Z"), TimePoint::min()},
      {parse_iso8601("1600-06-01T12:00:00+05:00"), TimePoint::min()},
      {parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"), TimePoint::max()},
      {parse_http_date("Sat, 01 Jan 1000 00:00:00 GMT"), TimePoint::min()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.parsed.has_value());
    EXPECT_EQ(*c.parsed, c.expected) << format_iso8601(*c.parsed);
  }
  // The far future stays later than now, the far past earlier.
  EXPECT_GT(*parse_iso8601("9999-12-31T23:59:59Z"), now);
  EXPECT_LT(*parse_http_date("Sat, 01 Jan 1000 00:00:00 GMT"), now);
  // The edges of the range itself still read exactly.
  EXPECT_EQ(format_iso8601(*parse_iso8601("2262-04-11T23:47:16.854Z")), "2262-04-11T23:47:16.854Z");
  // The range starts at about 00:12:43.145, so this is the first whole second inside it.
  EXPECT_EQ(format_iso8601(*parse_iso8601("1677-09-21T00:12:44Z")), "1677-09-21T00:12:44.000Z");
}

TEST(TimeFormat, AddingSecondsSaturates) {
  const TimePoint now = std::chrono::system_clock::now();
  EXPECT_EQ(add_seconds_clamped(now, std::numeric_limits<std::int64_t>::max()), TimePoint::max());
  EXPECT_EQ(add_seconds_clamped(now, std::numeric_limits<std::int64_t>::min()), TimePoint::min());
  EXPECT_EQ(add_seconds_clamped(TimePoint::max(), 1), TimePoint::max());
  EXPECT_EQ(add_seconds_clamped(now, 60), now + std::chrono::seconds(60));
  // The arguments are seconds and nanoseconds: 1 s plus 500,000,000 ns is 1500 ms.
  EXPECT_EQ(clamp_time(1, 500'000'000), TimePoint(std::chrono::milliseconds(1500)));
}

}  // namespace
}  // namespace qv::aws

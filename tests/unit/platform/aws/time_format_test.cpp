#include "platform/aws/time_format.hpp"

#include <gtest/gtest.h>

namespace qv::aws {
namespace {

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

TEST(TimeFormat, EpochMillis) {
    EXPECT_EQ(format_iso8601(*from_epoch_millis(2500)), "1970-01-01T00:00:02.500Z");
    EXPECT_EQ(format_iso8601(*from_epoch_millis(-1)), "1969-12-31T23:59:59.999Z");
    EXPECT_FALSE(from_epoch_millis(std::numeric_limits<long long>::max()).has_value());
}

}  // namespace
}  // namespace qv::aws

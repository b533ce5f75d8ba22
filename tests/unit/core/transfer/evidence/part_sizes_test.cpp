// The one list of part sizes tools use: every size listed cuts the object into the asked count
// within the service's bounds, and no size or count at the edges of 64 bits wraps or hangs.

#include "core/transfer/evidence/part_sizes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace qv::core::transfer {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr std::uint64_t TiB = 1024 * GiB;

// Each row asks for at most 24 sizes. Rows marked `none` must give an empty list; the others must
// contain the sizes in `among`, and each size returned is checked against the count and the
// bounds.
TEST(PartSizesTest, EverySizeListedMakesTheCountWithinTheServiceBounds) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t count;
    std::vector<std::uint64_t> among;  // sizes that must be listed
    bool none = false;                 // nothing may be listed
  };
  // In the 40-part row the object is 39 full parts and one byte more, so 5 MiB still rounds up to
  // 40. The rows near 2^64 are there because size + p - 1 can wrap at that range.
  const std::vector<Case> cases = {
      {"the AWS CLI's 8 MiB parts", 19 * MiB, 3, {8 * MiB, 9 * MiB}},
      {"rclone's 5 MiB parts, 40 of them", 39 * 5 * MiB + 1, 40, {5 * MiB}},
      {"64 MiB parts of 1 GiB", GiB, 16, {64 * MiB}},
      {"boto3's 10,000,000 bytes", 25'000'000, 3, {10'000'000}},
      {"7.5 MiB", 20 * MiB, 3, {15 * MiB / 2}},
      {"the largest object in 5,120 parts of 1 GiB", 5 * TiB, 5120, {GiB}},
      // 549,755,814 to 549,810,795 bytes a part: no whole MiB, half MiB or megabyte among them.
      {"the largest object in the most parts", 5 * TiB, 10'000, {}, true},
      {"the largest object in 1,024 parts of 5 GiB", 5 * TiB, 1024, {5 * GiB}},
      {"one part: the whole object", 3 * MiB + 5, 1, {3 * MiB + 5}},
      {"one empty part", 0, 1, {1}},
      {"one part above 5 GiB", 5 * GiB + 1, 1, {}, true},
      {"more parts than a service allows", 10'001 * 5 * MiB, 10'001, {}, true},
      {"above the largest object", 5 * TiB + 1, 10'000, {}, true},
      {"parts above 5 GiB", 11 * GiB, 2, {}, true},
      {"parts below 5 MiB", 9 * MiB, 3, {}, true},
      {"2^63 + 1 in two parts", (1ULL << 63) + 1, 2, {}, true},
      {"2^64 - 1 in two parts", UINT64_MAX, 2, {}, true},
      {"2^64 - 1 in 2^64 - 1 parts", UINT64_MAX, UINT64_MAX, {}, true},
      {"2^64 - 1 in one part", UINT64_MAX, 1, {}, true},
      {"no parts", 5 * MiB, 0, {}, true},
      {"an empty object in two parts", 0, 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> sizes = tool_part_sizes(c.size, c.count, 24);
    if (c.none) {
      EXPECT_TRUE(sizes.empty());
      continue;
    }
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(sizes.size(), 24u);
    EXPECT_EQ(std::set<std::uint64_t>(sizes.begin(), sizes.end()).size(), sizes.size()) << "none twice";
    for (std::uint64_t p : sizes) {
      EXPECT_TRUE(makes_count(c.size, c.count, p)) << p;
      // A single part is exempt from the bounds, as 3 MiB + 5 shows. The rounding formula is
      // skipped as well: an empty object lists size 1, for which it would give 0 parts instead of
      // 1.
      if (c.count > 1) {
        EXPECT_GE(p, kServiceMinPartBytes) << p;
        EXPECT_LE(p, kServiceMaxPartBytes) << p;
        EXPECT_EQ((c.size + p - 1) / p, c.count) << p;
      }
    }
    for (std::uint64_t p : c.among) EXPECT_NE(std::find(sizes.begin(), sizes.end(), p), sizes.end()) << p;
  }
  // 17 MiB cuts 40 MiB into 17, 17 and 6, so it makes the count and may lead the list.
  EXPECT_EQ(tool_part_sizes(40 * MiB, 3, 24, 17 * MiB).front(), 17 * MiB) << "the preferred size first";
  EXPECT_EQ(tool_part_sizes(40 * MiB, 3, 24).front(), 16 * MiB) << "then the defaults";
  // Two parts of 1000 MiB allow sizes from 500 MiB to just under 1000 MiB, many more than 16.
  EXPECT_EQ(tool_part_sizes(1000 * MiB, 2, 16).size(), 16u) << "a wide range is cut at the limit";
  EXPECT_TRUE(tool_part_sizes(40 * MiB, 3, 0).empty());
}

}  // namespace
}  // namespace qv::core::transfer

// Reading the listing commands' request records.

#include <gtest/gtest.h>

#include "core/browse/requests.hpp"
#include "platform/json/reader.hpp"

namespace qv::core::browse {
namespace {

// Dereferences the parse result directly, so it is only for text that is well-formed JSON; the
// refusals tested below come from the record readers.
json::Value doc(std::string_view text) { return *json::parse(text); }

// The unknown member "extra" is ignored. An empty prefix is a valid value, whereas a null
// delimiter or page size reads as not given.
TEST(ListingRequests, ReadsAllMembersAndOptionalOnes) {
  auto full = parse_list_deleted_request(
      doc(R"({"accountContextId":"a","bucket":"b","prefix":"p/","delimiter":"/","pageSize":5,"extra":1})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->account_context_id, "a");
  EXPECT_EQ(full->bucket, "b");
  EXPECT_EQ(full->prefix, "p/");
  EXPECT_EQ(full->delimiter, "/");
  EXPECT_EQ(full->page_size, 5u);
  auto bare = parse_list_objects_request(
      doc(R"({"accountContextId":"a","bucket":"b","prefix":"","delimiter":null,"pageSize":null})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->delimiter, std::nullopt);
  EXPECT_EQ(bare->page_size, std::nullopt);
  auto cancel = parse_cancel_listing_request(doc(R"({"listingId":"lst-1-2"})"));
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(*cancel, "lst-1-2");
}

// The page size must fit 32 unsigned bits: 4294967296 is 2^32, one above the largest value, and is
// refused like -1 and 1.5. A top-level array is an invalid type here.
TEST(ListingRequests, RefusesWhatDoesNotDecode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"bucket":"b","prefix":""})", "missing field `accountContextId`"},
      {R"({"accountContextId":"a","bucket":"b"})", "missing field `prefix`"},
      {R"({"accountContextId":"a","bucket":7,"prefix":""})", "invalid type"},
      {R"({"accountContextId":"a","bucket":"b","prefix":"","pageSize":-1})", "unsigned 32-bit"},
      {R"({"accountContextId":"a","bucket":"b","prefix":"","pageSize":4294967296})", "unsigned 32-bit"},
      {R"({"accountContextId":"a","bucket":"b","prefix":"","pageSize":1.5})", "unsigned 32-bit"},
      {R"({"accountContextId":"a","bucket":"b","prefix":"","delimiter":1})", "invalid type"},
      {R"([1])", "invalid type"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_list_deleted_request(doc(text));
    ASSERT_FALSE(r.has_value()) << text;
    // Looks for a fragment, so the rest of the message may change freely.
    EXPECT_NE(r.error().find(want), std::string::npos) << text << " -> " << r.error();
  }
  // The listing id is required, so an empty object is refused.
  EXPECT_FALSE(parse_cancel_listing_request(doc("{}")).has_value());
}

}  // namespace
}  // namespace qv::core::browse

// The versions of one key, against moto and Ceph RGW.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/integration/delete/fixture.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::deletion::testing {
namespace {

using browse::testing::create_bucket;
using browse::testing::delete_one;
using browse::testing::enable_versioning;
using browse::testing::put_one;

// Each test gets a fresh fixture object, and so a bucket of its own with the same history of
// photo. Tests that need other listing limits build a second harness on the same server and read
// that bucket through it.
class VersionListingOn : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto c = h_.client();
    ASSERT_TRUE(h_.run(create_bucket(c, bucket_)));
    ASSERT_TRUE(h_.run(enable_versioning(c, bucket_, "Enabled")));
    // photo: versions and delete markers written a moment apart so that their times differ,
    // newest last in `written`; photo.jpg and photo/1 share its prefix.
    auto put = [&](std::size_t size) {
      written_.push_back(*h_.run(put_one(c, bucket_, "photo", std::string(size, 'p'))));
    };
    auto del = [&] { written_.push_back(*h_.run(delete_one(c, bucket_, "photo"))); };
    // Leaves five entries in written_: one byte, two bytes, a delete marker, three bytes, a delete
    // marker. Index 4 is therefore the current entry, and the tests count on these positions.
    for (auto step : {std::function<void()>([&] { put(1); }), std::function<void()>([&] { put(2); }),
                      std::function<void()>(del), std::function<void()>([&] { put(3); }), std::function<void()>(del)}) {
      step();
      // More than a second, so the times differ even on a server that keeps whole seconds; the
      // strict comparison of last_modified needs that.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ASSERT_TRUE(h_.run(put_one(c, bucket_, "photo.jpg")));
    ASSERT_TRUE(h_.run(put_one(c, bucket_, "photo/1")));
  }

  // Takes the harness as a parameter because the page limits belong to the service inside it,
  // while the bucket stays the fixture's.
  std::expected<VersionListing, CoreError> list(DeleteHarness& h, std::string key) {
    return h.run(h.service.list_versions({kAccount, bucket_, std::move(key)}));
  }

  DeleteHarness h_{test::server(GetParam())};
  std::string bucket_ = test::unique_name("qv-versions");
  std::vector<std::string> written_;
};

TEST_P(VersionListingOn, OnlyTheKeyNewestFirstOverSeveralPages) {
  DeleteServiceOptions small = DeleteHarness::fast();
  small.version_limits.page_size = 2;  // five entries of photo need three pages
  DeleteHarness paged(test::server(GetParam()), small);
  auto listing = list(paged, "photo");
  ASSERT_TRUE(listing.has_value()) << to_json_text(listing.error());
  EXPECT_FALSE(listing->truncated);
  std::vector<std::string> ids;
  for (const auto& v : listing->versions) {
    EXPECT_EQ(v.key, "photo");
    ids.push_back(v.version_id);
  }
  // Newest first is written_ read backwards, and the order must hold across the page boundaries
  // too.
  EXPECT_EQ(ids, (std::vector<std::string>{written_[4], written_[3], written_[2], written_[1], written_[0]}));
  ASSERT_EQ(listing->versions.size(), 5u);
  const auto& latest = listing->versions[0];
  EXPECT_TRUE(latest.is_latest);
  EXPECT_TRUE(latest.is_delete_marker);
  EXPECT_EQ(latest.size, 0u);
  EXPECT_EQ(latest.etag, std::nullopt);
  EXPECT_EQ(latest.storage_class, std::nullopt);
  const auto& oldest = listing->versions[4];
  EXPECT_FALSE(oldest.is_latest);
  EXPECT_FALSE(oldest.is_delete_marker);
  EXPECT_EQ(oldest.size, 1u);
  EXPECT_TRUE(oldest.etag.has_value());
  EXPECT_TRUE(oldest.last_modified.has_value());
  EXPECT_LT(*oldest.last_modified, *listing->versions[3].last_modified);
  // Newest first the entries are marker, three bytes, marker, two bytes, one byte, so index 2 is
  // the earlier delete marker.
  EXPECT_TRUE(listing->versions[2].is_delete_marker);

  // A key without versions is an empty, complete listing and not an error.
  auto none = list(paged, "no-such-key");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->versions.empty());
  EXPECT_FALSE(none->truncated);
}

TEST_P(VersionListingOn, StopsAtThePageBudgetAsTruncated) {
  DeleteServiceOptions tiny = DeleteHarness::fast();
  tiny.version_limits.page_size = 1;
  // One entry a page and three pages give three of the five entries, so the listing has to admit
  // that it is cut short.
  tiny.version_limits.page_budget = 3;
  DeleteHarness paged(test::server(GetParam()), tiny);
  // Cleared first so that the count of one below belongs to this listing alone.
  qv::testing::log_capture().clear();
  auto listing = list(paged, "photo");
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->truncated);
  EXPECT_EQ(listing->versions.size(), 3u);
  EXPECT_EQ(qv::testing::log_capture().count("stopped listing versions at the page budget; reporting truncated"), 1u);
}

TEST_P(VersionListingOn, RefusesBadKeysBeforeAnyRequest) {
  auto empty = list(h_, "");
  EXPECT_EQ(empty.error(), invalid_input("key", "An object key is required."));
  auto lf = list(h_, "a\nb");
  EXPECT_EQ(lf.error().get_if<errors::InvalidInput>()->field, "key");
  // Calls the service directly because list() fills in the account the harness knows.
  auto other = h_.run(h_.service.list_versions({"acct-other", bucket_, "photo"}));
  EXPECT_EQ(other.error().kind(), ErrorKind::UnknownAccountContext);
}

INSTANTIATE_TEST_SUITE_P(Servers, VersionListingOn, ::testing::Values("moto", "rgw"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::core::deletion::testing

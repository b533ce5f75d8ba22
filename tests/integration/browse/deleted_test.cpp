// Deleted-object listings against moto, directly and through the fault proxy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <thread>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"

namespace qv::core::browse::testing {
namespace {

using nlohmann::json;

// Leaving the page size out lets the listing choose its own, with which all of "d/" arrives in one
// service page; a size of 1 forces one service request for each version or delete marker.
ListDeletedRequest deleted_in(const std::string& bucket, std::string prefix, std::optional<std::string> delimiter,
                              std::optional<std::uint32_t> page = {}) {
  return ListDeletedRequest{kAccount, bucket, std::move(prefix), std::move(delimiter), page};
}

// Runs one deleted-object listing to its end and answers its messages.
std::vector<json> list_deleted(BrowseHarness& h, ListDeletedRequest request, std::string* id_out = nullptr) {
  // The sink feeds this collector, so the helper blocks until the final message has come and only
  // then parses what was gathered. If the listing is refused at the start, the caller gets an
  // empty vector along with a recorded failure.
  Collector c;
  auto id = objects_list_deleted(h.state, std::move(request), c.deleted_sink());
  EXPECT_TRUE(id.has_value());
  if (!id) return {};
  if (id_out) *id_out = *id;
  EXPECT_TRUE(c.wait_final());
  return c.parsed();
}

// Every deleted entry of the listing's pages, by key, and checks on the pages' numbering.
std::map<std::string, json> deleted_by_key(const std::vector<json>& msgs) {
  std::map<std::string, json> out;
  // The last message is the final one, Done or Failed, and is left out here. Writing the bound as
  // i + 1 keeps an empty vector from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["event"], "Page");
    EXPECT_EQ(msgs[i]["seq"], i);
    // A service page that yields neither a deleted key nor a prefix must not be sent on, so a Page
    // with both lists empty is a failure.
    EXPECT_FALSE(msgs[i]["deleted"].empty() && msgs[i]["prefixes"].empty()) << msgs[i].dump();
    // A key sent twice would overwrite its first entry, so the map alone cannot show duplicates;
    // callers compare its size with totalDeleted or with the number of messages.
    for (const auto& e : msgs[i]["deleted"]) out[e["key"].get<std::string>()] = e;
  }
  return out;
}

// Fixture with a versioned bucket that holds each history a key can have here: live, deleted once,
// deleted twice, restored, and deleted in nested folders. markers_ keeps the version id of the
// newest delete marker for the four keys under "d/" that count as deleted, and the tests compare
// listings against it.
class VersionedBucket : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = test::unique_name("browse-deleted");
    auto c = h_.client();
    ASSERT_TRUE(h_.run(create_bucket(c, bucket_)));
    // Versioning must be on before the first delete; without it a delete removes the object and
    // leaves no marker to list.
    ASSERT_TRUE(h_.run(enable_versioning(c, bucket_, "Enabled")));
    auto put = [&](const std::string& key) { ASSERT_TRUE(h_.run(put_one(c, bucket_, key))); };
    // Answers the version id of the delete marker just made, which a listing must later report as
    // the entry's versionId. An empty id is recorded as a failure, since there would be nothing to
    // compare.
    auto del = [&](const std::string& key) {
      auto id = h_.run(delete_one(c, bucket_, key));
      EXPECT_TRUE(id && !id->empty());
      return id.value_or("");
    };
    // Entries under "d/" in key order: back 3, gone 3, live 1, sub/deeper/y 2, sub/x 2, twice 3,
    // which makes 14. Tests below rely on both that total and that order, so changing a put or del
    // here changes their numbers.
    put("d/live");
    put("d/gone");
    put("d/gone");
    markers_["d/gone"] = del("d/gone");
    put("d/twice");
    del("d/twice");
    markers_["d/twice"] = del("d/twice");  // the newer of two markers counts
    put("d/back");
    del("d/back");
    put("d/back");  // restored by a newer version
    put("d/sub/x");
    markers_["d/sub/x"] = del("d/sub/x");
    put("d/sub/deeper/y");
    markers_["d/sub/deeper/y"] = del("d/sub/deeper/y");
    // A deleted key outside "d/", which would show up in the totals if the prefix were not
    // applied.
    put("e/out");
    del("e/out");
  }

  BrowseHarness h_{test::server("moto")};
  std::string bucket_;
  std::map<std::string, std::string> markers_;
};

TEST_F(VersionedBucket, FlatListingInSmallPagesFindsEveryDeletedKeyOnce) {
  // One entry per service page: 14 pages, of which only the 4 holding a key's newest marker
  // are sent.
  std::string id;
  auto msgs = list_deleted(h_, deleted_in(bucket_, "d/", std::nullopt, 1), &id);
  // Four Page messages and one Done; the ten service pages without a newest marker leave no trace
  // in the messages or in their seq numbers.
  ASSERT_EQ(msgs.size(), 5u) << json(msgs).dump();
  auto found = deleted_by_key(msgs);
  ASSERT_EQ(found.size(), markers_.size());
  for (const auto& [key, marker] : markers_) {
    ASSERT_TRUE(found.contains(key)) << key;
    EXPECT_EQ(found[key]["versionId"], marker) << key;
    EXPECT_TRUE(found[key]["deletedAt"].is_number_integer()) << key;
  }
  // Compared as parsed JSON, so the order of members does not matter, but an extra or missing
  // member does.
  EXPECT_EQ(msgs.back(),
            json::parse(fmt::format(
                R"({{"event":"Done","listingId":"{}","accountContextId":"{}","totalDeleted":4,"truncated":false}})", id,
                kAccount)));
  // A finished listing removes itself from the state, so its id can no longer be cancelled or
  // found.
  EXPECT_FALSE(h_.state.listings->contains(id));
  // A successful listing also records the bucket's region, here moto's default one.
  EXPECT_EQ(h_.source->learned(bucket_), "us-east-1");

  // The same in one service page: one Page, keys in byte order.
  auto whole = list_deleted(h_, deleted_in(bucket_, "d/", std::nullopt));
  ASSERT_EQ(whole.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& e : whole[0]["deleted"]) keys.push_back(e["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"d/gone", "d/sub/deeper/y", "d/sub/x", "d/twice"}));
  EXPECT_EQ(whole[0]["prefixes"], json::array());
}

TEST_F(VersionedBucket, FolderLevelsWithTheDelimiter) {
  // With the delimiter, both deleted keys below "d/sub/" fold into one prefix, and only the two at
  // this level are entries. The total of 2 in the Done message therefore counts keys and not
  // prefixes.
  auto top = list_deleted(h_, deleted_in(bucket_, "d/", "/"));
  ASSERT_EQ(top.size(), 2u) << json(top).dump();
  EXPECT_EQ(top[0]["prefixes"], json::parse(R"(["d/sub/"])"));
  EXPECT_EQ(top[0]["deleted"].size(), 2u);
  EXPECT_EQ(top[0]["deleted"][0]["key"], "d/gone");
  EXPECT_EQ(top[0]["deleted"][1]["key"], "d/twice");
  EXPECT_EQ(top[1]["totalDeleted"], 2);

  // One entry at a time, the key and the deeper folder may arrive in different pages, so both are
  // looked for across all of them instead of in a fixed message.
  auto sub = list_deleted(h_, deleted_in(bucket_, "d/sub/", "/", 1));
  auto found = deleted_by_key(sub);
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains("d/sub/x"));
  bool saw_prefix = false;
  for (std::size_t i = 0; i + 1 < sub.size(); ++i)
    saw_prefix |= sub[i]["prefixes"] == json::parse(R"(["d/sub/deeper/"])");
  EXPECT_TRUE(saw_prefix) << json(sub).dump();
  EXPECT_EQ(sub.back()["event"], "Done");

  // Nothing was ever deleted here: no Page at all.
  auto none = list_deleted(h_, deleted_in(bucket_, "d/live", "/", 1));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["event"], "Done");
  EXPECT_EQ(none[0]["totalDeleted"], 0);
  EXPECT_EQ(none[0]["truncated"], false);
}

TEST_F(VersionedBucket, PageBudgetTruncatesOnlyWhenMoreRemains) {
  // Reaching the budget is not truncation by itself: the 14th page is also the last, so nothing
  // remains and the flag stays false.
  h_.state.deleted_page_budget = 14;  // exactly the service pages of "d/" one entry at a time
  auto exact = list_deleted(h_, deleted_in(bucket_, "d/", std::nullopt, 1));
  EXPECT_EQ(exact.back()["truncated"], false);
  EXPECT_EQ(exact.back()["totalDeleted"], 4);

  h_.state.deleted_page_budget = 3;  // d/back's three entries: nothing deleted yet
  auto cut = list_deleted(h_, deleted_in(bucket_, "d/", std::nullopt, 1));
  // The budget counts service pages, not messages sent, so a listing can be cut off before it has
  // sent a single Page.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["event"], "Done");
  EXPECT_EQ(cut[0]["truncated"], true);
  EXPECT_EQ(cut[0]["totalDeleted"], 0);
}

TEST_F(VersionedBucket, RefusedSendStopsTheListing) {
  // The collector takes one message and refuses the next. The listing has four pages to send, so
  // the second attempt is sure to come.
  Collector refusing(1);
  ASSERT_TRUE(objects_list_deleted(h_.state, deleted_in(bucket_, "d/", std::nullopt, 1), refusing.deleted_sink()));
  for (int i = 0; i < 500 && refusing.attempts() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait gives a listing that ignored the refusal time to try again; without it a third
  // attempt could arrive after the check. The attempt count of 2 against one stored text shows
  // that the refused message was not kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(refusing.attempts(), 2u);
  EXPECT_EQ(refusing.texts().size(), 1u);
  EXPECT_EQ(h_.state.listings->size(), 0u);
}

TEST(DeletedListing, RefusesBadRequestsWithoutUsingAnId) {
  BrowseHarness h(test::server("moto"));
  // The page sizes 0 and 1001 lie just outside the range 1 to 1000. The prefix is built with an
  // explicit length, because the literal alone would end at its zero byte. An empty delimiter is
  // refused, while one that is absent means a flat listing.
  const std::vector<std::pair<ListDeletedRequest, std::string>> cases = {
      {{kAccount, "b1", "", "/", 0}, "pageSize"},  {{kAccount, "b1", "", "/", 1001}, "pageSize"},
      {{kAccount, "a..b", "", "/", {}}, "bucket"}, {{kAccount, "b1", std::string("a\0b", 3), "/", {}}, "prefix"},
      {{kAccount, "b1", "", "", {}}, "delimiter"},
  };
  for (const auto& [request, field] : cases) {
    auto r = objects_list_deleted(h.state, request, Collector().deleted_sink());
    ASSERT_FALSE(r.has_value()) << field;
    const auto* e = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(e, nullptr) << field;
    EXPECT_EQ(e->field, field);
  }
  auto unknown =
      objects_list_deleted(h.state, ListDeletedRequest{"nobody", "b1", "", "/", {}}, Collector().deleted_sink());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<errors::UnknownAccountContext>());
  // Validation and the account lookup both come before an id is drawn, so after six refused calls
  // the counter has not moved.
  EXPECT_EQ(h.state.listing_counter.load(), 0u);

  // An unversioned bucket has nothing deleted; a missing one fails.
  const auto plain = test::unique_name("browse-plain");
  ASSERT_TRUE(h.run(create_bucket(h.client(), plain)));
  ASSERT_TRUE(h.run(put_one(h.client(), plain, "k")));
  auto none = list_deleted(h, deleted_in(plain, "", "/"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["totalDeleted"], 0);
  auto missing = list_deleted(h, deleted_in(test::unique_name("browse-absent"), "", "/"));
  ASSERT_EQ(missing.size(), 1u);
  // A missing bucket is not found at the start: the call still answers an id, and the error
  // arrives as the listing's only message.
  EXPECT_EQ(missing[0]["error"]["kind"], "NoSuchBucket");
}

// A ListVersionsResult page with one deleted key and the given next markers (none: the last).
std::string versions_page(const std::string& bucket, const std::string& key,
                          std::optional<std::pair<std::string, std::string>> next) {
  // The two next markers are given together or not at all, because a position in a version listing
  // is a key and a version id.
  std::string more = "<IsTruncated>false</IsTruncated>";
  if (next)
    more = fmt::format(
        "<IsTruncated>true</IsTruncated><NextKeyMarker>{}</NextKeyMarker>"
        "<NextVersionIdMarker>{}</NextVersionIdMarker>",
        next->first, next->second);
  // The key is inserted as it stands while the page declares url encoding, so a caller can pass
  // percent escapes that the client will decode. The version id is derived from the key, "dm-k4"
  // for "k4", which lets a test tell the pages apart.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>{}</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><EncodingType>url</EncodingType>{}"
      "<DeleteMarker><Key>{}</Key><VersionId>dm-{}</VersionId><IsLatest>true</IsLatest>"
      "<LastModified>2024-01-02T03:04:05.678Z</LastModified></DeleteMarker></ListVersionsResult>",
      bucket, more, key, key);
}

// Fixture that lists through a fault proxy, whose rules can delay, redirect or replace the
// service's answers. The bucket holds three keys, each put once and then deleted, so an
// undisturbed listing reports three.
class ProxiedDeleted : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = test::unique_name("browse-dproxy");
    // Setup goes straight to moto with a harness of its own, so h_ starts without a learned region
    // for the bucket and the proxy sees only the requests of the test.
    BrowseHarness direct(test::server("moto"));
    ASSERT_TRUE(direct.run(create_bucket(direct.client(), bucket_)));
    ASSERT_TRUE(direct.run(enable_versioning(direct.client(), bucket_, "Enabled")));
    for (const char* key : {"a", "b", "c"}) {
      ASSERT_TRUE(direct.run(put_one(direct.client(), bucket_, key)));
      ASSERT_TRUE(direct.run(delete_one(direct.client(), bucket_, key)));
    }
  }
  std::string list_path() const { return "^/" + bucket_ + "/?$"; }
  json answer(const std::string& body) const { return {{"respond", {{"status", 200}, {"body", body}}}}; }
  // Answers the request that carries exactly this pair of markers. The tail of the pattern stops a
  // version marker "1" from matching a longer one such as "12". A general rule for the same path
  // has to be added after these, as it matches marked requests too.
  void answer_markers(const std::string& key_marker, const std::string& version_marker, const std::string& body) {
    proxy_.add_rule(
        json{{"match",
              {{"path", list_path()},
               {"query", fmt::format("key-marker={}&.*version-id-marker={}(&|$)", key_marker, version_marker)}}},
             {"action", answer(body)}});
  }

  std::string bucket_;
  test::FaultProxy proxy_{test::server("moto")};
  // Must stay below proxy_: members are built in declaration order, and this initializer needs the
  // running proxy's address.
  BrowseHarness h_{proxy_.server()};
};

TEST_F(ProxiedDeleted, CancelAbandonsTheRequestAndLearnsNothing) {
  const int held = proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}, {"query", "versions"}}},
                                        {"action", {{"delay_headers", 30}}}});
  Collector c;
  auto id = objects_list_deleted(h_.state, deleted_in(bucket_, "", "/"), c.deleted_sink());
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(h_.state.listings->contains(*id));
  // Cancel only once the proxy holds the request, so the cancel meets a request in flight.
  ASSERT_TRUE(wait_for_requests(proxy_, held));
  const auto started = std::chrono::steady_clock::now();
  objects_list_cancel(h_.state, *id);
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(10)));
  // The cancel has to cut the pending request short instead of waiting for the delayed headers,
  // which the time limit checks.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto msgs = c.parsed();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["error"], json::parse(R"({"kind":"Cancelled","message":"The listing was cancelled."})"));
  EXPECT_FALSE(h_.state.listings->contains(*id));
  // No answer was ever received, so no region may be recorded for the bucket.
  EXPECT_EQ(h_.source->learned(bucket_), std::nullopt);
}

TEST_F(ProxiedDeleted, RegionRedirectIsFollowedOnceThenASecondFails) {
  const json redirect = {{"respond",
                          {{"status", 301},
                           {"code", "PermanentRedirect"},
                           {"message", "Elsewhere"},
                           {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}}};
  // Only the first matching request is redirected. With a page size of 1 the listing needs several
  // requests, and those after the redirect must go through under the new region.
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}}}, {"nth", 1}, {"action", redirect}});
  auto followed = list_deleted(h_, deleted_in(bucket_, "", "/", 1));
  ASSERT_EQ(followed.back()["event"], "Done") << followed.back().dump();
  EXPECT_EQ(followed.back()["totalDeleted"], 3);
  EXPECT_EQ(h_.source->learned(bucket_), "eu-west-1");

  // The learned region is now eu-west-1: a redirect to it fails at once; to another region,
  // twice in a row, fails after the one retry.
  proxy_.clear_rules();
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}}}, {"times", 1}, {"action", redirect}});
  auto same = list_deleted(h_, deleted_in(bucket_, "", "/"));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["error"]["kind"], "RegionRedirect");
  proxy_.clear_rules();
  // The same redirect with another region in its header. The rule applies twice, so the retry
  // meets it as well, and the error names the region of that last redirect.
  json elsewhere = redirect;
  elsewhere["respond"]["headers"]["x-amz-bucket-region"] = "ap-south-1";
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}}}, {"times", 2}, {"action", elsewhere}});
  auto twice = list_deleted(h_, deleted_in(bucket_, "", "/"));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0]["error"]["kind"], "RegionRedirect");
  EXPECT_EQ(twice[0]["error"]["region"], "ap-south-1");
}

TEST_F(ProxiedDeleted, RepeatedMarkersFailAfterTheirPage) {
  // (A,1) -> (A,2) is progress (same key, other version); (A,2) -> (B,1) -> (A,1) repeats a
  // pair sent two pages earlier.
  answer_markers("A", "1", versions_page(bucket_, "k2", std::pair{"A", "2"}));
  // The first request has no markers and gets k1 from the general rule below, then the chain gives
  // k2, k3 and k4. That makes four pages and the failure, five messages in all.
  answer_markers("A", "2", versions_page(bucket_, "k3", std::pair{"B", "1"}));
  answer_markers("B", "1", versions_page(bucket_, "k4", std::pair{"A", "1"}));
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "versions"}}},
                       {"action", answer(versions_page(bucket_, "k1", std::pair{"A", "1"}))}});
  auto msgs = list_deleted(h_, deleted_in(bucket_, "", std::nullopt));
  ASSERT_EQ(msgs.size(), 5u) << json(msgs).dump();
  // The page that carries the repeated marker is still sent, with its own entry, and the failure
  // follows it. The time 1704164645678 is the page's LastModified in milliseconds since 1970, with
  // the .678 kept.
  EXPECT_EQ(msgs[3]["seq"], 3);
  EXPECT_EQ(msgs[3]["deleted"][0], json::parse(R"({"key":"k4","versionId":"dm-k4","deletedAt":1704164645678})"));
  EXPECT_EQ(msgs[4]["error"],
            json::parse(R"({"kind":"Internal","message":"The service repeated a listing page marker."})"));

  // The same pair handed straight back is caught as well.
  proxy_.clear_rules();
  answer_markers("A", "1", versions_page(bucket_, "k2", std::pair{"A", "1"}));
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "versions"}}},
                       {"action", answer(versions_page(bucket_, "k1", std::pair{"A", "1"}))}});
  auto again = list_deleted(h_, deleted_in(bucket_, "", std::nullopt));
  ASSERT_EQ(again.size(), 3u) << json(again).dump();
  EXPECT_EQ(again[2]["error"]["message"], "The service repeated a listing page marker.");
}

TEST_F(ProxiedDeleted, KeyThatIsNotUtf8EndsWithFailed) {
  // "%FF" decodes to the single byte 0xFF, which cannot occur in UTF-8 and so cannot be put into a
  // JSON message. The listing fails without sending a Page.
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "versions"}}},
                       {"action", answer(versions_page(bucket_, "k-%FF", std::nullopt))}});
  auto msgs = list_deleted(h_, deleted_in(bucket_, "", "/"));
  ASSERT_EQ(msgs.size(), 1u) << json(msgs).dump();
  EXPECT_EQ(msgs[0]["event"], "Failed");
}

}  // namespace
}  // namespace qv::core::browse::testing

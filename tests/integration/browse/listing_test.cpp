// Object listings against moto, directly and through the fault proxy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"

namespace qv::core::browse::testing {
namespace {

using nlohmann::json;

// Runs object listings against a real S3-style server and checks what the sink receives: numbered
// Page messages, then one Done or Failed. The direct tests build a harness on moto, while the
// ProxiedListing tests put a fault proxy in between and add rules that delay, redirect or replace
// answers. objects_list returns an id or a refusal at once; the rest arrives through a Collector's
// sink on another thread, so a test waits for the final message before it reads the collected
// ones. The helper here builds the usual request, with "/" as delimiter so that deeper keys fold
// into prefixes.
ListObjectsRequest folder(const std::string& bucket, std::string prefix, std::optional<std::uint32_t> page = {}) {
  return ListObjectsRequest{kAccount, bucket, std::move(prefix), "/", page};
}

// One test builds the 10,000-object folder (each test runs in a process of its own) and reads
// it in three ways.
TEST(BigFolder, ListsPageByPageExactlyAndStopsWhenRefused) {
  BrowseHarness h(test::server("moto"));
  const std::string bucket = test::unique_name("browse-big");
  ASSERT_TRUE(h.run(create_bucket(h.client(), bucket)));
  {
    std::vector<std::string> keys;
    // The zero padding matters later: the prefix "big/obj-0000" matches exactly the ten keys from
    // obj-00000 to obj-00009, which the small flat listing below relies on.
    for (int i = 0; i < 10000; ++i) keys.push_back(fmt::format("big/obj-{:05}", i));
    // Each of these keys lies one level deeper, so a listing with the "/" delimiter shows 30
    // prefixes, big/sub-00/ to big/sub-29/, and none of the inner keys.
    for (int i = 0; i < 30; ++i) keys.push_back(fmt::format("big/sub-{:02}/inner", i));
    keys.push_back("big/");  // a folder marker: listed like any other object
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.run(put_objects(h.client(), bucket, keys, 48)));
    std::cerr << "created in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s\n";
  }

  Collector c;
  auto id = objects_list(h.state, folder(bucket, "big/"), c.sink());
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->starts_with("lst-"));
  ASSERT_TRUE(c.wait_final());
  auto msgs = c.parsed();
  // 10,001 objects and 30 prefixes make 10,031 rows. At 1000 rows a page that takes at least 11
  // pages, and Done is the twelfth message. Stopping here also keeps back() below from being
  // called on an empty vector.
  ASSERT_GE(msgs.size(), 12u);
  std::uint64_t objects = 0, prefixes = 0;
  std::set<std::string> keys, prefix_set;
  // The last message is left out because it must be Done, checked after the loop. Writing the
  // bound as i + 1 < size avoids the unsigned wrap that size - 1 would give for an empty list.
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    const auto& m = msgs[i];
    ASSERT_EQ(m["event"], "Page");
    EXPECT_EQ(m["listingId"], *id);
    EXPECT_EQ(m["accountContextId"], kAccount);
    // The sequence number starts at 0 and has no gaps, so it equals the position of the message.
    EXPECT_EQ(m["seq"], i);
    // Objects and prefixes share one limit: a page with 30 prefixes has room for at most 970
    // objects.
    EXPECT_LE(m["objects"].size() + m["prefixes"].size(), 1000u);
    // The sets collect distinct names, while the two counters add up rows as delivered. Done is
    // compared with the counters, and the sets are compared with what was uploaded.
    for (const auto& o : m["objects"]) keys.insert(o["key"].get<std::string>());
    for (const auto& p : m["prefixes"]) prefix_set.insert(p.get<std::string>());
    objects += m["objects"].size();
    prefixes += m["prefixes"].size();
  }
  const auto& done = msgs.back();
  ASSERT_EQ(done["event"], "Done") << done.dump();
  EXPECT_EQ(done["totalObjects"], objects);
  EXPECT_EQ(done["totalPrefixes"], prefixes);
  EXPECT_EQ(keys.size(), 10001u);
  EXPECT_TRUE(keys.contains("big/"));
  EXPECT_EQ(prefix_set.size(), 30u);
  EXPECT_TRUE(prefix_set.contains("big/sub-00/"));
  // The id left the registry before the last message went out.
  EXPECT_FALSE(h.state.listings->contains(*id));
  EXPECT_EQ(h.source->learned(bucket), "us-east-1");

  // The exact text of a page and of Done (flat listing, 3 a page).
  Collector small;
  // Without a delimiter the listing is flat, and the page size of 3 splits the ten matching keys
  // into pages of 3, 3, 3 and 1.
  ASSERT_TRUE(
      objects_list(h.state, ListObjectsRequest{kAccount, bucket, "big/obj-0000", std::nullopt, 3}, small.sink()));
  ASSERT_TRUE(small.wait_final());
  auto texts = small.texts();
  ASSERT_EQ(texts.size(), 5u);  // 10 keys: 4 pages and Done
  const auto page = json::parse(texts[0]);
  // The id is taken from the message because the call above was only checked for success and its
  // result was not kept.
  const std::string small_id = page["listingId"].get<std::string>();
  const auto& o = page["objects"][0];
  EXPECT_EQ(o["size"], 1);
  EXPECT_TRUE(o["lastModified"].is_number_integer());
  EXPECT_TRUE(o["etag"].get<std::string>().starts_with("\""));
  // The raw text is compared because parsing would hide the order of the members. The match ends
  // just before the value of lastModified, which differs from run to run. Doubled braces are how
  // fmt writes a single one.
  EXPECT_TRUE(texts[0].starts_with(fmt::format(
      R"({{"event":"Page","listingId":"{}","accountContextId":"{}","seq":0,"prefixes":[],"objects":[{{"key":"big/obj-00000","size":1,"lastModified":)",
      small_id, kAccount)))
      << texts[0];
  EXPECT_EQ(
      texts[4],
      fmt::format(R"({{"event":"Done","listingId":"{}","accountContextId":"{}","totalObjects":10,"totalPrefixes":0}})",
                  small_id, kAccount));

  // The third send is refused; nothing follows it.
  Collector refusing(2);
  // At 100 rows a page this folder needs more than 100 pages, so plenty is left to send when the
  // third message is refused. A listing that ignored the refusal would show up as more attempts.
  ASSERT_TRUE(objects_list(h.state, folder(bucket, "big/", 100), refusing.sink()));
  // The task leaves the registry as it ends; only then can "nothing followed" be checked.
  for (int i = 0; i < 500 && (refusing.attempts() < 3 || h.state.listings->size() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // attempts() counts the refused send too, while texts() holds the two that were accepted. The
  // loop above waits up to 500 times 20 ms, ten seconds, for the listing to leave the registry.
  EXPECT_EQ(refusing.attempts(), 3u);
  EXPECT_EQ(refusing.texts().size(), 2u);
  EXPECT_EQ(h.state.listings->size(), 0u);
}

TEST(Listing, RefusesBadRequestsWithoutUsingAnId) {
  BrowseHarness h(test::server("moto"));
  struct Case {
    ListObjectsRequest request;
    std::string field;
    std::string message;
  };
  // The cases sit just outside the limits: 0 and 1001 for a page size of 1 to 1000, and 17 bytes
  // for a delimiter of at most 16. The bytes C2 85 are U+0085 in UTF-8, a control character beyond
  // ASCII, so a check of single bytes below 0x20 would miss it. No bucket called b1 is created
  // here; the requests must fail before that matters.
  const std::vector<Case> cases = {
      {{kAccount, "b1", "", "/", 0}, "pageSize", "Page size must be between 1 and 1000."},
      {{kAccount, "b1", "", "/", 1001}, "pageSize", "Page size must be between 1 and 1000."},
      {{kAccount, "", "", "/", {}}, "bucket", "A bucket name is required."},
      {{kAccount, "b1", "a\nb", "/", {}}, "prefix", "Must not contain NUL, carriage return or line feed characters."},
      {{kAccount, "b1", "", "", {}}, "delimiter", "A delimiter must not be empty; use null for a flat listing."},
      {{kAccount, "b1", "", std::string(17, '/'), {}}, "delimiter", "A delimiter must be at most 16 bytes."},
      {{kAccount, "b1", "", "\t", {}}, "delimiter", "A delimiter must not contain control characters."},
      {{kAccount, "b1", "", "\xC2\x85", {}}, "delimiter", "A delimiter must not contain control characters."},
  };
  for (const auto& c : cases) {
    Collector sink;
    auto r = objects_list(h.state, c.request, sink.sink());
    ASSERT_FALSE(r.has_value()) << c.message;
    // get_if gives null when the error is of another kind, so the pointer is checked before its
    // field and message are read.
    const auto* e = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->field, c.field);
    EXPECT_EQ(e->message, c.message);
  }
  auto unknown = objects_list(h.state, ListObjectsRequest{"nobody", "b1", "", "/", {}}, Collector().sink());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<errors::UnknownAccountContext>());
  // After nine refusals, eight from the table and one for the unknown account, the counter still
  // stands at 0: an id is drawn only for a request that was accepted.
  EXPECT_EQ(h.state.listing_counter.load(), 0u);
  // Sixteen bytes is the longest delimiter accepted, the other side of the 17-byte case above.
  EXPECT_TRUE(validate_delimiter(std::string(16, '/')).has_value());
}

TEST(Listing, EmptyFolderGivesOneEmptyPageAndMissingBucketFails) {
  BrowseHarness h(test::server("moto"));
  const auto bucket = test::unique_name("browse-empty");
  ASSERT_TRUE(h.run(create_bucket(h.client(), bucket)));
  Collector c;
  auto id = objects_list(h.state, folder(bucket, "nothing/"), c.sink());
  // If the listing was refused, the && skips the wait, which would otherwise run until its timeout
  // for a message that cannot come.
  ASSERT_TRUE(id && c.wait_final());
  auto msgs = c.parsed();
  ASSERT_EQ(msgs.size(), 2u);
  // The expected text goes through json and back, which sorts its members and removes spacing, so
  // this compares content and not the order in which members were sent.
  EXPECT_EQ(msgs[0].dump(),
            json::parse(
                fmt::format(
                    R"({{"event":"Page","listingId":"{}","accountContextId":"{}","seq":0,"prefixes":[],"objects":[]}})",
                    *id, kAccount))
                .dump());
  EXPECT_EQ(msgs[1]["totalObjects"], 0);

  Collector missing;
  // A missing bucket is not known when the call is made: objects_list accepts the request, and the
  // error comes later as the one message sent, with no page before it.
  ASSERT_TRUE(objects_list(h.state, folder(test::unique_name("browse-absent"), ""), missing.sink()));
  ASSERT_TRUE(missing.wait_final());
  auto m = missing.parsed();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["event"], "Failed");
  EXPECT_EQ(m[0]["error"]["kind"], "NoSuchBucket");
}

// Gives each test a bucket with the five keys k0 to k4 and a harness whose requests pass through
// the proxy. The bucket is filled through a separate direct harness, so the proxy's log and the
// counting in its rules start with the listing itself.
class ProxiedListing : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = test::unique_name("browse-proxy");
    BrowseHarness direct(test::server("moto"));
    ASSERT_TRUE(direct.run(create_bucket(direct.client(), bucket_)));
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i) keys.push_back(fmt::format("k{}", i));
    ASSERT_TRUE(direct.run(put_objects(direct.client(), bucket_, keys, 5)));
  }
  // The pattern is anchored at both ends: it matches /bucket and /bucket/ but not /bucket/k0, so
  // rules using it leave requests for single objects alone.
  std::string list_path() const { return "^/" + bucket_ + "/?$"; }

  std::string bucket_;
  test::FaultProxy proxy_{test::server("moto")};
  // Members are initialised in the order they are declared, so the proxy must stay above the
  // harness that asks it for its address.
  BrowseHarness h_{proxy_.server()};
};

TEST_F(ProxiedListing, CancelAbandonsTheRequestInFlight) {
  // The answer is held back for 30 seconds, far beyond the 5 allowed below, so a cancel that
  // waited for the answer would fail the time check. The returned handle lets the test wait until
  // this rule has caught a request.
  const int held = proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}, {"query", "list-type=2"}}},
                                        {"action", {{"delay_headers", 30}}}});
  Collector c;
  auto id = objects_list(h_.state, folder(bucket_, ""), c.sink());
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(h_.state.listings->contains(*id));
  // Cancel only once the proxy holds the request, so the cancel meets a request in flight.
  ASSERT_TRUE(wait_for_requests(proxy_, held));
  const auto started = std::chrono::steady_clock::now();
  objects_list_cancel(h_.state, *id);
  objects_list_cancel(h_.state, *id);             // already gone: nothing happens
  objects_list_cancel(h_.state, "lst-0-999999");  // never issued
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto msgs = c.parsed();
  // Two further cancels were sent for ids not in the registry, yet there is a single message: the
  // Failed from the first cancel.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["event"], "Failed");
  EXPECT_EQ(msgs[0]["error"], json::parse(R"({"kind":"Cancelled","message":"The listing was cancelled."})"));
  EXPECT_FALSE(h_.state.listings->contains(*id));
  // The request never answered, so no region was learned from it.
  EXPECT_EQ(h_.source->learned(bucket_), std::nullopt);
}

TEST_F(ProxiedListing, RegionRedirectIsFollowedOnce) {
  // With nth set to 1 the rule answers the first listing request alone, and the retry goes through
  // to moto. Pages of 2 mean that five keys need further requests after the redirect, which must
  // go on working with the new region.
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}, {"query", "list-type=2"}}},
                       {"nth", 1},
                       {"action",
                        {{"respond",
                          {{"status", 301},
                           {"code", "PermanentRedirect"},
                           {"message", "Use the right region"},
                           {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}}}}});
  Collector c;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, "", 2), c.sink()));
  ASSERT_TRUE(c.wait_final());
  auto msgs = c.parsed();
  ASSERT_EQ(msgs.back()["event"], "Done") << msgs.back().dump();
  EXPECT_EQ(msgs.back()["totalObjects"], 5);
  EXPECT_EQ(h_.source->learned(bucket_), "eu-west-1");
}

TEST_F(ProxiedListing, SecondRedirectAndRedirectToSameRegionFail) {
  const json redirect = {{"respond",
                          {{"status", 301},
                           {"code", "PermanentRedirect"},
                           {"message", "Elsewhere"},
                           {"headers", {{"x-amz-bucket-region", "eu-west-1"}}}}}};
  // The rule fires twice, for the first request and for its retry. The first redirect teaches the
  // region eu-west-1, and the second ends the listing instead of being followed.
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}}}, {"times", 2}, {"action", redirect}});
  Collector twice;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, ""), twice.sink()));
  ASSERT_TRUE(twice.wait_final());
  auto a = twice.parsed();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["error"]["kind"], "RegionRedirect");
  EXPECT_EQ(a[0]["error"]["region"], "eu-west-1");

  // Now the bucket's learned region is eu-west-1, and a redirect naming it again fails at once.
  proxy_.clear_rules();
  // The rule fires once here, so a retry would reach moto and succeed. The Failed below therefore
  // shows that no retry was made.
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}}}, {"times", 1}, {"action", redirect}});
  Collector same;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, ""), same.sink()));
  ASSERT_TRUE(same.wait_final());
  auto b = same.parsed();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["error"]["kind"], "RegionRedirect");
}

// The number of ListObjectsV2 requests the proxy has seen.
std::size_t list_requests(const test::FaultProxy& proxy) {
  std::size_t n = 0;
  // The log is read again on each call, so the count can be polled while a listing runs.
  for (const auto& entry : proxy.log())
    if (entry["method"] == "GET" && entry["query"].get<std::string>().find("list-type=2") != std::string::npos) ++n;
  return n;
}

TEST_F(ProxiedListing, NextPageIsAskedForWhileThePageBeforeItIsDelivered) {
  // 5 keys in pages of 2: while the first page's message is being delivered, the request for
  // the second has already gone out; the messages still come in order.
  std::atomic<bool> second_sent_during_first{false};
  Collector c;
  ListingSink collect = c.sink();
  // Wraps the collector's sink and holds up delivery of the first page until the proxy has seen
  // two listing requests. It captures locals by reference, so the test must not return before the
  // listing has sent its final message.
  ListingSink sink = [&](const ListingEvent& event) {
    const auto* page = std::get_if<events::Page>(&event);
    if (page != nullptr && page->seq == 0) {
      // The deadline keeps a listing that asks for its next page only after delivery from blocking
      // here for good: the loop ends after ten seconds and the flag stays false.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (list_requests(proxy_) < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      second_sent_during_first = list_requests(proxy_) >= 2;
    }
    return collect(event);
  };
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, "", 2), sink));
  // The wait has to be longer than the ten seconds the sink may spend on the first page.
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(30)));
  EXPECT_TRUE(second_sent_during_first);
  auto msgs = c.parsed();
  ASSERT_EQ(msgs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(msgs[i]["seq"], i);
  EXPECT_EQ(msgs[3]["event"], "Done");
  EXPECT_EQ(msgs[3]["totalObjects"], 5);
  // Pages of 2, 2 and 1 take three requests; the early request must not ask for a page after the
  // last one.
  EXPECT_EQ(list_requests(proxy_), 3u);
}

TEST_F(ProxiedListing, PageGoneStopsTheRequestAlreadyAskedFor) {
  // The second page's answer would take 30 s; the page goes away at the first message, so the
  // listing stops at once without waiting for it and without sending anything more.
  proxy_.add_rule(json{{"match", {{"method", "GET"}, {"path", list_path()}, {"query", "continuation-token="}}},
                       {"action", {{"delay_headers", 30}}}});
  // With 0 accepted sends the very first page is refused. That page comes from the server
  // undelayed, as the rule matches only requests carrying a continuation token.
  Collector refusing(0);
  const auto started = std::chrono::steady_clock::now();
  auto id = objects_list(h_.state, folder(bucket_, "", 2), refusing.sink());
  ASSERT_TRUE(id.has_value());
  const auto until = started + std::chrono::seconds(10);
  while (h_.state.listings->contains(*id) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(h_.state.listings->contains(*id));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A short pause gives a stray message time to arrive before the attempts are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(refusing.attempts(), 1u);
}

// Builds a truncated listing answer with one object and the given token. As it never says the
// listing is complete, a listing fed with these pages can end only through the check for repeated
// tokens. The key carries the token's name, so token "A" gives the key k-A.
std::string token_page(const std::string& bucket, const std::string& next) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>{}</Name><Prefix></Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>"
      "<Contents><Key>k-{}</Key><Size>3</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<NextContinuationToken>{}</NextContinuationToken></ListBucketResult>",
      bucket, next, next);
}

TEST_F(ProxiedListing, RepeatedTokenFailsAfterItsPage) {
  // A -> B -> A: the token repeats one sent two pages earlier, not the one just sent.
  const json page_a = {{"respond", {{"status", 200}, {"body", token_page(bucket_, "A")}}}};
  const json page_b = {{"respond", {{"status", 200}, {"body", token_page(bucket_, "B")}}}};
  // The two token rules are added before the general one because its pattern also fits requests
  // that carry a token. The first request gets token A, the request with A gets B, and the request
  // with B gets A again.
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "continuation-token=A"}}}, {"action", page_b}});
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "continuation-token=B"}}}, {"action", page_a}});
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "list-type=2"}}}, {"action", page_a}});
  Collector c;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, ""), c.sink()));
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(30)));
  auto msgs = c.parsed();
  // Three pages and the failure: the page that brought the repeated token is still delivered, and
  // the listing fails only when it would have to use that token.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["seq"], 2);
  EXPECT_EQ(msgs[3]["event"], "Failed");
  EXPECT_EQ(msgs[3]["error"],
            json::parse(R"({"kind":"Internal","message":"The service repeated a listing page token."})"));
}

TEST_F(ProxiedListing, FaultyRowsAreLeftOutAndThePageStands) {
  // Each row is broken in its own way: an object without a key, a negative size, an object with
  // nothing but a key, and an empty prefix entry. The truncation flag is not a boolean either, and
  // with no token given the listing ends after this page.
  const std::string body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>{}</Name><Prefix></Prefix><MaxKeys>1000</MaxKeys><IsTruncated>sometimes</IsTruncated>"
      "<Contents><Size>3</Size><ETag>&quot;nokey&quot;</ETag></Contents>"
      "<Contents><Key>negative</Key><Size>-5</Size><ETag></ETag></Contents>"
      "<Contents><Key>bare</Key></Contents>"
      "<CommonPrefixes></CommonPrefixes><CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes>"
      "</ListBucketResult>",
      bucket_);
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "list-type=2"}}},
                       {"action", {{"respond", {{"status", 200}, {"body", body}}}}}});
  Collector c;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, ""), c.sink()));
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(30)));
  auto msgs = c.parsed();
  ASSERT_EQ(msgs.size(), 2u) << msgs.back().dump();
  EXPECT_EQ(msgs[0]["prefixes"], json::parse(R"(["dir/"])"));
  // The row without a key is dropped, and the negative or absent size becomes 0. An empty ETag
  // stays an empty string while an absent one becomes null, so the two can be told apart.
  EXPECT_EQ(msgs[0]["objects"], json::parse(R"([
      {"key":"negative","size":0,"lastModified":null,"etag":"","storageClass":null},
      {"key":"bare","size":0,"lastModified":null,"etag":null,"storageClass":null}])"));
  EXPECT_EQ(msgs[1]["event"], "Done");
  // The totals count the rows delivered, 2 objects and 1 prefix, not the 3 and 2 entries in the
  // body.
  EXPECT_EQ(msgs[1]["totalObjects"], 2);
  EXPECT_EQ(msgs[1]["totalPrefixes"], 1);
}

TEST_F(ProxiedListing, KeyThatIsNotUtf8EndsWithFailed) {
  std::string body = token_page(bucket_, "A");
  // The byte FF never occurs in valid UTF-8. JSON text cannot carry it as it is, so the body is
  // handed to the proxy in Base64.
  body.replace(body.find("k-A"), 3, "k-\xFF");
  std::string b64;
  {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < body.size(); i += 3) {
      // Three bytes form a 24-bit number that is cut into four 6-bit indexes. The casts matter: a
      // plain char holding FF may be negative and would set all the high bits. For example, the
      // bytes of "k-\xFF" are 6B 2D FF, giving the indexes 26, 50, 55 and 63, or "ay3/".
      unsigned n = (unsigned char)body[i] << 16 | (unsigned char)body[i + 1] << 8 | (unsigned char)body[i + 2];
      b64 += t[n >> 18 & 63];
      b64 += t[n >> 12 & 63];
      b64 += t[n >> 6 & 63];
      b64 += t[n & 63];
    }
    // One or two bytes may be left over. One byte gives two characters and "==", two bytes give
    // three characters and "=", so the length stays a multiple of four.
    if (i < body.size()) {
      unsigned n = (unsigned char)body[i] << 16 | (i + 1 < body.size() ? (unsigned char)body[i + 1] << 8 : 0);
      b64 += t[n >> 18 & 63];
      b64 += t[n >> 12 & 63];
      b64 += i + 1 < body.size() ? t[n >> 6 & 63] : '=';
      b64 += '=';
    }
  }
  proxy_.add_rule(json{{"match", {{"path", list_path()}, {"query", "list-type=2"}}},
                       {"action", {{"respond", {{"status", 200}, {"body_base64", b64}}}}}});
  Collector c;
  ASSERT_TRUE(objects_list(h_.state, folder(bucket_, ""), c.sink()));
  ASSERT_TRUE(c.wait_final(std::chrono::seconds(30)));
  auto msgs = c.parsed();
  // The page cannot be sent as JSON text, so Failed is the only message.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["event"], "Failed");
}

}  // namespace
}  // namespace qv::core::browse::testing

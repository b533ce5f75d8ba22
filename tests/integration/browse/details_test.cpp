// Bucket list, object details, versioning states and presigned links against moto.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/browse/details.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::browse::testing {
namespace {

using nlohmann::json;

// Creates a bucket outside the default region by sending the request by hand with a location
// constraint in its body. Answers only whether it succeeded; the caller asserts on that.
boost::asio::awaitable<bool> create_bucket_in(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                              std::string region) {
  aws::s3::OperationRequest op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = bucket;
  op.body = aws::s3::Body::from_memory(
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" + region +
      "</LocationConstraint></CreateBucketConfiguration>");
  std::optional<aws::Outcome<http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return r->has_value();
}

// Stores one version and answers its id. A failed put gives nullopt, while a put that succeeds
// without a version id, as in an unversioned bucket, gives an empty string, so callers must check
// for both.
boost::asio::awaitable<std::optional<std::string>> put_version(std::shared_ptr<aws::S3Client> c, std::string bucket,
                                                               std::string key, std::string body) {
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = key;
  in.body = aws::s3::Body::from_memory(body);
  in.content_type = "text/plain";
  std::optional<aws::Outcome<aws::s3::PutResult>> r;
  r = co_await c->put_object(in);
  if (!r->has_value()) co_return std::nullopt;
  co_return (*r)->version_id.value_or("");
}

TEST(Buckets, ListedWithTheirRegionsAndLearned) {
  BrowseHarness h(test::server("moto"));
  const auto east = test::unique_name("browse-east");
  const auto west = test::unique_name("browse-west");
  ASSERT_TRUE(h.run(create_bucket(h.client(), east)));
  ASSERT_TRUE(h.run(create_bucket_in(h.client(), west, "eu-west-1")));
  auto listed = h.run(buckets_list(h.state, kAccount));
  ASSERT_TRUE(listed.has_value()) << to_json_text(listed.error());
  auto j = json::parse(to_json_text(*listed));
  std::map<std::string, json> by_name;
  // Looked up by name because the server may hold buckets from other tests; neither the number nor
  // the position of entries is assumed.
  for (const auto& e : j) by_name[e["name"]] = e;
  ASSERT_TRUE(by_name.contains(east) && by_name.contains(west));
  EXPECT_EQ(by_name[east]["region"], "us-east-1");
  EXPECT_EQ(by_name[west]["region"], "eu-west-1");
  EXPECT_TRUE(by_name[west]["createdAt"].is_number_integer());
  // Listing the buckets also records their regions, so a later call for this bucket can start in
  // the right one.
  EXPECT_EQ(h.source->learned(west), "eu-west-1");
  // Checked on the raw text, since the parsed form sorts its members and would hide a changed
  // order.
  EXPECT_TRUE(to_json_text(*listed).starts_with(R"([{"name":")"));

  auto unknown = h.run(buckets_list(h.state, "nobody"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<errors::UnknownAccountContext>());
}

TEST(Buckets, RepeatedTokenKeepsTheAnswer) {
  test::FaultProxy proxy(test::server("moto"));
  const std::string page =
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o</ID></Owner><Buckets>"
      "<Bucket><Name>one</Name><BucketRegion>eu-north-1</BucketRegion></Bucket></Buckets>"
      "<ContinuationToken>T</ContinuationToken></ListAllMyBucketsResult>";
  // Every request for the bucket list gets this same page. The first answer hands out T, the
  // second request sends T and is handed T again, and there the list ends.
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"path", "^/$"}}},
                      {"action", {{"respond", {{"status", 200}, {"body", page}}}}}});
  BrowseHarness h(proxy.server());
  auto listed = h.run(buckets_list(h.state, kAccount));
  ASSERT_TRUE(listed.has_value()) << to_json_text(listed.error());
  // Both answers are kept without merging, so the bucket appears twice. The page carries no
  // creation date, which becomes null.
  EXPECT_EQ(
      to_json_text(*listed),
      R"([{"name":"one","region":"eu-north-1","createdAt":null},{"name":"one","region":"eu-north-1","createdAt":null}])");
}

// Nine buckets without a region: the first batch probes eight of them.
std::string regionless_buckets() {
  std::string page =
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o</ID></Owner><Buckets>";
  for (int i = 0; i < 9; ++i) page += fmt::format("<Bucket><Name>probe-{}</Name></Bucket>", i);
  return page + "</Buckets></ListAllMyBucketsResult>";
}

TEST(Buckets, NoRegionProbeOutlivesADroppedCall) {
  test::FaultProxy proxy(test::server("moto"));
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"path", "^/$"}}},
                      {"action", {{"respond", {{"status", 200}, {"body", regionless_buckets()}}}}}});
  // Region lookups are held at the proxy, so the probes stay in flight while the call is dropped.
  const int held =
      proxy.add_rule(json{{"match", {{"method", "GET"}, {"query", "location"}}}, {"action", {{"delay_headers", 60}}}});
  BrowseHarness h(proxy.server());
  // Taken before the call, so that tasks the harness runs itself do not enter the later
  // comparisons.
  const std::size_t idle = h.runtime.task_count();
  auto call = h.runtime.spawn(buckets_list(h.state, kAccount));
  // Counts the log entries that were matched by the holding rule, which gives the number of region
  // probes that reached the proxy.
  auto held_probes = [&] {
    int n = 0;
    for (const auto& entry : proxy.log()) n += entry["rule"] == held;
    return n;
  };
  // Aborting earlier could drop the call before its probes exist, and the test would then pass
  // without showing anything.
  ASSERT_TRUE(wait_for_requests(proxy, held, 8));
  EXPECT_EQ(h.runtime.task_count(), idle + 9);  // the call and its batch

  call.abort();
  // Dropped tasks may take a moment to unwind, so the count is polled for up to 500 times 20 ms,
  // ten seconds, before it is checked.
  for (int i = 0; i < 500 && h.runtime.task_count() > idle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.runtime.task_count(), idle);
  EXPECT_EQ(held_probes(), 8);  // the ninth never started
}

TEST(Buckets, ListsThatEndEarlyAreAnsweredWithAWarning) {
  // Installed before the calls, because the test reads the warnings from captured standard error.
  qv::testing::install_test_logger();
  auto page = [](const std::string& name, const std::string& next) {
    return fmt::format(
        "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Buckets><Bucket><Name>{}</Name>"
        "<BucketRegion>eu-north-1</BucketRegion></Bucket></Buckets><ContinuationToken>{}</ContinuationToken>"
        "</ListAllMyBucketsResult>",
        name, next);
  };
  auto respond = [](const std::string& body) { return json{{"respond", {{"status", 200}, {"body", body}}}}; };
  // T0 -> T1 -> ... -> T1000: every token new, so only the request cap ends the list.
  test::FaultProxy proxy(test::server("moto"));
  json chain = json::array();
  // Rule i answers token Ti with bucket b(i+1) and token T(i+1). The pattern is bounded on both
  // sides, so T1 does not match a request for T10.
  for (int i = 0; i < 1000; ++i)
    chain.push_back(json{{"match", {{"path", "^/$"}, {"query", fmt::format("(^|&)continuation-token=T{}(&|$)", i)}}},
                         {"action", respond(page(fmt::format("b{}", i + 1), fmt::format("T{}", i + 1)))}});
  // This rule matches the bucket list with or without a token, so it comes last and serves just
  // the first request, the one that has no token yet.
  chain.push_back(json{{"match", {{"method", "GET"}, {"path", "^/$"}}}, {"action", respond(page("b0", "T0"))}});
  proxy.add_rule(chain);
  BrowseHarness h(proxy.server());
  ::testing::internal::CaptureStderr();
  auto capped = h.run(buckets_list(h.state, kAccount));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capped.has_value()) << to_json_text(capped.error());
  // The first request gives b0, and the tokens T0 to T998 give b1 to b999: 1000 requests and 1000
  // buckets. What was gathered is answered as a success, and the early end shows only in the log.
  EXPECT_EQ(capped->size(), 1000u);
  EXPECT_NE(log.find("bucket list ended early: request limit reached"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("requests=1000"), std::string::npos);

  // The same token twice in a row ends the list at once.
  proxy.clear_rules();
  // Each answer hands out A, so the second request already sees its own token come back. Two pages
  // were read by then, which is the count the warning must carry.
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"path", "^/$"}}}, {"action", respond(page("a", "A"))}});
  ::testing::internal::CaptureStderr();
  auto repeated = h.run(buckets_list(h.state, kAccount));
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->size(), 2u);
  EXPECT_NE(log.find("bucket list ended early: the service repeated its page token"), std::string::npos) << log;
  EXPECT_NE(log.find("buckets=2"), std::string::npos) << log;
}

TEST(Buckets, ATokenCycleEndsAtTheFirstRepeatNotAtTheRequestLimit) {
  test::FaultProxy proxy(test::server("moto"));
  // Page A hands out token B, page B hands out token A again.
  auto page = [](const std::string& name, const std::string& next) {
    return "<ListAllMyBucketsResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>o</ID></Owner><Buckets>"
           "<Bucket><Name>" +
           name +
           "</Name><BucketRegion>eu-north-1</BucketRegion></Bucket></Buckets>"
           "<ContinuationToken>" +
           next + "</ContinuationToken></ListAllMyBucketsResult>";
  };
  // The rule for token B goes first, because the general one below would match that request as
  // well.
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"path", "^/$"}, {"query", "continuation-token=B"}}},
                      {"action", {{"respond", {{"status", 200}, {"body", page("two", "A")}}}}}});
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"path", "^/$"}}},
                      {"action", {{"respond", {{"status", 200}, {"body", page("one", "B")}}}}}});
  BrowseHarness h(proxy.server());
  auto listed = h.run(buckets_list(h.state, kAccount));
  ASSERT_TRUE(listed.has_value()) << to_json_text(listed.error());
  // First page (no token) -> B, page B -> A, page A -> B: B was sent before.
  EXPECT_EQ(listed->size(), 3u) << to_json_text(*listed);
}

TEST(ObjectDetails, OfAKeyAndOfAVersion) {
  BrowseHarness h(test::server("moto"));
  const auto bucket = test::unique_name("browse-head");
  ASSERT_TRUE(h.run(create_bucket(h.client(), bucket)));
  ASSERT_TRUE(h.run(enable_versioning(h.client(), bucket, "Enabled")));
  // The bodies differ in length, 5 and 7 bytes, so the size alone shows which version a later
  // answer describes.
  auto v1 = h.run(put_version(h.client(), bucket, "dir/file.txt", "first"));
  auto v2 = h.run(put_version(h.client(), bucket, "dir/file.txt", "second!"));
  ASSERT_TRUE(v1 && v2 && !v1->empty() && *v1 != *v2);

  auto current = h.run(objects_head(h.state, {kAccount, bucket, "dir/file.txt", std::nullopt}));
  ASSERT_TRUE(current.has_value()) << to_json_text(current.error());
  EXPECT_EQ(current->size, 7u);
  // Asked without a version id, the details still name the version they describe, here the newest.
  EXPECT_EQ(current->version_id, *v2);
  EXPECT_EQ(current->content_type, "text/plain");
  auto old = h.run(objects_head(h.state, {kAccount, bucket, "dir/file.txt", *v1}));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->size, 5u);
  EXPECT_EQ(old->version_id, *v1);
  auto j = json::parse(to_json_text(*old));
  std::vector<std::string> order;
  for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
  // nlohmann sorts keys; check the text's own order instead.
  const auto text = to_json_text(*old);
  EXPECT_LT(text.find("\"bucket\""), text.find("\"key\""));
  EXPECT_LT(text.find("\"versionId\""), text.find("\"contentType\""));
  EXPECT_LT(text.find("\"checksum\""), text.find("\"serverSideEncryption\""));
  EXPECT_EQ(h.source->learned(bucket), "us-east-1");

  auto missing = h.run(objects_head(h.state, {kAccount, bucket, "absent", std::nullopt}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<errors::NoSuchKey>()) << to_json_text(missing.error());
  // An empty version id is not taken to mean the current version. It is refused as invalid input,
  // so a caller who wants the current one has to leave the field unset.
  auto empty_version = h.run(objects_head(h.state, {kAccount, bucket, "k", std::string()}));
  ASSERT_FALSE(empty_version.has_value());
  EXPECT_EQ(empty_version.error().get_if<errors::InvalidInput>()->field, "versionId");
  auto empty_key = h.run(objects_head(h.state, {kAccount, bucket, "", std::nullopt}));
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().message(), "An object key is required.");
}

// Covers the four answers a bucket's versioning can have, and the one case that is an error
// instead of an answer.
TEST(Versioning, StatesIncludingUnknown) {
  test::FaultProxy proxy(test::server("moto"));
  BrowseHarness h(proxy.server());
  const auto plain = test::unique_name("browse-v0");
  const auto on = test::unique_name("browse-v1");
  const auto paused = test::unique_name("browse-v2");
  const auto denied = test::unique_name("browse-v3");
  for (const auto& b : {plain, on, paused, denied}) ASSERT_TRUE(h.run(create_bucket(h.client(), b)));
  ASSERT_TRUE(h.run(enable_versioning(h.client(), on, "Enabled")));
  ASSERT_TRUE(h.run(enable_versioning(h.client(), paused, "Enabled")));
  // Suspended is reached by way of Enabled, so this bucket differs from the plain one only in
  // having had versioning switched on before.
  ASSERT_TRUE(h.run(enable_versioning(h.client(), paused, "Suspended")));
  // The refusal is limited to the versioning query of this one bucket, so the other three get
  // moto's real answers through the same proxy.
  proxy.add_rule(json{{"match", {{"path", "^/" + denied + "/?$"}, {"query", "versioning"}}},
                      {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}}}});
  const std::vector<std::pair<std::string, BucketVersioning>> cases = {{plain, BucketVersioning::Unversioned},
                                                                       {on, BucketVersioning::Enabled},
                                                                       {paused, BucketVersioning::Suspended},
                                                                       {denied, BucketVersioning::Unknown}};
  for (const auto& [bucket, want] : cases) {
    auto got = h.run(buckets_get_versioning(h.state, kAccount, bucket));
    ASSERT_TRUE(got.has_value()) << bucket;
    // Compared by name, so that a mismatch prints the states as words.
    EXPECT_EQ(bucket_versioning_name(*got), bucket_versioning_name(want)) << bucket;
  }
  auto absent = h.run(buckets_get_versioning(h.state, kAccount, test::unique_name("browse-none")));
  ASSERT_FALSE(absent.has_value());
  // Being refused access still gives a successful answer, Unknown, but a bucket that does not
  // exist is reported as an error, so callers can tell the two apart.
  EXPECT_TRUE(absent.error().is<errors::NoSuchBucket>());
}

}  // namespace
}  // namespace qv::core::browse::testing

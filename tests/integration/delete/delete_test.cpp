// Planning and running deletes against moto and Ceph RGW, directly and through the fault proxy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "tests/integration/delete/fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"

namespace qv::core::deletion::testing {
namespace {

using browse::testing::create_bucket;
using browse::testing::enable_versioning;
using browse::testing::put_objects;
using nlohmann::json;

// Written into the request body unescaped, this would close its own element and open a second one
// naming "other". That key is among those that must survive the delete.
const std::string kInjection = "</Key></Object><Object><Key>other";

// Zero padding to five digits makes the byte order of the keys match their number order: "k" and 3
// give k00000, k00001, k00002. With n = 0 the list is empty.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("{}{:05}", prefix, i));
  return keys;
}

// Counts requests, not keys, so a retry of the same chunk adds one more.
std::size_t delete_requests(const json& log) {
  std::size_t n = 0;
  for (const auto& e : log)
    if (e["method"] == "POST" && e["query"].get<std::string>().find("delete") != std::string::npos) ++n;
  return n;
}

// The parameter is the server name, which is passed to `test::server`.
class DeleteOnServer : public ::testing::TestWithParam<std::string> {};

// The keys a listing hands back unchanged, and the keys an XML body could confuse, delete
// exactly themselves; everything beside them stays.
TEST_P(DeleteOnServer, DeletesExactlyThePlannedKeys) {
  test::FaultProxy proxy{test::server(GetParam())};
  DeleteHarness h(proxy.server());
  const std::string bucket = test::unique_name("qv-del");
  auto c = h.client();
  ASSERT_TRUE(h.run(create_bucket(c, bucket)));
  // These have near neighbours in `outside` that a wrong encoding would hit: "pct%41" decoded once
  // more is "pctA" and encoded twice is "pct%2541", and "sp ace " trimmed is "sp ace".
  const std::vector<std::string> selected = {kInjection, "amp&x", "pct%41", "sp ace ", "./dot/../seg"};
  // Keys with line end characters can only come in through the "dir/" prefix, since planning
  // refuses them when they are selected by name.
  std::vector<std::string> listed = {"dir/cr\r", "dir/plain", "dir/sub/deep"};
  // moto refuses to store a key holding CR LF; RGW stores it.
  if (GetParam() == "rgw") listed.push_back("dir/crlf\r\nx");
  std::vector<std::string> everything = selected;
  everything.insert(everything.end(), listed.begin(), listed.end());
  // A listing that normalised line ends would plan "dir/cr" or "dir/crlf\nx", which do not
  // exist, and leave the real objects behind.
  std::vector<std::string> outside = {"other", "dirx/keep", "dir",     "amp",      "pct%2541",
                                      "pctA",  "sp ace",    "dot/seg", "./dot/seg"};
  // `outside` stays a list of its own because it is also the exact content expected after the
  // delete.
  everything.insert(everything.end(), outside.begin(), outside.end());
  for (const auto& key : everything) ASSERT_TRUE(h.run(browse::testing::put_one(c, bucket, key))) << json(key).dump();

  auto plan = h.plan(bucket, current(selected, {"dir/"}));
  ASSERT_TRUE(plan.has_value()) << to_json_text(plan.error());
  // On moto this is 5 + 3 = 8, on RGW 5 + 4 = 9.
  EXPECT_EQ(plan->object_count, selected.size() + listed.size());
  EXPECT_EQ(plan->total_bytes, listed.size());  // listed objects have 1 byte, selected keys are not looked up
  // With a single prefix the phrase is the folder name without its slash.
  EXPECT_EQ(plan->confirmation_phrase, "dir");
  EXPECT_EQ(plan->prefixes, std::vector<std::string>{"dir/"});
  EXPECT_EQ(plan->versioning, BucketVersioning::Unversioned);
  EXPECT_FALSE(plan->recoverable);
  // The nine keys at most are fewer than the 20 samples a large plan shows, so each listed key can
  // be expected here.
  const std::set<std::string> samples(plan->sample_keys.begin(), plan->sample_keys.end());
  for (const auto& k : listed) EXPECT_TRUE(samples.contains(k)) << "listed key changed: " << json(k).dump();

  const auto messages = h.execute(*plan, "dir");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["event"], "Done") << messages.back().dump();
  EXPECT_EQ(messages.back()["deleted"], selected.size() + listed.size());
  EXPECT_EQ(messages.back()["failures"], json::array());

  // Both lists are sorted because the comparison is by position. Equality catches a key deleted by
  // mistake as well as one left behind.
  std::vector<std::string> left = all_keys(h, bucket);
  std::sort(left.begin(), left.end());
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(left, outside);

  // Every delete request carried the integrity and type headers services insist on.
  const json log = proxy.log();
  ASSERT_EQ(delete_requests(log), 1u);
  // The log also holds the requests that made the bucket and its objects, so the loop looks at
  // POST alone.
  for (const auto& e : log) {
    if (e["method"] != "POST") continue;
    EXPECT_TRUE(e["headers"].contains("content-md5")) << e.dump();
    EXPECT_EQ(e["headers"].value("content-type", ""), "application/xml");
  }
}

// The name function puts the server name at the end of the test name, so a failure shows at once
// which server it came from.
INSTANTIATE_TEST_SUITE_P(Servers, DeleteOnServer, ::testing::Values("moto", "rgw"),
                         [](const auto& info) { return info.param; });

// GoogleTest builds a new fixture object for every test, so each test works in a bucket with a
// fresh name.
class DeleteOnMoto : public ::testing::Test {
 protected:
  const test::ServerInfo& moto = test::server("moto");
  std::string bucket = test::unique_name("qv-del");
  // Returns void because the ASSERT macros can only be used in functions that return nothing.
  void make_bucket(DeleteHarness& h) { ASSERT_TRUE(h.run(create_bucket(h.client(), bucket))); }
};

TEST_F(DeleteOnMoto, LargePlansNeedThePhraseAndGoOutInThousands) {
  test::FaultProxy proxy{moto};
  DeleteHarness h(proxy.server());
  make_bucket(h);
  ASSERT_TRUE(h.run(put_objects(h.client(), bucket, numbered("bulk/", 2500), 16)));

  // 100 keys need no phrase, 101 need the count phrase.
  auto small = h.plan(bucket, current(numbered("k", 100)));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->confirmation_phrase, std::nullopt);
  auto counted = h.plan(bucket, current(numbered("k", 101)));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->confirmation_phrase, "delete 101 objects");

  // The same prefix given twice counts its objects once: 2500, not 5000.
  auto plan = h.plan(bucket, current({}, {"bulk/", "bulk/"}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->object_count, 2500u);
  EXPECT_EQ(plan->sample_keys.size(), 20u);
  EXPECT_EQ(plan->sample_keys.front(), "bulk/00000");
  // The folder name is used here even though the count is far above 100; the count phrase is for
  // plans without a prefix, as above.
  EXPECT_EQ(plan->confirmation_phrase, "bulk");

  // A near miss is refused and leaves the plan; the exact phrase starts the delete.
  DeleteMessages unused;
  // No phrase, a different case and a trailing space: the comparison is exact, with no trimming or
  // case folding.
  for (std::optional<std::string> typed :
       {std::optional<std::string>{}, std::optional<std::string>{"Bulk"}, std::optional<std::string>{"bulk "}}) {
    auto refused = h.service.execute_delete({plan->delete_plan_id, typed}, unused.sink());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().get_if<errors::InvalidInput>()->field, "confirmation");
    EXPECT_EQ(refused.error().message(), "Type \"bulk\" to confirm this delete.");
  }
  // Drops the uploads and the listing from the log, so that the count below covers the run alone.
  proxy.clear_log();
  const auto messages = h.execute(*plan, "bulk");
  ASSERT_EQ(messages.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    EXPECT_EQ(messages[i]["total"], 2500);
    EXPECT_EQ(messages[i]["failed"], 0);
    // `deleted` is a running total, not the size of the chunk: 1000, 2000, then 2500 where the cap
    // applies.
    EXPECT_EQ(messages[i]["deleted"], std::min<std::size_t>(2500, (i + 1) * 1000));
  }
  EXPECT_EQ(messages[3]["event"], "Done");
  EXPECT_EQ(messages[3]["deleted"], 2500);
  EXPECT_EQ(delete_requests(proxy.log()), 3u);
  EXPECT_TRUE(all_keys(h, bucket).empty());
  // Taken once.
  auto again = h.service.execute_delete({plan->delete_plan_id, "bulk"}, unused.sink());
  // The phrase is right this time, so the field names the plan id and not the confirmation: the
  // plan is gone.
  EXPECT_EQ(again.error().get_if<errors::InvalidInput>()->field, "deletePlanId");
}

TEST_F(DeleteOnMoto, ChosenVersionsAreDeletedForGood) {
  DeleteHarness h(moto);
  make_bucket(h);
  auto c = h.client();
  ASSERT_TRUE(h.run(enable_versioning(c, bucket, "Enabled")));
  std::vector<std::string> ids;
  // Every put of the same key adds a version, so `ids` runs from oldest to newest. The delete
  // after it names no version and therefore adds a marker with an id of its own.
  for (int i = 0; i < 3; ++i) ids.push_back(*h.run(browse::testing::put_one(c, bucket, "v.txt", "body")));
  const std::string marker = *h.run(browse::testing::delete_one(c, bucket, "v.txt"));

  // Deleting the current object of a versioned bucket only adds a marker, hence recoverable. This
  // plan is looked at but never executed.
  auto recoverable = h.plan(bucket, current({"v.txt"}));
  ASSERT_TRUE(recoverable.has_value());
  EXPECT_EQ(recoverable->versioning, BucketVersioning::Enabled);
  EXPECT_TRUE(recoverable->recoverable);

  // `ids[0]` appears twice and counts once, which leaves two targets: the oldest version and the
  // marker.
  auto plan = h.plan(bucket, VersionsSelection{{{"v.txt", ids[0]}, {"v.txt", marker}, {"v.txt", ids[0]}}});
  ASSERT_TRUE(plan.has_value()) << to_json_text(plan.error());
  EXPECT_EQ(plan->mode, DeleteMode::Versions);
  EXPECT_EQ(plan->object_count, 2u);
  // The oldest version has a body of 4 bytes, so the 0 shows that sizes of chosen versions are not
  // looked up.
  EXPECT_EQ(plan->total_bytes, 0u);
  EXPECT_TRUE(plan->prefixes.empty());
  EXPECT_FALSE(plan->recoverable);
  // Deleting versions needs a phrase even for two targets, far below the 100 that current objects
  // may reach without one.
  EXPECT_EQ(plan->confirmation_phrase, "permanently delete");
  const auto messages = h.execute(*plan, "permanently delete");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["event"], "Done") << messages.back().dump();
  EXPECT_EQ(messages.back()["deleted"], 2);

  auto listing = h.run(h.service.list_versions({kAccount, bucket, "v.txt"}));
  ASSERT_TRUE(listing.has_value());
  std::set<std::string> left;
  for (const auto& v : listing->versions) left.insert(v.version_id);
  EXPECT_EQ(left, (std::set<std::string>{ids[1], ids[2]}));
  // With the marker gone the newest version is current again.
  EXPECT_EQ(listing->versions.front().version_id, ids[2]);
  EXPECT_TRUE(listing->versions.front().is_latest);
}

// Per-key errors of a quiet answer: matched to their targets, given their reasons, the
// transient ones tried once more.
TEST_F(DeleteOnMoto, PerKeyErrorsBecomeFailuresWithReasons) {
  test::FaultProxy proxy{moto};
  DeleteHarness h(proxy.server());
  make_bucket(h);
  ASSERT_TRUE(h.run(put_objects(h.client(), bucket, {"a", "b", "c", "d", "e"}, 5)));
  // The entries cover the ways an error is read: the same AccessDenied code gets another reason
  // when the message speaks of MFA, SLOWDOWN is recognised in capitals, an empty message is
  // replaced by a standard text, and surrounding spaces are trimmed. "zzz" matches no planned key.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>"
      "<Error><Key>a</Key><Code>AccessDenied</Code><Message>Mfa Authentication must be used</Message></Error>"
      "<Error><Key>b</Key><Code>InternalError</Code><Message>try again</Message></Error>"
      "<Error><Key>c</Key><Code>NoSuchKey</Code><Message>gone</Message></Error>"
      "<Error><Key>zzz</Key><Code>SLOWDOWN</Code><Message></Message></Error>"
      "<Error><Key>e</Key><Code>AccessDenied</Code><Message>  Access Denied  </Message></Error>"
      "</DeleteResult>";
  // The proxy answers the first delete request itself, so moto deletes nothing then. With the rule
  // used up, the retry reaches moto and really removes "b".
  proxy.add_rule(json{{"match", {{"method", "POST"}, {"query", "delete"}}},
                      {"times", 1},
                      {"action", {{"respond", {{"status", 200}, {"body", body}}}}}}
                     .dump());
  auto plan = h.plan(bucket, current({"a", "b", "c", "d", "e"}));
  ASSERT_TRUE(plan.has_value());
  // The capture is shared with other tests in the process; clearing it keeps the log counts below
  // to this run.
  qv::testing::log_capture().clear();
  const auto messages = h.execute(*plan, std::nullopt);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["event"], "Progress");
  // Progress is sent after the retry pass: "b" is no longer among the failures, which are "a",
  // "zzz" and "e".
  EXPECT_EQ(messages[0]["failed"], 3);
  const json& done = messages[1];
  EXPECT_EQ(done["event"], "Done");
  // Five targets less three failures leave 2; the unmatched "zzz" counts as a failure too.
  EXPECT_EQ(done["deleted"], 2);  // b on its second try, c already gone
  // The failures keep the order of the service's answer.
  EXPECT_EQ(done["failures"], json::parse(R"([
    {"key":"a","versionId":null,"reason":"MfaDeleteRequired","message":"Mfa Authentication must be used"},
    {"key":"zzz","versionId":null,"reason":"Throttled","message":"The service is throttling requests. Try this object again later."},
    {"key":"e","versionId":null,"reason":"AccessDenied","message":"Access Denied"}])"));
  EXPECT_EQ(delete_requests(proxy.log()), 2u);  // the retry pass carried b alone
  const auto left = all_keys(h, bucket);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_EQ(qv::testing::log_capture().count("retrying per-key delete failures once"), 1u);
  EXPECT_EQ(qv::testing::log_capture().count("in_batch=false"), 1u);
}

// The retry pass of a chunk: its own failure keeps the first answer's errors, and a second
// transient error becomes a failure without a third try.
TEST_F(DeleteOnMoto, ARetryPassIsTriedOnceOnly) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>"
      "<Error><Key>b</Key><Code>InternalError</Code><Message>try again</Message></Error></DeleteResult>";
  const json fake = {{"respond", {{"status", 200}, {"body", body}}}};
  const json refused = {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}};
  struct Case {
    const char* label;
    std::vector<json> rules;
  };
  // In the first case the made-up answer serves request one and the 403 serves the retry. In the
  // second case the made-up answer serves both, and a third request would go through to moto and
  // delete "b".
  const std::vector<Case> cases = {
      // Each rule counts only the requests that reach it: the second sees the retry first.
      {"the retry request fails", {{{"nth", 1}, {"action", fake}}, {{"nth", 1}, {"action", refused}}}},
      {"the retry request errs again", {{{"times", 2}, {"action", fake}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new proxy for each case starts with an empty log and no rules left over. The bucket name
    // stays the same, so later cases ask for a bucket that already exists.
    test::FaultProxy proxy{moto};
    DeleteHarness h(proxy.server());
    make_bucket(h);
    // Taken by value, because the cases are const and the match is added here.
    for (json rule : c.rules) {
      rule["match"] = {{"method", "POST"}, {"query", "delete"}};
      proxy.add_rule(rule.dump());
    }
    auto plan = h.plan(bucket, current({"a", "b", "c"}));
    ASSERT_TRUE(plan.has_value());
    const auto messages = h.execute(*plan, std::nullopt);
    ASSERT_FALSE(messages.empty());
    const json& done = messages.back();
    // Even when the retry is refused with 403 the run ends in Done, and the failure keeps the
    // first answer's "try again" and not the 403's "no".
    EXPECT_EQ(done["event"], "Done") << done.dump();
    EXPECT_EQ(done["deleted"], 2);
    EXPECT_EQ(done["failures"],
              json::parse(R"([{"key":"b","versionId":null,"reason":"Other","message":"try again"}])"));
    EXPECT_EQ(delete_requests(proxy.log()), 2u);
  }
}

// A whole request that fails: retried when transient, the run stopped otherwise, keeping what
// earlier chunks did. Selected keys need not exist, so no objects are made.
TEST_F(DeleteOnMoto, AFailedRequestStopsTheRunWithItsCounts) {
  // 2001 keys make chunks of 1000, 1000 and 1. Each rule lets the first chunk pass and acts on the
  // second. `kind` is null where the run ends without an error.
  struct Case {
    const char* label;
    json rule;
    const char* event;
    int deleted;
    const char* kind;
    std::size_t requests;
  };
  const json slow_down = {{"status", 503}, {"code", "SlowDown"}, {"message", "Reduce your rate"}};
  // The request counts follow from four tries at most per chunk. Refused: 1 + 1 = 2, as a 403 is
  // not retried. Throttled three times: 1 + 3 + 1 for the second chunk, and 1 for the third, 6 in
  // all. Throttled four times: 1 + 4 = 5, and the third chunk is never sent.
  const std::vector<Case> cases = {
      {"refused",
       {{"nth", 2}, {"action", {{"respond", {{"status", 403}, {"code", "AccessDenied"}, {"message", "no"}}}}}},
       "Failed",
       1000,
       "AccessDenied",
       2},
      {"throttled then passes",
       {{"skip", 1}, {"times", 3}, {"action", {{"respond", slow_down}}}},
       "Done",
       2001,
       nullptr,
       6},
      {"throttled four times",
       {{"skip", 1}, {"times", 4}, {"action", {{"respond", slow_down}}}},
       "Failed",
       1000,
       "Throttled",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FaultProxy proxy{moto};
    DeleteHarness h(proxy.server());
    make_bucket(h);
    json rule = c.rule;
    rule["match"] = {{"method", "POST"}, {"query", "delete"}};
    proxy.add_rule(rule.dump());
    auto plan = h.plan(bucket, current(numbered("missing/", 2001)));
    ASSERT_TRUE(plan.has_value());
    const auto messages = h.execute(*plan, "delete 2001 objects");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["event"], "Progress");
    EXPECT_EQ(messages[0]["deleted"], 1000);
    const json& last = messages.back();
    EXPECT_EQ(last["event"], c.event) << last.dump();
    EXPECT_EQ(last["deleted"], c.deleted);
    // The keys of a request that failed as a whole are not listed one by one; the error of the
    // final message stands for them.
    EXPECT_EQ(last["failures"], json::array());
    if (c.kind) {
      EXPECT_EQ(last["error"]["kind"], c.kind);
    }
    EXPECT_EQ(delete_requests(proxy.log()), c.requests);
    // A run that has ended, well or badly, must no longer be held as running.
    EXPECT_FALSE(h.service.running()->holds(messages[0]["deleteId"].get<std::string>()));
  }
}

TEST_F(DeleteOnMoto, CancelStopsBeforeTheNextChunk) {
  test::FaultProxy proxy{moto};
  DeleteHarness h(proxy.server());
  make_bucket(h);
  // Holding the second request for 3 seconds opens the window in which the cancel below has to
  // land. 3001 keys need four requests, so two are still unsent at that point.
  proxy.add_rule(R"({"match": {"method": "POST", "query": "delete"}, "nth": 2, "action": {"delay_request": 3}})");
  auto plan = h.plan(bucket, current(numbered("missing/", 3001)));
  ASSERT_TRUE(plan.has_value());
  DeleteMessages messages;
  auto id = h.service.execute_delete({plan->delete_plan_id, "delete 3001 objects"}, messages.sink());
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(messages.wait_count(1));
  // The second request has reached the proxy, which holds it.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       delete_requests(proxy.log()) < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(delete_requests(proxy.log()), 2u);
  qv::testing::log_capture().clear();
  h.service.cancel_delete(*id);  // while the second request is on its way
  // Cancelling again and cancelling an unknown id must both do nothing, which the single log entry
  // checked at the end confirms.
  h.service.cancel_delete(*id);
  h.service.cancel_delete("del-0-999");
  ASSERT_TRUE(messages.wait_final());
  const auto all = messages.all();
  // Progress at 1000, Progress at 2000, then Failed.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["deleted"], 2000);  // the request under way finishes
  EXPECT_EQ(all[2]["event"], "Failed");
  EXPECT_EQ(all[2]["deleted"], 2000);
  EXPECT_EQ(all[2]["error"], json::parse(R"({"kind":"Cancelled","message":"The transfer was cancelled."})"));
  // The third and fourth chunks were never sent.
  EXPECT_EQ(delete_requests(proxy.log()), 2u);
  EXPECT_EQ(qv::testing::log_capture().count("cancelled a delete"), 1u);
}

TEST_F(DeleteOnMoto, ExecutionTakesEachPlanOnceAndCountsItsDeletes) {
  // The test moves this clock by hand. It is atomic because the service may read it from other
  // threads, and the lambda shares ownership so that it lives as long as the options do.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
  DeleteServiceOptions options = DeleteHarness::fast();
  options.clock = [now] { return now->load(); };
  DeleteHarness h(moto, options);
  make_bucket(h);
  auto first = h.plan(bucket, current({"nothing-here"}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->expires_at, 1'800'000'000'000 + 600'000);
  EXPECT_EQ(first->object_count, 1u);
  EXPECT_EQ(first->total_bytes, 0u);
  // Repeated keys are dropped and the rest sorted: b, a, b becomes a, b.
  auto second = h.plan(bucket, current({"b", "a", "b"}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sample_keys, (std::vector<std::string>{"a", "b"}));
  auto expiring = h.plan(bucket, current({"x"}));
  ASSERT_TRUE(expiring.has_value());
  // Both plans were made at the same clock value, so the time alone cannot be what tells their ids
  // apart.
  EXPECT_NE(first->delete_plan_id, second->delete_plan_id);

  DeleteMessages m1, m2, unused;
  // A plan of one key asks for no phrase, so whatever was typed is ignored.
  auto id0 = h.service.execute_delete({first->delete_plan_id, "ignored"}, m1.sink());
  // The plan is taken when the run starts, not when it ends, so a second call is refused even
  // while the first is still running.
  auto refused = h.service.execute_delete({first->delete_plan_id, std::nullopt}, unused.sink());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get_if<errors::InvalidInput>()->field, "deletePlanId");
  auto id1 = h.service.execute_delete({second->delete_plan_id, std::nullopt}, m2.sink());
  EXPECT_EQ(id0.value_or(""), "del-1800000000000-0");
  // The id is made of the clock value and a counter. The refused call in between used up no
  // number, otherwise this would end in 2.
  EXPECT_EQ(id1.value_or(""), "del-1800000000000-1");
  ASSERT_TRUE(m1.wait_final() && m2.wait_final());
  EXPECT_EQ(m1.all().back()["deleted"], 1);  // a key that never existed is deleted all the same

  now->fetch_add(600'000);  // the expiry itself is too late
  auto late = h.service.execute_delete({expiring->delete_plan_id, std::nullopt}, unused.sink());
  EXPECT_EQ(late.error().get_if<errors::InvalidInput>()->field, "deletePlanId");
  // The late attempt also removes the expired plan from the store.
  EXPECT_FALSE(h.service.plans()->holds(expiring->delete_plan_id));
}

TEST_F(DeleteOnMoto, APageThatIsNotReceivedStopsTheRun) {
  DeleteHarness h(moto);
  make_bucket(h);
  auto plan = h.plan(bucket, current(numbered("missing/", 2500)));
  ASSERT_TRUE(plan.has_value());
  DeleteMessages messages(0);  // the page takes nothing
  auto id = h.service.execute_delete({plan->delete_plan_id, "delete 2500 objects"}, messages.sink());
  ASSERT_TRUE(id.has_value());
  // No final message can arrive at this page, so the end of the run is read from the list of
  // running deletes.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       h.service.running()->holds(*id) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(h.service.running()->holds(*id));
  // 2500 keys would give three Progress messages and a final one; a single attempt shows that the
  // run stopped after the first was not taken.
  EXPECT_EQ(messages.attempts(), 1u);  // one Progress offered, nothing after it
}

TEST_F(DeleteOnMoto, PlanningRefusesBadSelections) {
  DeleteHarness h(moto);
  make_bucket(h);
  struct Case {
    DeleteSelection selection;
    const char* field;
    const char* message;
  };
  // Starts empty and is filled with 100001 copies of the same key. Its refusal shows that the
  // limit is checked before repeats are dropped; the 1001 equal versions below show the same for
  // versions.
  std::vector<std::string> too_many = numbered("k", 0);
  too_many.resize(100001, "k");
  // Field and message are both compared in full. A bad character in a prefix is reported under
  // "key", while a missing slash is reported under "prefixes".
  const std::vector<Case> cases = {
      {current({""}), "key", "An object key is required."},
      {current({"a\nb"}), "key", "Must not contain NUL, carriage return or line feed characters."},
      {current({}), "selection", "Nothing was selected to delete."},
      {current({"k"}, {""}), "prefixes",
       "Deleting a whole bucket is not supported. Select the folders or objects to delete."},
      {current({}, {"dir"}), "prefixes", "A folder prefix must end with '/'."},
      {current({}, {"d\r/"}), "key", "Must not contain NUL, carriage return or line feed characters."},
      {current(too_many), "selection",
       "A single delete can cover at most 100000 objects. Narrow the selection and try again."},
      {VersionsSelection{}, "selection", "Nothing was selected to delete."},
      {VersionsSelection{std::vector<ObjectVersionRef>(1001, {"k", "v"})}, "selection",
       "At most 1000 versions can be deleted at once. Select fewer versions."},
      {VersionsSelection{{{"k", ""}}}, "versionId",
       "A version id must not be empty; use null for the current version."},
  };
  for (const auto& c : cases) {
    auto r = h.plan(bucket, c.selection);
    ASSERT_FALSE(r.has_value()) << c.message;
    const auto* invalid = r.error().get_if<errors::InvalidInput>();
    ASSERT_NE(invalid, nullptr) << to_json_text(r.error());
    EXPECT_EQ(invalid->field, c.field);
    EXPECT_EQ(invalid->message, c.message);
  }
  auto bad_bucket = h.plan("Bad..Name", current({"k"}));
  EXPECT_EQ(bad_bucket.error().get_if<errors::InvalidInput>()->field, "bucket");
  // The name is valid but no such bucket exists. There is no prefix to list, and planning must
  // still notice it.
  auto missing = h.plan(test::unique_name("qv-nobucket"), current({"k"}));
  EXPECT_EQ(missing.error().kind(), ErrorKind::NoSuchBucket);
}

TEST_F(DeleteOnMoto, ListingFaultsEndThePlanning) {
  test::FaultProxy proxy{moto};
  DeleteHarness h(proxy.server());
  make_bucket(h);
  // A page that claims to be truncated and hands out the token "t1". The rule has no limit, so
  // asking with "t1" yields "t1" again, and following it without a check would never end.
  const std::string looping =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket +
      "</Name><Prefix>d/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>"
      "<Contents><Key>d/1</Key><Size>3</Size></Contents><NextContinuationToken>t1</NextContinuationToken>"
      "</ListBucketResult>";
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"query", "list-type=2"}}},
                      {"action", {{"respond", {{"status", 200}, {"body", looping}}}}}}
                     .dump());
  proxy.clear_log();
  auto r = h.plan(bucket, current({}, {"d/"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), internal_error("The service repeated a listing page token."));
  // The first "t1" is normal and is followed; its return on the second page ends the planning
  // before a third listing request.
  EXPECT_EQ(proxy.log().size(), 3u);  // versioning, then two pages
}

// The versioning read that learns the bucket's region moves the whole plan there.
TEST_F(DeleteOnMoto, APlanGoesWhereTheVersioningReadFoundTheBucket) {
  test::FaultProxy proxy{moto};
  DeleteHarness h(proxy.server());
  make_bucket(h);
  ASSERT_TRUE(h.run(put_objects(h.client(), bucket, {"d/1"}, 1)));
  // Only the first versioning read is redirected, with the new region in a header. The repeated
  // read passes through to moto.
  proxy.add_rule(json{{"match", {{"method", "GET"}, {"query", "versioning"}}},
                      {"nth", 1},
                      {"action",
                       {{"respond",
                         {{"status", 301},
                          {"code", "PermanentRedirect"},
                          {"message", "elsewhere"},
                          {"headers", {{"x-amz-bucket-region", "eu-west-2"}}}}}}}}
                     .dump());
  // Cleared so that the positions in the log are fixed: the redirected read, its repeat, then the
  // listing at index 2.
  proxy.clear_log();
  auto plan = h.plan(bucket, current({}, {"d/"}));
  ASSERT_TRUE(plan.has_value()) << to_json_text(plan.error());
  EXPECT_EQ(plan->object_count, 1u);
  const json log = proxy.log();
  ASSERT_EQ(log.size(), 3u);
  // The signature's credential scope names the region it was made for, so the header shows which
  // region's client sent the listing.
  EXPECT_NE(log[2]["headers"]["authorization"].get<std::string>().find("/eu-west-2/s3/"), std::string::npos)
      << "the listing went out with the old region's client";
  // Taking the plan straight from the store shows the region kept with it for the run. This uses
  // the plan up, and nothing is deleted.
  auto stored = h.service.plans()->take_delete_plan(plan->delete_plan_id, "d");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->region, "eu-west-2");
}

}  // namespace
}  // namespace qv::core::deletion::testing

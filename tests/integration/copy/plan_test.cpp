// Copy planning as the page calls it: the real backend (account entries with their own S3
// clients) driven through the dispatcher against moto and RGW, with a fault proxy in front of
// the same server as a second address (another endpoint) and as a maker of faults.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "core/app/app.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/commands/dispatcher.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/accounts/support.hpp"
#include "tests/unit/shell/commands/fake_ipc.hpp"

namespace qv::core::copy {
namespace {

using namespace qv::core::accounts::testing;
using nlohmann::json;
using qv::testing::Answer;
namespace bt = qv::core::browse::testing;

// Sends copy requests through the dispatcher to a real core and checks the plan or the error that
// comes back, as well as the plan kept in the core's store. The fixture seeds buckets with a
// harness that goes straight to the server, then plans through four account entries: two with the
// server's own address and two with the proxy's. The proxy's log shows which requests planning
// sent, and its rules fake answers the server would not give. The whole suite runs once for each
// server named at the end. This constant is the first reading of the plan store's clock, in
// milliseconds.
constexpr std::int64_t kClockStart = 1'800'000'000'000;

// The order of the members matters: the proxy and the seed harness need the server, and the
// dispatcher needs the runtime and the slot, so each is declared after what it uses. Destruction
// runs the other way, which releases the core member before the runtime.
class CopyPlanning : public ::testing::TestWithParam<std::string> {
 protected:
  const test::ServerInfo& server = test::server(GetParam());
  const test::ServerInfo& moto = test::server("moto");
  test::FaultProxy proxy{server};  // the same server at another address
  TempDir dir;
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
  rt::Runtime runtime{{.workers = 2, .blocking_threads = 4}};
  std::shared_ptr<shell::CoreSlot> slot = std::make_shared<shell::CoreSlot>();
  shell::Dispatcher dispatcher{runtime, slot, nullptr};
  bt::BrowseHarness seed{server};
  std::shared_ptr<Core> core;
  // Every reading of the plan store's clock is one second after the one before.
  std::shared_ptr<std::atomic<std::int64_t>> clock_reads = std::make_shared<std::atomic<std::int64_t>>(0);
  qv::testing::IpcCaller ipc;
  std::string last_plan_text;  // the JSON of the last plan answered, as sent
  // Two entries of one server, and two of the proxy in front of it.
  std::string a, b, far, far2;

  void SetUp() override {
    CoreOptions options;
    options.version = "1.0.0";
    options.account_options.data_dir = dir.path / "data";
    // The account check asks STS who the keys belong to; RGW has no GetCallerIdentity.
    auto env = env_of({{"HOME", dir.path.string()},
                       {"AWS_CONFIG_FILE", (dir.path / "aws-config").string()},
                       {"AWS_ENDPOINT_URL_STS", moto.sts_endpoint}});
    // The callback below takes the environment and the secret store by value. Copying the shared
    // pointer into a local lets it do so without capturing the fixture.
    auto s = store;
    app::AppOptions app;
    // Keeps the directory and region the core passes in, and swaps in the test's environment and
    // its scripted secret store, so the accounts are built from test data.
    app.account_config = [env, s](const accounts::AccountOptions& o) {
      accounts::AccountManagerConfig c;
      c.data_dir = o.data_dir;
      c.default_region = o.default_region;
      c.env = env;
      c.secret_store = s;
      c.blocking = accounts::runtime_blocking_pool();
      return c;
    };
    core = app::new_app_core(std::move(options), runtime, std::move(app));
    auto reads = clock_reads;
    // fetch_add returns the value before the addition, so the first reading is exactly kClockStart
    // and the next is 1000 ms later. This lets a test tell from an expiry time which reading it
    // was counted from. The lambda shares the counter and does not refer to the fixture.
    core->copy_plans = std::make_shared<CopyPlanStore>([reads] { return kClockStart + 1000 * reads->fetch_add(1); });
    ASSERT_TRUE(runtime.block_on(build_core(core)));
    // The commands reach the core through this slot, so it must be filled before the first
    // add_account call, and the core must be fully built before that.
    slot->set(core);
    // Two entries for each address let the tests tell a second account entry apart from a second
    // endpoint: a and b differ only as entries, while a and far also differ in address.
    a = add_account(server.endpoint);
    b = add_account(server.endpoint);
    far = add_account(proxy.endpoint());
    far2 = add_account(proxy.endpoint());
  }

  // Drops the slot's share of the core before the members are destroyed.
  void TearDown() override { slot->set(nullptr); }

  // Puts the request into the argument object that the command expects. The text is pasted in as
  // it is, so request_json must already be valid JSON. The wait is limited to 120 seconds.
  Answer call(std::string command, std::string request_json) {
    return ipc.invoke(dispatcher, std::move(command), "{\"request\":" + request_json + "}", std::chrono::seconds(120));
  }

  // Adds an account and then connects it, since the tests need entries that are ready for use.
  // Path-style addressing puts the bucket in the URL path, where the proxy's rules and log look
  // for it. The checks are EXPECT ones because ASSERT cannot be used in a function that returns a
  // value.
  std::string add_account(const std::string& endpoint) {
    Answer added =
        call("accounts_add",
             json{{"source", "AccessKey"},
                  {"displayName", "copy"},
                  {"region", server.region},
                  {"credentials", {{"accessKeyId", server.access_key}, {"secretAccessKey", server.secret_key}}},
                  {"endpoint", {{"url", endpoint}, {"forcePathStyle", true}}}}
                 .dump());
    EXPECT_EQ(added.type, Answer::Type::Resolved) << added.text;
    const std::string id = json::parse(added.text).value("accountContextId", "");
    Answer connected = call("accounts_connect", json{{"accountContextId", id}}.dump());
    EXPECT_EQ(connected.type, Answer::Type::Resolved) << connected.text;
    return id;
  }

  // Builds the request in the form the command reads. The operation is a plain string, not the
  // enum, so that a test can also send a word the command does not know.
  static json request(std::string operation, std::string src_account, std::string src_bucket, std::string base,
                      std::vector<std::string> keys, std::vector<std::string> prefixes, std::string dst_account,
                      std::string dst_bucket, std::string key_prefix) {
    return json{
        {"operation", operation},
        {"source",
         {{"accountContextId", src_account},
          {"bucket", src_bucket},
          {"basePrefix", base},
          {"keys", keys},
          {"prefixes", prefixes}}},
        {"destination", {{"accountContextId", dst_account}, {"bucket", dst_bucket}, {"keyPrefix", key_prefix}}}};
  }

  // The plan's JSON; fails the test when planning did not answer one.
  json plan(const json& req) {
    Answer answer = call("transfers_plan_copy", req.dump());
    EXPECT_EQ(answer.type, Answer::Type::Resolved) << req.dump() << " -> " << answer.text;
    // A refusal may be plain text that would not parse, so an empty object is returned in its
    // place. The test is already marked as failed by then.
    if (answer.type != Answer::Type::Resolved) return json::object();
    // Plans are sent as compact JSON without a single space. The check covers the values too, so
    // bucket names and keys used with this helper must not contain spaces.
    EXPECT_EQ(answer.text.find(' '), std::string::npos);
    last_plan_text = answer.text;
    return json::parse(answer.text);
  }

  // The CoreError of a refused plan.
  json refusal(const json& req) {
    Answer answer = call("transfers_plan_copy", req.dump());
    EXPECT_EQ(answer.type, Answer::Type::RejectedJson) << req.dump() << " -> " << answer.text;
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON, so the
    // caller's comparison fails instead of the test being ended by an exception.
    return json::parse(answer.text, nullptr, false);
  }

  // Creates the bucket and its objects straight on the server, so none of this appears in the
  // proxy's log.
  std::string bucket_with(const std::string& name, std::vector<std::pair<std::string, std::string>> objects) {
    const std::string bucket = test::unique_name(name);
    EXPECT_TRUE(seed.run(bt::create_bucket(seed.client(), bucket)));
    for (const auto& [key, body] : objects) EXPECT_TRUE(seed.run(bt::put_one(seed.client(), bucket, key, body)));
    return bucket;
  }

  // Reads one listing page, enough for the few objects these tests store. Tests call it before and
  // after planning to show that nothing was written, and it goes past the proxy and its faked
  // answers.
  std::vector<std::string> keys_of(const std::string& bucket) {
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto listing = seed.run(seed.client()->list_objects_v2(in));
    EXPECT_TRUE(listing.has_value());
    std::vector<std::string> keys;
    if (listing)
      for (const auto& o : listing->contents) keys.push_back(o.key);
    return keys;
  }

  static json invalid(std::string field, std::string message) {
    return json{{"kind", "InvalidInput"}, {"field", field}, {"message", message}};
  }
};

TEST_P(CopyPlanning, AFolderAndKeysWithinABucketArePlannedOnceEachAndStored) {
  std::vector<std::pair<std::string, std::string>> objects = {
      {"src/", ""}, {"src/a.txt", "aaaa"}, {"src/z.txt", "zz"}, {"dst/a.txt", "old"}, {"other.txt", "o"}};
  // Object number i is i bytes long, so a wrong choice of objects shows up in the byte total as
  // well as in the count. k00 is empty and must still be planned.
  for (int i = 0; i < 24; ++i) objects.push_back({fmt::format("src/f/k{:02}", i), std::string(i, 'x')});
  const std::string bucket = bucket_with("qv-cpl-one", objects);
  const auto before = keys_of(bucket);

  // Through the proxy: its log shows every request planning sent.
  proxy.clear_log();
  // The selection overlaps on purpose: src/a.txt and the folder src/f/ are named twice, and
  // src/f/k03 is also inside that folder. Each object must still be planned once.
  const json p = plan(request("Copy", far, bucket, "src/", {"src/a.txt", "src/f/k03", "src/a.txt"},
                              {"src/f/", "src/f/"}, far, bucket, "dst/"));
  ASSERT_FALSE(p.empty());
  std::vector<std::string> members;
  // ordered_json keeps the members in the order they were sent, while plain json sorts them, so
  // the text is parsed a second time for this check.
  const auto in_order = nlohmann::ordered_json::parse(last_plan_text);
  for (const auto& [k, v] : in_order.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"copyPlanId", "operation", "source", "destination", "route",
                                               "objectCount", "totalBytes", "existingAtDestination", "unavailableCount",
                                               "sampleKeys", "prefixes", "needsConfirmation", "expiresAt"}));
  EXPECT_EQ(p["operation"], "Copy");
  EXPECT_EQ(p["source"], (json{{"accountContextId", far}, {"bucket", bucket}, {"basePrefix", "src/"}}));
  EXPECT_EQ(p["destination"], (json{{"accountContextId", far}, {"bucket", bucket}, {"keyPrefix", "dst/"}}));
  EXPECT_EQ(p["route"], "ServerSide");
  // 24 objects from the folder and src/a.txt. The objects src/ and src/z.txt were not selected and
  // stay out.
  EXPECT_EQ(p["objectCount"], 25);
  // Sizes 0 to 23 add up to 276, and src/a.txt adds 4, so the total is 280 bytes.
  EXPECT_EQ(p["totalBytes"], 4 + 23 * 24 / 2);
  // src/a.txt becomes dst/a.txt, which is already there. None of the dst/f/ names exist.
  EXPECT_EQ(p["existingAtDestination"], 1);
  EXPECT_EQ(p["unavailableCount"], 0);
  // The sample holds 20 of the 25 keys in sorted order: src/a.txt, then k00 to k18.
  std::vector<std::string> sample = {"src/a.txt"};
  for (int i = 0; i < 19; ++i) sample.push_back(fmt::format("src/f/k{:02}", i));
  EXPECT_EQ(p["sampleKeys"], json(sample));
  EXPECT_EQ(p["prefixes"], json::array({"src/f/"}));
  EXPECT_EQ(p["needsConfirmation"], true);
  // The lifetime runs from the command's start: the store's clock is read once before planning
  // (and once more when the plan is stored).
  EXPECT_EQ(p["expiresAt"], kClockStart + 600000);

  // A probe of each bucket, the folder's listing, a HeadObject only for the key no folder
  // covered, and the destination's listing.
  std::vector<std::string> sent;
  for (const auto& r : proxy.log()) sent.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // src/f/k03 gets no HEAD of its own, because the folder's listing has already supplied its size.
  EXPECT_EQ(sent, (std::vector<std::string>{"GET /" + bucket, "GET /" + bucket, "GET /" + bucket,
                                            "HEAD /" + bucket + "/src/a.txt", "GET /" + bucket}));

  auto stored = core->copy_plans->take_copy_plan(p["copyPlanId"].get<std::string>(), false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->operation, CopyOperation::Copy);
  EXPECT_EQ(stored->route, CopyRoute::ServerSide);
  EXPECT_EQ(stored->source_account_context_id, far);
  EXPECT_EQ(stored->source_region, server.region);
  EXPECT_EQ(stored->destination_region, server.region);
  EXPECT_EQ(stored->expires_at, kClockStart + 600000);
  ASSERT_EQ(stored->objects.size(), 25u);
  // The destination key is the prefix dst/ followed by what remains of the source key after the
  // base src/. So src/f/k23 becomes dst/f/k23, and the folder f/ is kept.
  EXPECT_EQ(stored->objects[0], (PlannedCopyObject{"src/a.txt", "dst/a.txt", 4}));
  EXPECT_EQ(stored->objects[24], (PlannedCopyObject{"src/f/k23", "dst/f/k23", 23}));

  // The same request again is a plan of its own; planning wrote nothing.
  const json again = plan(request("Copy", a, bucket, "src/", {"src/a.txt"}, {"src/f/"}, a, bucket, "dst/"));
  // Equal selections do not share a plan: each request gets its own id, and the new plan is in the
  // store under it.
  EXPECT_NE(again["copyPlanId"], p["copyPlanId"]);
  EXPECT_TRUE(core->copy_plans->holds(again["copyPlanId"].get<std::string>()));
  EXPECT_EQ(keys_of(bucket), before);
}

TEST_P(CopyPlanning, RoutesAcrossBucketsAndAccountContexts) {
  const std::string one = bucket_with("qv-cpl-r1", {{"f/x", "1"}, {"f/y", "22"}});
  const std::string two = bucket_with("qv-cpl-r2", {{"g/x", "old"}});

  // The buckets differ but the account entry is the same, which is enough for a copy inside the
  // service. f/x would overwrite g/x, so the page has to ask; f/y has no counterpart there.
  const json within = plan(request("Copy", a, one, "f/", {}, {"f/"}, a, two, "g/"));
  EXPECT_EQ(within["route"], "ServerSide");
  EXPECT_EQ(within["existingAtDestination"], 1);
  EXPECT_EQ(within["needsConfirmation"], true);

  // Entries a and b point at the same server with the same keys, yet the route goes through this
  // computer: what counts is the account entry, not the server behind it.
  const json across = plan(request("Copy", a, one, "f/", {}, {"f/"}, b, two, "h/"));
  EXPECT_EQ(across["route"], "ViaThisComputer");
  EXPECT_EQ(across["objectCount"], 2);
  EXPECT_EQ(across["totalBytes"], 3);
  EXPECT_EQ(across["existingAtDestination"], 0);
  EXPECT_EQ(across["needsConfirmation"], false);
  auto stored = core->copy_plans->take_copy_plan(across["copyPlanId"].get<std::string>(), false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->route, CopyRoute::ViaThisComputer);
  EXPECT_EQ(stored->destination_account_context_id, b);
  EXPECT_EQ(stored->objects, (std::vector<PlannedCopyObject>{{"f/x", "h/x", 1}, {"f/y", "h/y", 2}}));

  // A move always asks first; one into the same folder of a same-named bucket on another
  // service is allowed.
  const json move = plan(request("Move", a, one, "f/", {"f/x"}, {}, b, two, "h/"));
  EXPECT_EQ(move["route"], "ViaThisComputer");
  // h/ is still empty here, since the plan made above copied nothing. The question comes from the
  // move itself and not from an overwrite.
  EXPECT_EQ(move["needsConfirmation"], true);
  // The same bucket name at another address counts as another bucket, so neither this move nor the
  // next one, into what would be the folder's own subfolder, is refused. Between a and b both
  // would be.
  const json elsewhere = plan(request("Move", a, one, "f/", {}, {"f/"}, far, one, "f/"));
  EXPECT_EQ(plan(request("Move", a, one, "", {}, {"f/"}, far, one, "f/sub/"))["objectCount"], 2);
  EXPECT_EQ(elsewhere["objectCount"], 2);
  EXPECT_EQ(elsewhere["existingAtDestination"], 2);  // the proxy reaches the very same server
  // A copy onto the same folder through a second entry is not refused (only moves delete).
  const json onto = plan(request("Copy", a, one, "", {"f/x"}, {}, b, one, ""));
  EXPECT_EQ(onto["existingAtDestination"], 1);
  // Several moves were planned from this bucket, and both objects are still there: planning by
  // itself moves nothing.
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"f/x", "f/y"}));
}

TEST_P(CopyPlanning, RefusalsSendNothingStoreNothingAndLeaveTheSourceIntact) {
  const std::string bucket = bucket_with("qv-cpl-no", {{"f/x", "1"}, {"f/sub/y", "2"}});
  const std::string other = bucket_with("qv-cpl-no2", {});
  const std::string already = "Those objects are already in that folder. Choose a different destination.";
  struct Case {
    const char* label;
    json request;
    json error;
  };
  // The moves through a second entry show that the same place is recognised by endpoint and
  // bucket, not by account id: a and b share the server's address, far and far2 the proxy's. The
  // other cases cover a selection that is empty, lies outside the base folder, lacks its final
  // slash or finds nothing on the server.
  const std::vector<Case> cases = {
      {"self-move through a second entry of the same server",
       request("Move", a, bucket, "f/", {}, {"f/"}, b, bucket, "f/"), invalid("destination.keyPrefix", already)},
      {"self-move of keys through the proxy's two entries",
       request("Move", far, bucket, "f/", {"f/x"}, {}, far2, bucket, "f/"), invalid("destination.keyPrefix", already)},
      {"move into its own subfolder through a second entry",
       request("Move", a, bucket, "", {}, {"f/"}, b, bucket, "f/sub/"),
       invalid(
           "destination.keyPrefix",
           "A folder cannot be moved into itself or into one of its own subfolders. Choose a destination outside it.")},
      {"move into its own subfolder", request("Move", a, bucket, "", {}, {"f/"}, a, bucket, "f/sub/"),
       invalid(
           "destination.keyPrefix",
           "A folder cannot be moved into itself or into one of its own subfolders. Choose a destination outside it.")},
      {"move into the same folder", request("Move", a, bucket, "f/", {"f/x"}, {}, a, bucket, "f/"),
       invalid("destination.keyPrefix", already)},
      {"copy into the same folder", request("Copy", a, bucket, "f/", {"f/x"}, {}, a, bucket, "f/"),
       invalid("destination.keyPrefix",
               "That is the folder the objects are already in. Choose a different destination.")},
      {"nothing selected", request("Copy", a, bucket, "f/", {}, {}, a, other, ""),
       invalid("source", "Nothing was selected to copy.")},
      {"a key outside the base folder", request("Copy", a, bucket, "f/", {"g/x"}, {}, a, other, ""),
       invalid("keys", "Every selected object must be inside the folder being copied from.")},
      {"a folder without its slash", request("Copy", a, bucket, "f/", {}, {"f/sub"}, a, other, ""),
       invalid("prefixes", "A folder prefix must end with '/'.")},
      {"nothing there", request("Copy", a, bucket, "", {}, {"none/"}, a, other, ""),
       json{{"kind", "NoSuchKey"},
            {"bucket", bucket},
            {"key", "none/"},
            {"message", "There is nothing to copy there."}}},
      {"a key that is not there", request("Move", a, bucket, "", {"f/gone"}, {}, b, other, ""),
       json{{"kind", "NoSuchKey"}, {"bucket", bucket}, {"key", "f/gone"}}},
  };
  // A failed planning leaves the store as it was, an expired plan included.
  StoredCopyPlan expired;
  // The expiry time keeps its default, which the store's clock is already past, so the entry is a
  // stale one from the start.
  expired.copy_plan_id = "cpl-expired";
  core->copy_plans->insert_copy_plan(expired);
  for (const auto& c : cases) {
    proxy.clear_log();
    json error = refusal(c.request);
    // Where the expected error gives no message, the wording is not part of the check and is
    // removed before comparing; kind, bucket and key must still match.
    if (!c.error.contains("message")) error.erase("message");
    EXPECT_EQ(error, c.error) << c.label;
  }
  // The refusal of the self-move came before any request.
  proxy.clear_log();
  // This move goes through the proxy's two entries, so a request sent before the refusal would be
  // in the log. The first case in the table uses a and b, which the proxy does not see.
  refusal(request("Move", far, bucket, "f/", {}, {"f/"}, far2, bucket, "f/"));
  EXPECT_TRUE(proxy.log().empty()) << proxy.log().dump();

  // The operation names are case-sensitive. A request that cannot be read is refused with plain
  // text before any planning, unlike the structured errors above.
  Answer unreadable = call("transfers_plan_copy", request("move", a, bucket, "", {"f/x"}, {}, a, other, "").dump());
  EXPECT_EQ(unreadable.type, Answer::Type::RejectedText);
  EXPECT_TRUE(unreadable.text.starts_with(
      "invalid args `request` for command `transfers_plan_copy`: unknown variant `move`, expected `Copy` or `Move`"))
      << unreadable.text;
  EXPECT_EQ(keys_of(bucket), (std::vector<std::string>{"f/sub/y", "f/x"}));
  EXPECT_TRUE(keys_of(other).empty());
  EXPECT_TRUE(core->copy_plans->holds("cpl-expired"));
  // The stale plan survived all the refusals. A plan that succeeds is stored, and that is when the
  // expired one is cleared out.
  plan(request("Copy", a, bucket, "", {"f/x"}, {}, a, other, ""));
  EXPECT_FALSE(core->copy_plans->holds("cpl-expired"));
}

TEST_P(CopyPlanning, AFolderCutAtThePageBoundIsRefusedNeverPlannedInPart) {
  // Two keys a page and two pages a listing: four objects fill a listing, five overflow it.
  core->copy_plan_limits = CopyPlanLimits{.object_cap = 100000, .page_size = 2, .max_pages = 2};
  // big/ has five objects, one more than two pages of two can hold, and small/ has exactly four.
  // The five names under to/ serve the destination check at the end.
  const std::string bucket = bucket_with("qv-cpl-cap", {{"big/1", "1"},
                                                        {"big/2", "1"},
                                                        {"big/3", "1"},
                                                        {"big/4", "1"},
                                                        {"big/5", "1"},
                                                        {"small/1", "1"},
                                                        {"small/2", "1"},
                                                        {"small/3", "1"},
                                                        {"small/4", "1"},
                                                        {"to/0a", "1"},
                                                        {"to/0b", "1"},
                                                        {"to/0c", "1"},
                                                        {"to/0d", "1"},
                                                        {"to/0e", "1"}});
  const auto before = keys_of(bucket);
  // After two pages big/5 is still unread, so the folder is refused as a whole; a move planned
  // from part of it would leave an object behind. The message quotes object_cap, still 100000,
  // although it was the page bound that was reached.
  EXPECT_EQ(refusal(request("Move", a, bucket, "", {}, {"big/"}, a, bucket, "to/")),
            invalid("source", "A single copy can cover at most 100000 objects. Narrow the selection and try again."));
  EXPECT_EQ(refusal(request("Copy", a, bucket, "", {"small/1"}, {"big/"}, b, bucket, "elsewhere/")),
            invalid("source", "A single copy can cover at most 100000 objects. Narrow the selection and try again."));

  // The object bound: exactly as many objects as it allows are planned, one more is refused.
  core->copy_plan_limits.object_cap = 4;
  EXPECT_EQ(plan(request("Copy", a, bucket, "", {}, {"small/"}, a, bucket, "fresh/"))["objectCount"], 4);
  // Four objects from small/ and the single key big/1 make five, one over the bound of 4. The
  // message gives the bound now in force.
  EXPECT_EQ(refusal(request("Copy", a, bucket, "", {"big/1"}, {"small/"}, a, bucket, "fresh/")),
            invalid("source", "A single copy can cover at most 4 objects. Narrow the selection and try again."));
  core->copy_plan_limits.object_cap = 100000;

  // Four objects fit exactly into two pages and are not taken for an overflow. fresh/ is empty, so
  // its count is complete and no question is needed.
  const json full = plan(request("Copy", a, bucket, "", {}, {"small/"}, a, bucket, "fresh/"));
  EXPECT_EQ(full["objectCount"], 4);
  EXPECT_EQ(full["needsConfirmation"], false);
  // Five names sort before the planned ones at the destination: two pages do not reach them, so
  // the count is unfinished and the page must ask.
  const json uncounted = plan(request("Copy", a, bucket, "", {}, {"small/"}, a, bucket, "to/"));
  EXPECT_EQ(uncounted["objectCount"], 4);
  // small/1 would become to/small/1, which sorts after to/0e. The two pages read only to/0a to
  // to/0d, so 0 means that nothing was found so far, not that nothing is there.
  EXPECT_EQ(uncounted["existingAtDestination"], 0);
  EXPECT_EQ(uncounted["needsConfirmation"], true);
  EXPECT_EQ(keys_of(bucket), before);
}

TEST_P(CopyPlanning, AServiceRepeatingItsPageTokenFailsThePlan) {
  const std::string bucket = bucket_with("qv-cpl-rep", {{"rep/a", "1"}});
  // The page says that more follows and gives the token tok-1 each time it is served, so a planner
  // that simply followed tokens would never finish.
  const std::string page =
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
      "<Name>" +
      bucket +
      "</Name><Prefix>rep/</Prefix><KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>tok-1</NextContinuationToken>"
      "<Contents><Key>rep/a</Key><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
  const json answer = {
      {"respond", {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}};
  // This narrower rule is added first, because a follow-up request also carries max-keys=1000 and
  // would fit the next rule as well. The small probe requests match neither rule and reach the
  // real server.
  proxy.add_rule(json{
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "$"}, {"query", "continuation-token=tok-1"}}},
      {"action",
       answer}}.dump());
  proxy.add_rule(json{
      {"match", {{"method", "GET"}, {"path", "^/" + bucket + "$"}, {"query", "max-keys=1000"}}},
      {"action",
       answer}}.dump());
  // The first answer gives tok-1 and the request with tok-1 gets it again. Planning must then fail
  // with an error, not loop or plan the object it has seen so far.
  EXPECT_EQ(refusal(request("Copy", far, bucket, "", {}, {"rep/"}, far, bucket, "out/")),
            (json{{"kind", "Internal"}, {"message", "The service repeated a listing page token."}}));
  EXPECT_EQ(keys_of(bucket), std::vector<std::string>{"rep/a"});
}

TEST_P(CopyPlanning, AProbeRedirectedToAnotherRegionPlansThere) {
  const std::string moved = bucket_with("qv-cpl-reg", {{"f/x", "1"}});
  const std::string stuck = bucket_with("qv-cpl-reg2", {{"f/x", "1"}});
  // The query pattern ends in "&" or the end of the text, so it catches the probe with max-keys=1
  // but not a listing with max-keys=1000. As nth is 1, the retry after the redirect goes through
  // to the server.
  auto redirect_to = [&](const std::string& bucket, const std::string& region) {
    proxy.add_rule(
        json{{"match", {{"method", "GET"}, {"path", "^/" + bucket + "$"}, {"query", "max-keys=1(&|$)"}}},
             {"nth", 1},
             {"action",
              {{"respond",
                {{"status", 301}, {"code", "PermanentRedirect"}, {"headers", {{"x-amz-bucket-region", region}}}}}}}}
            .dump());
  };
  redirect_to(moved, "eu-west-1");
  const json p = plan(request("Copy", far, moved, "", {}, {"f/"}, far, moved, "g/"));
  // Reading the id with a default means that a failed plan gives an empty id, and the check below
  // then fails without an exception.
  auto stored = core->copy_plans->take_copy_plan(p.value("copyPlanId", ""), false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->source_region, "eu-west-1");
  EXPECT_EQ(stored->destination_region, "eu-west-1");  // learned by the source's probe
  EXPECT_EQ(stored->objects.size(), 1u);

  // This redirect names the region already in use, so following it would change nothing and
  // planning reports it as an error.
  redirect_to(stuck, server.region);
  EXPECT_EQ(refusal(request("Copy", far, stuck, "", {}, {"f/"}, far, moved, "g/")).value("kind", ""), "RegionRedirect");
}

TEST_P(CopyPlanning, ArchivedObjectsArePlannedAndCountedUnavailable) {
  const std::string bucket = bucket_with("qv-cpl-arc", {{"arc/s", "std"}});
  aws::s3::PutObjectInput in;
  in.bucket = bucket;
  in.key = "arc/g";
  in.body = aws::s3::Body::from_memory("glacier");
  // The storage class goes in as a raw header, and the server may refuse it; the test is then
  // skipped, not failed.
  in.extra_headers = {{"x-amz-storage-class", "GLACIER"}};
  auto put = seed.run(seed.client()->put_object(std::move(in)));
  if (!put) GTEST_SKIP() << "this server does not take the GLACIER storage class";

  // Selecting the folder makes planning take the storage class from the listing, while the second
  // plan names both keys and depends on HeadObject. Both ways must find the same single
  // unavailable object.
  const json listed = plan(request("Copy", a, bucket, "arc/", {}, {"arc/"}, b, bucket, "out/"));
  EXPECT_EQ(listed["objectCount"], 2);
  EXPECT_EQ(listed["unavailableCount"], 1);
  const json headed = plan(request("Copy", a, bucket, "arc/", {"arc/g", "arc/s"}, {}, a, bucket, "out/"));
  EXPECT_EQ(headed["objectCount"], 2);
  EXPECT_EQ(headed["unavailableCount"], 1);
  // The archived object still counts in full: 7 bytes of "glacier" and 3 of "std". Being
  // unavailable is reported beside the totals, not taken out of them.
  EXPECT_EQ(headed["totalBytes"], 10);
}

// Every test above runs once per server, and the last argument uses the server's name as the
// suffix of the test name, so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Servers, CopyPlanning, ::testing::Values("moto", "rgw"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::core::copy

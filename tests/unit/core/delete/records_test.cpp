// Reading the delete and version-listing requests, and writing the plan, the channel messages
// and the version listing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/delete/events.hpp"
#include "core/delete/plan.hpp"
#include "core/delete/requests.hpp"
#include "core/delete/versions.hpp"
#include "platform/json/reader.hpp"

namespace qv::core::deletion {
namespace {

// Parses literal JSON for the tests below. Bad text is recorded as a non-fatal failure that quotes
// it, and an empty value is returned, so the calling test runs on and may report a second failure
// from the parser under test.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// Requests decode from an object with named members or from an array whose positions stand for
// those members. Both must give the same record, and an unknown member such as `extra` is ignored.
TEST(DeleteRequests, ObjectAndArrayFormsReadAlike) {
  const auto object = parse_delete_plan_request(doc(
      R"({"accountContextId":"a","bucket":"b","extra":1,"selection":{"mode":"Current","keys":["k"],"prefixes":["p/"]}})"));
  // Positions run account, bucket, selection. The selection is itself an array, with the mode
  // first and that mode's lists after it.
  const auto array = parse_delete_plan_request(doc(R"(["a","b",["Current",["k"],["p/"]]])"));
  // One set of expectations runs over both results, so the two forms cannot drift apart. The
  // ASSERT has to come first, since the lines after it dereference the result.
  for (const auto* r : {&object, &array}) {
    ASSERT_TRUE(r->has_value()) << r->error();
    EXPECT_EQ((*r)->account_context_id, "a");
    EXPECT_EQ((*r)->bucket, "b");
    const auto& s = std::get<CurrentSelection>((*r)->selection);
    EXPECT_EQ(s.keys, std::vector<std::string>{"k"});
    EXPECT_EQ(s.prefixes, std::vector<std::string>{"p/"});
  }
  // The two entries use different forms inside one list: the first is an object, the second an
  // array. The form is therefore decided per entry, not once per request.
  const auto versions = parse_delete_plan_request(doc(
      R"({"accountContextId":"a","bucket":"b","selection":{"mode":"Versions","versions":[{"key":"k","versionId":"v"},["k2","v2"]]}})"));
  ASSERT_TRUE(versions.has_value()) << versions.error();
  const auto& v = std::get<VersionsSelection>(versions->selection).versions;
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].key, "k2");
  EXPECT_EQ(v[1].version_id, "v2");
  // In the array form a Versions selection has two positions, the mode and the list, where Current
  // has three.
  const auto tagged_array = parse_delete_plan_request(doc(R"(["a","b",["Versions",[["k","v"]]]])"));
  ASSERT_TRUE(tagged_array.has_value()) << tagged_array.error();

  // An absent confirmation and an explicit null both decode to `nullopt`, so later code has a
  // single "nothing typed" case to handle.
  const auto execute = parse_delete_execute_request(doc(R"({"deletePlanId":"dpl-1"})"));
  ASSERT_TRUE(execute.has_value());
  EXPECT_EQ(execute->confirmation, std::nullopt);
  EXPECT_EQ(parse_delete_execute_request(doc(R"({"deletePlanId":"dpl-1","confirmation":null})"))->confirmation,
            std::nullopt);
  EXPECT_EQ(parse_delete_execute_request(doc(R"(["dpl-1","delete 3 objects"])"))->confirmation, "delete 3 objects");
  // The array form needs both positions, with null standing for no confirmation. A lone ["dpl-1"]
  // is refused in the next test, although the object form may leave the member out.
  EXPECT_EQ(parse_delete_execute_request(doc(R"(["dpl-1",null])"))->delete_plan_id, "dpl-1");
  EXPECT_EQ(*parse_cancel_delete_request(doc(R"(["del-1-0"])")), "del-1-0");
  const auto listing = parse_list_versions_request(doc(R"(["a","b","k"])"));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->key, "k");
}

// Each bad request must fail with a refusal that says what was wrong, not merely fail.
TEST(DeleteRequests, RefusesWhatDoesNotDecode) {
  // `refusal` is a fragment that the error must contain. The full text may say more around it.
  struct Case {
    const char* json;
    const char* refusal;
  };
  // Mode names are case-sensitive, so `current` is unknown. Both lists of a Current selection are
  // required even when empty, and a version id may not be null. A repeated `bucket` is refused
  // rather than letting the last one win. Arrays must have the exact length: ["Current",[]] has 2
  // positions where 3 are needed, and ["k"] has 1 where a version entry needs 2.
  const std::vector<Case> cases = {
      {R"({"accountContextId":"a","bucket":"b","selection":{"keys":[],"prefixes":[]}})", "missing field `mode`"},
      {R"({"accountContextId":"a","bucket":"b","selection":{"mode":"current","keys":[],"prefixes":[]}})",
       "unknown variant `current`, expected `Current` or `Versions`"},
      {R"({"accountContextId":"a","bucket":"b","selection":{"mode":"Current","keys":["k"]}})",
       "missing field `prefixes`"},
      {R"({"accountContextId":"a","bucket":"b","selection":{"mode":"Versions","versions":[{"key":"k","versionId":null}]}})",
       "invalid type: null"},
      {R"({"accountContextId":"a","bucket":"b","bucket":"c","selection":{"mode":"Versions","versions":[]}})",
       "duplicate field `bucket`"},
      {R"({"accountContextId":"a","bucket":"b","selection":{"mode":"Current","keys":[1],"prefixes":[]}})",
       "invalid type"},
      {R"(["a","b"])", "invalid length 2"},
      {R"(["a","b",["Current",[]]])", "invalid length 2"},
      {R"({"accountContextId":"a","bucket":"b","selection":{"mode":"Versions","versions":[["k"]]}})",
       "invalid length 1"},
  };
  // A case that decodes by mistake ends the test here, because `error()` may only be read on a
  // failed result. The JSON is streamed to show which row broke.
  for (const auto& c : cases) {
    auto r = parse_delete_plan_request(doc(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.json << " -> " << r.error();
  }
  // The smaller requests follow the same rules: a required member is missing, the array is one
  // position short, or the confirmation is a number instead of a string or null.
  EXPECT_FALSE(parse_delete_execute_request(doc(R"({"confirmation":"x"})")).has_value());
  EXPECT_FALSE(parse_delete_execute_request(doc(R"(["dpl-1"])")).has_value());
  EXPECT_FALSE(parse_delete_execute_request(doc(R"({"deletePlanId":"p","confirmation":5})")).has_value());
  EXPECT_FALSE(parse_cancel_delete_request(doc(R"({"id":"x"})")).has_value());
  EXPECT_FALSE(parse_list_versions_request(doc(R"({"accountContextId":"a","bucket":"b"})")).has_value());
}

// The whole text is compared, so member order and the lack of spaces are part of the contract.
// Members left unset here, such as the counts and `recoverable`, are still written, as 0 and
// false, and a missing phrase is written as null instead of being dropped.
TEST(DeleteRecords, PlanIsCompactInItsFixedOrder) {
  DeletePlan p;
  p.delete_plan_id = "dpl-0123";
  p.account_context_id = "acct";
  p.bucket = "b";
  p.mode = DeleteMode::Versions;
  p.versioning = BucketVersioning::Suspended;
  // The quote inside the key shows that sample keys are escaped on the way out.
  p.sample_keys = {"a\"b"};
  p.expires_at = 1700000000000;
  EXPECT_EQ(to_json_text(p),
            R"({"deletePlanId":"dpl-0123","accountContextId":"acct","bucket":"b","mode":"Versions",)"
            R"("versioning":"Suspended","recoverable":false,"objectCount":0,"totalBytes":0,"sampleKeys":["a\"b"],)"
            R"("prefixes":[],"confirmationPhrase":null,"expiresAt":1700000000000})");
  p.confirmation_phrase = "permanently delete";
  EXPECT_NE(to_json_text(p).find(R"("confirmationPhrase":"permanently delete")"), std::string::npos);

  // An id is "dpl-" plus 32 lower-case hex digits, 4 + 32 = 36 characters. Index 4 + 12 is the
  // thirteenth digit, which holds the version in a UUID written without hyphens, hence the '4'.
  for (int i = 0; i < 2; ++i) {
    const std::string id = new_delete_plan_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 4), "dpl-");
    EXPECT_EQ(id[4 + 12], '4') << id;
    // The search starts at 4 because the prefix itself holds characters that are not hex digits.
    // An upper-case digit would be found and fail the check.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  }
  EXPECT_NE(new_delete_plan_id(), new_delete_plan_id());
}

// Zero counts and empty lists are written out, so a reader of the channel finds the same members
// in every message of one kind.
TEST(DeleteRecords, ChannelMessagesKeepEveryMember) {
  EXPECT_EQ(to_json_text(DeleteEvent{delete_events::Progress{"del-1-0", "acct", "b", 0, 0, 0}}),
            R"({"event":"Progress","deleteId":"del-1-0","accountContextId":"acct","bucket":"b","deleted":0,)"
            R"("failed":0,"total":0})");
  EXPECT_EQ(to_json_text(DeleteEvent{delete_events::Done{"d", "a", "b", 3, {}}}),
            R"({"event":"Done","deleteId":"d","accountContextId":"a","bucket":"b","deleted":3,"failures":[]})");
  // The first key holds a quote, a backslash and a newline, the characters that need escaping in
  // JSON, and has no version id. The second row is the plain case with a version.
  std::vector<DeleteFailure> failures = {
      {"k\"\\\n", std::nullopt, DeleteFailureReason::MfaDeleteRequired, "m"},
      {"k2", "v2", DeleteFailureReason::NoSuchVersion, "gone"},
  };
  const std::string failed =
      to_json_text(DeleteEvent{delete_events::Failed{"d", "a", "b", 1, failures, internal_error("stopped")}});
  // Failures keep the order they were given in. The closing error is nested as an object with its
  // own `kind`, beside the outer `event` tag.
  EXPECT_EQ(failed, R"({"event":"Failed","deleteId":"d","accountContextId":"a","bucket":"b","deleted":1,"failures":[)"
                    R"({"key":"k\"\\\n","versionId":null,"reason":"MfaDeleteRequired","message":"m"},)"
                    R"({"key":"k2","versionId":"v2","reason":"NoSuchVersion","message":"gone"}],)"
                    R"("error":{"kind":"Internal","message":"stopped"}})");
  // Parsing the text back with an independent JSON library proves that the escapes restore the key
  // exactly, which comparing against a hand-written string alone cannot.
  EXPECT_EQ(nlohmann::json::parse(failed)["failures"][0]["key"], "k\"\\\n");
}

TEST(DeleteRecords, VersionListingWritesAbsentValuesAsNull) {
  VersionListing l;
  // A delete marker with no time, etag or storage class: all three must come out as null, not as
  // empty strings or zero.
  l.versions.push_back({"k", "v1", true, true, 0, std::nullopt, std::nullopt, std::nullopt});
  // The etag keeps the quotes that are part of its value, so they appear escaped in the text.
  l.versions.push_back({"k", "v0", false, false, 5, 1700000000123, "\"e\"", "STANDARD"});
  l.truncated = true;
  EXPECT_EQ(
      to_json_text(l),
      R"({"versions":[{"key":"k","versionId":"v1","isLatest":true,"isDeleteMarker":true,"size":0,)"
      R"("lastModified":null,"etag":null,"storageClass":null},{"key":"k","versionId":"v0","isLatest":false,)"
      R"("isDeleteMarker":false,"size":5,"lastModified":1700000000123,"etag":"\"e\"","storageClass":"STANDARD"}],)"
      R"("truncated":true})");
}

}  // namespace
}  // namespace qv::core::deletion

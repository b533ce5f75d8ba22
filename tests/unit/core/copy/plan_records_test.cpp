// The copy plan records as the page sends and receives them, the destination folder checks and
// the test of whether two clients reach the same storage.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/copy/plan/checks.hpp"
#include "core/copy/plan/plan.hpp"
#include "core/copy/plan/records.hpp"
#include "platform/aws/provider.hpp"
#include "platform/json/reader.hpp"

namespace qv::core::copy {
namespace {

// The acceptance test checks these exact values for every form of the request, including rows that
// spell them out again, so a change here has to be made there as well.
const std::string kSource =
    R"({"accountContextId":"a","bucket":"b","basePrefix":"p/","keys":["p/k"],"prefixes":["p/f/"]})";
const std::string kDestination = R"({"accountContextId":"a2","bucket":"c","keyPrefix":"d/"})";

// All three arguments are pasted in as raw JSON. A plain operation therefore brings its own
// quotes, as in R"("Copy")", and a map such as {"Move":null} or a bare 1 can be passed the same
// way.
std::string request_with(const std::string& operation, const std::string& source = kSource,
                         const std::string& destination = kDestination) {
  return R"({"operation":)" + operation + R"(,"source":)" + source + R"(,"destination":)" + destination + "}";
}

std::expected<CopyPlanRequest, std::string> read(const std::string& text) {
  auto doc = json::parse(text);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line keeps the missing document from being read.
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return std::unexpected(std::string("unparsable"));
  return parse_copy_plan_request(*doc);
}

// A record may be an object or an array. In an array the position names the member: operation,
// source, destination, and inside the source the account, bucket, base prefix, keys and prefixes.
// The operation may be a string or a map with one key whose value is null.
TEST(CopyPlanRecords, TheReaderAcceptsObjectsArraysAndBothOperationForms) {
  // Only the operation varies between rows; every form must give the same source and destination,
  // which the loop checks against fixed values.
  struct Case {
    const char* label;
    std::string text;
    CopyOperation operation;
  };
  const std::vector<Case> cases = {
      {"plain string", request_with(R"("Copy")"), CopyOperation::Copy},
      {"unit variant map", request_with(R"({"Move":null})"), CopyOperation::Move},
      {"extra members everywhere",
       R"({"x":1,"operation":"Move","source":{"accountContextId":"a","bucket":"b",)"
       R"("basePrefix":"p/","keys":["p/k"],"prefixes":["p/f/"],"Keys":7},)"
       R"("destination":{"accountContextId":"a2","bucket":"c","keyPrefix":"d/","y":null}})",
       CopyOperation::Move},
      {"arrays all the way", R"(["Move",["a","b","p/",["p/k"],["p/f/"]],["a2","c","d/"]])", CopyOperation::Move},
      {"array request with object members", "[\"Copy\"," + kSource + "," + kDestination + "]", CopyOperation::Copy},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    // Has to stop the test on a refusal, because the lines after it read through the result.
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error();
    EXPECT_EQ(r->operation, c.operation) << c.label;
    EXPECT_EQ(r->source.account_context_id, "a") << c.label;
    EXPECT_EQ(r->source.bucket, "b") << c.label;
    EXPECT_EQ(r->source.base_prefix, "p/") << c.label;
    EXPECT_EQ(r->source.keys, std::vector<std::string>{"p/k"}) << c.label;
    EXPECT_EQ(r->source.prefixes, std::vector<std::string>{"p/f/"}) << c.label;
    EXPECT_EQ(r->destination.account_context_id, "a2") << c.label;
    EXPECT_EQ(r->destination.bucket, "c") << c.label;
    EXPECT_EQ(r->destination.key_prefix, "d/") << c.label;
  }
  // Empty lists are the planner's to judge, not the reader's.
  auto empty = read(
      request_with(R"("Copy")", R"({"accountContextId":"a","bucket":"b","basePrefix":"","keys":[],"prefixes":[]})"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->source.keys.empty());
}

// Each row breaks one rule of the reader. A wrong array length is reported with the number found
// and the number wanted, so ["a","c"] for a destination gives length 2 against 3 elements. Unlike
// unknown members, which are skipped, a known member given twice is an error, and so is leaving
// out keys or prefixes even though empty lists are accepted.
TEST(CopyPlanRecords, TheReaderRefusesWithItsOwnMessages) {
  struct Case {
    const char* label;
    std::string text;
    std::string message;  // the refusal begins with this
  };
  const std::vector<Case> cases = {
      {"lower-case operation", request_with(R"("move")"), "unknown variant `move`, expected `Copy` or `Move`"},
      {"unit variant with a value", request_with(R"({"Move":true})"), "invalid type: a boolean, expected unit variant"},
      {"empty map", request_with("{}"), "invalid length 0, expected map with a single key"},
      {"two keys", request_with(R"({"Copy":null,"Move":null})"), "invalid length 2, expected map with a single key"},
      {"unknown map key", request_with(R"({"Rename":null})"), "unknown variant `Rename`, expected `Copy` or `Move`"},
      {"operation of another type", request_with("1"), "invalid type: an integer, expected string or map"},
      {"missing operation", R"({"source":)" + kSource + R"(,"destination":)" + kDestination + "}",
       "missing field `operation`"},
      {"source without keys",
       request_with(R"("Copy")", R"({"accountContextId":"a","bucket":"b","basePrefix":"","prefixes":["x/"]})"),
       "missing field `keys`"},
      {"source without prefixes",
       request_with(R"("Copy")", R"({"accountContextId":"a","bucket":"b","basePrefix":"","keys":["x"]})"),
       "missing field `prefixes`"},
      {"missing destination member", request_with(R"("Copy")", kSource, R"({"accountContextId":"a","bucket":"c"})"),
       "missing field `keyPrefix`"},
      {"a member twice",
       request_with(R"("Copy")", kSource, R"({"accountContextId":"a","bucket":"c","bucket":"d","keyPrefix":""})"),
       "duplicate field `bucket`"},
      {"keys not a list",
       request_with(R"("Copy")", R"({"accountContextId":"a","bucket":"b","basePrefix":"","keys":"k","prefixes":[]})"),
       "invalid type: a string, expected a sequence"},
      {"a key of another type",
       request_with(R"("Copy")", R"({"accountContextId":"a","bucket":"b","basePrefix":"","keys":[1],"prefixes":[]})"),
       "invalid type: an integer, expected a string"},
      {"short request array", R"(["Copy",["a","b","",[],[]]])",
       "invalid length 2, expected struct CopyPlanRequest with 3 elements"},
      {"long source array", R"(["Copy",["a","b","",[],[],1],["a","c",""]])",
       "invalid length 6, expected struct CopySourceSelection with 5 elements"},
      {"short destination array", R"(["Copy",["a","b","",[],[]],["a","c"]])",
       "invalid length 2, expected struct CopyDestination with 3 elements"},
      {"not a record", "\"Copy\"", "invalid type: a string, expected struct CopyPlanRequest"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.label;
    // Compares the beginning only, so whatever detail follows the message is left open.
    EXPECT_TRUE(r.error().starts_with(c.message)) << c.label << ": " << r.error();
  }
}

// Source and destination are flat fields in the struct but nested objects in the text, three
// members each. That turns the plan into thirteen top-level members.
TEST(CopyPlanRecords, ThePlanIsWrittenWithItsThirteenMembersInOrder) {
  CopyPlan p;
  p.copy_plan_id = "cpl-0123456789abcdef0123456789abcdef";
  p.operation = CopyOperation::Move;
  p.source_account_context_id = "src";
  p.source_bucket = "b1";
  p.source_base_prefix = "photos/";
  p.destination_account_context_id = "dst";
  p.destination_bucket = "b2";
  p.destination_key_prefix = "archive/\"q\"/";
  p.route = CopyRoute::ViaThisComputer;
  p.object_count = 3;
  // The largest 64-bit value. It must come out digit for digit, which would fail if the number
  // passed through a double, exact only up to 2^53.
  p.total_bytes = 18446744073709551615ull;
  p.existing_at_destination = 1;
  p.unavailable_count = 2;
  // The accented letter must be written as itself and not as an escape sequence.
  p.sample_keys = {"photos/a", "photos/\u00e9"};
  p.prefixes = {"photos/x/"};
  p.needs_confirmation = true;
  // Negative on purpose, to show that the time is signed, unlike the counts.
  p.expires_at = -5;
  EXPECT_EQ(to_json_text(p),
            R"({"copyPlanId":"cpl-0123456789abcdef0123456789abcdef","operation":"Move",)"
            R"("source":{"accountContextId":"src","bucket":"b1","basePrefix":"photos/"},)"
            R"("destination":{"accountContextId":"dst","bucket":"b2","keyPrefix":"archive/\"q\"/"},)"
            R"("route":"ViaThisComputer","objectCount":3,"totalBytes":18446744073709551615,"existingAtDestination":1,)"
            R"("unavailableCount":2,"sampleKeys":["photos/a","photos/)"
            "\u00e9"
            R"("],"prefixes":["photos/x/"],"needsConfirmation":true,"expiresAt":-5})");

  // Pins the defaults: Copy, ServerSide, zero counts and no confirmation needed. Empty strings and
  // lists are still written, so the receiver finds every member.
  CopyPlan empty;
  EXPECT_EQ(to_json_text(empty),
            R"({"copyPlanId":"","operation":"Copy","source":{"accountContextId":"","bucket":"","basePrefix":""},)"
            R"("destination":{"accountContextId":"","bucket":"","keyPrefix":""},"route":"ServerSide","objectCount":0,)"
            R"("totalBytes":0,"existingAtDestination":0,"unavailableCount":0,"sampleKeys":[],"prefixes":[],)"
            R"("needsConfirmation":false,"expiresAt":0})");
}

TEST(CopyPlanRecords, PlanIdsAreFreshVersionFourUuidsWithoutHyphens) {
  const std::string a = new_copy_plan_id();
  const std::string b = new_copy_plan_id();
  EXPECT_NE(a, b);
  // Four characters for "cpl-" and 32 hexadecimal digits for the 128 bits of the UUID.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a.substr(0, 4), "cpl-");
  // In a UUID the version is the 13th digit, so it has index 12; the four characters in front move
  // it to 16.
  EXPECT_EQ(a[16], '4');  // the version digit
  // Upper-case digits and hyphens would both fail here.
  for (char c : a.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  // The limit passed in appears in the message as plain digits, without separators.
  EXPECT_EQ(to_json_text(copy_plan_limit_error(100000)),
            R"({"kind":"InvalidInput","field":"source","message":"A single copy can cover at most 100000 objects. )"
            R"(Narrow the selection and try again."})");
}

// Leaves the base prefix and the key list empty, so only the folders, accounts, buckets and
// destination prefix differ between rows.
CopyPlanRequest request_of(CopyOperation op, std::string src_account, std::string src_bucket,
                           std::vector<std::string> prefixes, std::string dst_account, std::string dst_bucket,
                           std::string key_prefix) {
  CopyPlanRequest r;
  r.operation = op;
  r.source = CopySourceSelection{std::move(src_account), std::move(src_bucket), "", {}, std::move(prefixes)};
  r.destination = CopyDestination{std::move(dst_account), std::move(dst_bucket), std::move(key_prefix)};
  return r;
}

// A refusal needs three things at once: a Move, the same account context and bucket on both sides,
// and a destination prefix that starts with one of the source folders. The trailing slash keeps
// siblings apart: "ab/" does not start with "a/", but "a/b/" and "a/" itself do. The comparison is
// case-sensitive, and an empty source prefix, the bucket root, is the start of every destination.
TEST(CopyFolderChecks, OnlyAMoveIntoItsOwnFolderOfTheSameBucketIsRefused) {
  using Op = CopyOperation;
  struct Case {
    const char* label;
    CopyPlanRequest request;
    // Kept apart from the refusal because the two can differ: a copy into a subfolder stays in the
    // same bucket and is still allowed.
    bool same;
    bool refused;
  };
  // The row with three folders has its match in the last place, so a check that stopped at the
  // first folder would be caught.
  const std::vector<Case> cases = {
      {"copy into a subfolder", request_of(Op::Copy, "x", "b", {"a/"}, "x", "b", "a/b/"), true, false},
      {"move into a subfolder", request_of(Op::Move, "x", "b", {"a/"}, "x", "b", "a/b/"), true, true},
      {"move into the folder itself", request_of(Op::Move, "x", "b", {"a/"}, "x", "b", "a/"), true, true},
      {"move into a sibling with the same start", request_of(Op::Move, "x", "b", {"a/"}, "x", "b", "ab/"), true, false},
      {"case differs", request_of(Op::Move, "x", "b", {"A/"}, "x", "b", "a/b/"), true, false},
      {"another account context", request_of(Op::Move, "x", "b", {"a/"}, "y", "b", "a/b/"), false, false},
      {"another bucket", request_of(Op::Move, "x", "b", {"a/"}, "x", "c", "a/b/"), false, false},
      {"single keys only", request_of(Op::Move, "x", "b", {}, "x", "b", "a/b/"), true, false},
      {"one of several folders matches", request_of(Op::Move, "x", "b", {"z/", "q/", "a/"}, "x", "b", "a/b/"), true,
       true},
      {"the bucket root matches everything", request_of(Op::Move, "x", "b", {""}, "x", "b", "deep/er/"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_account_and_bucket(c.request), c.same) << c.label;
    auto checked = check_move_into_own_folder(c.request);
    EXPECT_EQ(!checked.has_value(), c.refused) << c.label;
    // An accepted request carries no error, so the text can only be compared for a refused one.
    if (!checked) {
      EXPECT_EQ(to_json_text(checked.error()),
                R"({"kind":"InvalidInput","field":"destination.keyPrefix","message":"A folder cannot be moved into )"
                R"(itself or into one of its own subfolders. Choose a destination outside it."})")
          << c.label;
    }
  }
}

// Fills the transport slot of a client without any network behind it; a send would just get a
// default result.
class NoTransport final : public aws::Transport {
 public:
  boost::asio::awaitable<http::Result> send(http::Request) override { co_return http::Result{}; }
};

// Without an endpoint the client stands for AWS itself in the given region. The credentials are
// placeholders that only let the client be built.
std::shared_ptr<aws::S3Client> client_at(std::optional<std::string> endpoint, std::string region = "us-east-1") {
  aws::S3ClientConfig c;
  c.region = std::move(region);
  c.credentials = std::make_shared<aws::StaticCredentialsProvider>(aws::Credentials("AK", "SK"));
  c.transport = std::make_shared<NoTransport>();
  c.endpoint_url = std::move(endpoint);
  // Answers every lookup with nothing, so variables set on the machine running the test cannot
  // supply an endpoint or region and change the outcome.
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto made = aws::S3Client::create(std::move(c));
  EXPECT_TRUE(made.has_value());
  return *made;
}

// Endpoints are compared after parsing, not as text. A trailing slash makes no difference, the
// host ignores case, and https without a port equals port 443. Another port or base path means
// other storage.
TEST(CopyFolderChecks, TwoClientsReachTheSameStorageOnAwsOrAtTheSameParsedEndpoint) {
  struct Case {
    const char* label;
    std::optional<std::string> a;
    std::optional<std::string> b;
    // The first client stays in us-east-1, so a different value here shows that the region plays
    // no part, either on AWS or at a custom endpoint.
    std::string region_b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"AWS in two regions", std::nullopt, std::nullopt, "eu-west-1", true},
      {"one endpoint written two ways", "http://127.0.0.1:9000", "http://127.0.0.1:9000/", "us-east-1", true},
      {"host case and the default port", "https://S3.Example.com", "https://s3.example.com:443", "eu-west-1", true},
      {"same host, another port", "http://127.0.0.1:9000", "http://127.0.0.1:9001", "us-east-1", false},
      {"same host, another base path", "https://s3.example.com/one", "https://s3.example.com/two", "us-east-1", false},
      {"a custom endpoint and AWS", "https://s3.example.com", std::nullopt, "us-east-1", false},
  };
  for (const auto& c : cases) {
    auto a = client_at(c.a);
    auto b = client_at(c.b, c.region_b);
    EXPECT_EQ(reach_same_storage(*a, *b), c.same) << c.label;
    // Asked the other way round too, because the answer must not depend on which client is the
    // source.
    EXPECT_EQ(reach_same_storage(*b, *a), c.same) << c.label;
  }
}

}  // namespace
}  // namespace qv::core::copy

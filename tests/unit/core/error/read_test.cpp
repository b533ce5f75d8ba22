#include "core/error/read.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv::core {
namespace {

using namespace errors;

std::vector<CoreError> every_kind() {
  return {AccessDenied{"a"},
          ExpiredToken{"b"},
          InvalidToken{"c"},
          SignatureDoesNotMatch{"d"},
          MfaRequired{"acc", "serial", "e"},
          AccountMismatch{"1", "2", "f"},
          CredentialStoreUnavailable{"g"},
          UnknownAccountContext{"acc", "h"},
          NoSuchBucket{"b", "i"},
          NoSuchKey{"b", "k\n\"", "j"},
          RegionRedirect{"b", std::nullopt, "k"},
          RegionRedirect{"b", "us-west-2", "k"},
          Throttled{std::nullopt, "l"},
          Throttled{std::numeric_limits<std::uint64_t>::max(), "l"},
          Network{"m"},
          PathRejected{"p", PathRejectReason::OutsideGrant, "n"},
          Conflict{"t", "o"},
          Cancelled{""},
          InvalidInput{"f", "p"},
          NotImplemented{"c", "q"},
          UpdateVerificationFailed{"r"},
          UpdateUnavailable{UpdateUnavailableReason::CheckFailed, "s"},
          BrowserUnavailable{"t"},
          Internal{"caf\xC3\xA9"}};
}

TEST(ReadCoreError, WhatTheWriterWritesReadsBackEqual) {
  for (const CoreError& e : every_kind()) {
    const std::string text = to_json_text(e);
    auto back = deserialize_core_error(std::string_view(text));
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().describe();
    EXPECT_EQ(*back, e) << text;
    auto ipc = deserialize_core_error(std::string_view(to_ipc_json(CoreError(e))));
    ASSERT_TRUE(ipc.has_value());
    EXPECT_EQ(*ipc, e);
  }
}

struct Accepted {
  std::string text;
  CoreError expected;
};

TEST(ReadCoreError, IsLenientOnOrderAndUnknownMembers) {
  const std::vector<Accepted> cases = {
      {R"({"message":"m","kind":"Network"})", Network{"m"}},
      {R"({"bucket":"b","key":"k","kind":"NoSuchKey","message":"m"})", NoSuchKey{"b", "k", "m"}},
      {R"({"kind":"Network","Kind":"Internal","message":"m"})", Network{"m"}},
      {R"({"kind":"Network","extra":{"deep":[1,{"x":null}]},"n":1.5,"message":"m"})", Network{"m"}},
      {R"({"kind":"Internal","message":""})", Internal{""}},
      {R"({"kind":"Throttled","message":"m"})", Throttled{std::nullopt, "m"}},
      {R"({"kind":"Throttled","retryAfterMs":18446744073709551615,"message":"m"})",
       Throttled{std::numeric_limits<std::uint64_t>::max(), "m"}},
      {R"({"kind":"RegionRedirect","bucket":"b","region":null,"message":"m"})", RegionRedirect{"b", std::nullopt, "m"}},
      {R"({"kind":"RegionRedirect","bucket":"b","message":"m"})", RegionRedirect{"b", std::nullopt, "m"}},
      {R"({"kind":"Cancelled","message":"\u00e9\n"})", Cancelled{"\xC3\xA9\n"}},
      // A repeated member of a name the kind does not have is skipped.
      {R"({"kind":"Network","bucket":1,"bucket":2,"message":"m"})", Network{"m"}},
  };
  for (const auto& c : cases) {
    auto r = deserialize_core_error(std::string_view(c.text));
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().describe();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string message;  // expected start of the refusal
};

TEST(ReadCoreError, IsStrictOnKindTypesAndRequiredFields) {
  const std::vector<Refused> cases = {
      {"null", "invalid type: null, expected a CoreError object"},
      {R"(["Network","m"])", "invalid type: an array"},
      {R"({"kind":"Network"})", "missing field `message`"},
      {R"({"message":"m"})", "missing field `kind`"},
      {R"({"message":5})", "missing field `kind`"},
      {R"({"kind":"network","message":"m"})",
       "unknown variant `network`, expected one of `AccessDenied`, `ExpiredToken`"},
      {R"({"kind":"Network","kind":"Network","message":"m"})", "duplicate field `kind`"},
      {R"({"kind":"Network","message":"m","message":"m"})", "duplicate field `message`"},
      {R"({"kind":5,"message":"m"})", "invalid type: an integer"},
      {R"({"kind":"Internal","message":null})", "invalid type: null, expected a string"},
      {R"({"kind":"NoSuchKey","message":"m"})", "missing field `bucket`"},
      {R"({"kind":"NoSuchKey","bucket":"b","message":"m"})", "missing field `key`"},
      {R"({"kind":"Throttled","retryAfterMs":18446744073709551616,"message":"m"})", "invalid value"},
      {R"({"kind":"Throttled","retryAfterMs":1.5,"message":"m"})", "invalid type: a number"},
      {R"({"kind":"Throttled","retryAfterMs":1e3,"message":"m"})", "invalid type: a number"},
      {R"({"kind":"Throttled","retryAfterMs":-1,"message":"m"})", "invalid value"},
      {R"({"kind":"Throttled","retryAfterMs":"1500","message":"m"})", "invalid type: a string"},
      {R"({"kind":"RegionRedirect","bucket":"b","region":5,"message":"m"})", "invalid type: an integer"},
      {R"({"kind":"PathRejected","key":"k","reason":"traversal","message":"m"})",
       "unknown variant `traversal`, expected one of `Traversal`, `Absolute`"},
      {R"({"kind":"UpdateUnavailable","reason":"Gone","message":"m"})",
       "unknown variant `Gone`, expected one of `CheckFailed`, `PackageManaged`, `NoUpdateKey`"},
      {R"({"kind":"UpdateUnavailable","reason":1,"message":"m"})", "invalid type: an integer"},
      {R"({"kind":"NoSuchBucket","bucket":"a","bucket":"b","message":"m"})", "duplicate field `bucket`"},
      {"{\"kind\":\"Internal\",\"message\":\"\xFF\"}", "invalid UTF-8"},
      {R"({"kind":"Internal","message":"m")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_core_error(std::string_view(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.text << " -> " << r.error().describe();
    EXPECT_GT(r.error().line, 0u);
  }
}

TEST(ReadCoreError, NestingCountsHeldMembers) {
  auto nest = [](int levels) {
    return R"({"kind":"Network","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           R"(,"message":"m"})";
  };
  EXPECT_TRUE(deserialize_core_error(std::string_view(nest(127))).has_value());
  auto r = deserialize_core_error(std::string_view(nest(128)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(ReadCoreError, OptionalFormTakesNull) {
  for (std::string_view text : {"null", "  \n null"}) {
    auto r = deserialize_optional_core_error(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  auto some = deserialize_optional_core_error(std::string_view(R"({"kind":"Network","message":"m"})"));
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(**some, CoreError(Network{"m"}));
  EXPECT_FALSE(deserialize_optional_core_error(std::string_view("nul")).has_value());
  EXPECT_FALSE(deserialize_core_error(std::string_view("null")).has_value());
}

TEST(ReadCoreError, ReadsAMemberOfAnEnclosingRecord) {
  auto doc = qv::json::parse(R"({"path":"a","lastError":{"kind":"Conflict","target":"t","message":"m"}})");
  ASSERT_TRUE(doc.has_value());
  auto e = deserialize_core_error(*doc->find("lastError"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, CoreError(Conflict{"t", "m"}));
}

}  // namespace
}  // namespace qv::core

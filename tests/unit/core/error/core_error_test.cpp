/*
 * Pins the ways a CoreError is turned into text, and its behaviour as a value. A table of sample
 * errors is run through the compact JSON, the IPC JSON and the display text, and the kind names
 * are checked both from enum to name and back. The remaining tests cover retry classification,
 * escaping, the debug form, copying, and writing an optional error inside a larger record. The
 * expected strings are exact, so a renamed member or a changed order shows up here.
 */
#include "core/error/core_error.hpp"

#include <gtest/gtest.h>

namespace qv::core {
namespace {

using namespace errors;

// One error with the three texts it must produce. The two JSON forms hold the same members in
// different orders: the compact form puts `kind` first and then the fields as declared, while the
// IPC form sorts the members by name.
struct Rendering {
  CoreError error;
  std::string text;     // compact text form
  std::string ipc;      // IPC form
  std::string display;  // display text
};

// One row per kind, in declared order.
std::vector<Rendering> all_kinds() {
  // RegionRedirect and Throttled have two rows each, to show their optional field both as null and
  // as a value. MfaRequired shows the difference in order: compact gives kind, accountContextId,
  // mfaSerial, message, and IPC gives accountContextId, kind, message, mfaSerial. The display text
  // is a summary and may leave fields out: Cancelled and MfaRequired drop the message, and
  // RegionRedirect does not name the region. An empty message still leaves "internal error: " with
  // its trailing space.
  return {
      {AccessDenied{"no"}, R"({"kind":"AccessDenied","message":"no"})", R"({"kind":"AccessDenied","message":"no"})",
       "access denied: no"},
      {ExpiredToken{"old"}, R"({"kind":"ExpiredToken","message":"old"})", R"({"kind":"ExpiredToken","message":"old"})",
       "credentials expired: old"},
      {InvalidToken{"bad"}, R"({"kind":"InvalidToken","message":"bad"})", R"({"kind":"InvalidToken","message":"bad"})",
       "invalid credentials: bad"},
      {SignatureDoesNotMatch{"sig"}, R"({"kind":"SignatureDoesNotMatch","message":"sig"})",
       R"({"kind":"SignatureDoesNotMatch","message":"sig"})", "signature does not match: sig"},
      {MfaRequired{"acc-1", "arn:mfa", "Enter a code."},
       R"({"kind":"MfaRequired","accountContextId":"acc-1","mfaSerial":"arn:mfa","message":"Enter a code."})",
       R"({"accountContextId":"acc-1","kind":"MfaRequired","message":"Enter a code.","mfaSerial":"arn:mfa"})",
       "MFA code required"},
      {AccountMismatch{"111", "222", "m"},
       R"({"kind":"AccountMismatch","expectedAccountId":"111","actualAccountId":"222","message":"m"})",
       R"({"actualAccountId":"222","expectedAccountId":"111","kind":"AccountMismatch","message":"m"})",
       "account mismatch: expected 111, got 222"},
      {CredentialStoreUnavailable{"locked"}, R"({"kind":"CredentialStoreUnavailable","message":"locked"})",
       R"({"kind":"CredentialStoreUnavailable","message":"locked"})", "credential store unavailable: locked"},
      {UnknownAccountContext{"acc-9", "m"},
       R"({"kind":"UnknownAccountContext","accountContextId":"acc-9","message":"m"})",
       R"({"accountContextId":"acc-9","kind":"UnknownAccountContext","message":"m"})", "unknown account context acc-9"},
      {NoSuchBucket{"b1", "m"}, R"({"kind":"NoSuchBucket","bucket":"b1","message":"m"})",
       R"({"bucket":"b1","kind":"NoSuchBucket","message":"m"})", "no such bucket: b1"},
      {NoSuchKey{"b1", "a/b.txt", "m"}, R"({"kind":"NoSuchKey","bucket":"b1","key":"a/b.txt","message":"m"})",
       R"({"bucket":"b1","key":"a/b.txt","kind":"NoSuchKey","message":"m"})", "no such key: b1/a/b.txt"},
      {RegionRedirect{"b1", std::nullopt, "m"},
       R"({"kind":"RegionRedirect","bucket":"b1","region":null,"message":"m"})",
       R"({"bucket":"b1","kind":"RegionRedirect","message":"m","region":null})", "bucket b1 is in another region"},
      {RegionRedirect{"b1", "eu-west-1", "m"},
       R"({"kind":"RegionRedirect","bucket":"b1","region":"eu-west-1","message":"m"})",
       R"({"bucket":"b1","kind":"RegionRedirect","message":"m","region":"eu-west-1"})",
       "bucket b1 is in another region"},
      {Throttled{std::nullopt, "slow"}, R"({"kind":"Throttled","retryAfterMs":null,"message":"slow"})",
       R"({"kind":"Throttled","message":"slow","retryAfterMs":null})", "throttled: slow"},
      {Throttled{1500, "slow"}, R"({"kind":"Throttled","retryAfterMs":1500,"message":"slow"})",
       R"({"kind":"Throttled","message":"slow","retryAfterMs":1500})", "throttled: slow"},
      {Network{"down"}, R"({"kind":"Network","message":"down"})", R"({"kind":"Network","message":"down"})",
       "network error: down"},
      {PathRejected{"../x", PathRejectReason::Traversal, "m"},
       R"({"kind":"PathRejected","key":"../x","reason":"Traversal","message":"m"})",
       R"({"key":"../x","kind":"PathRejected","message":"m","reason":"Traversal"})", "path rejected (Traversal): m"},
      {Conflict{"b/k", "m"}, R"({"kind":"Conflict","target":"b/k","message":"m"})",
       R"({"kind":"Conflict","message":"m","target":"b/k"})", "conflict: m"},
      {Cancelled{"stopped"}, R"({"kind":"Cancelled","message":"stopped"})",
       R"({"kind":"Cancelled","message":"stopped"})", "cancelled"},
      {InvalidInput{"destination.keyPrefix", "m"},
       R"({"kind":"InvalidInput","field":"destination.keyPrefix","message":"m"})",
       R"({"field":"destination.keyPrefix","kind":"InvalidInput","message":"m"})",
       "invalid input (destination.keyPrefix): m"},
      {NotImplemented{"objects_frob", "m"}, R"({"kind":"NotImplemented","command":"objects_frob","message":"m"})",
       R"({"command":"objects_frob","kind":"NotImplemented","message":"m"})", "not implemented: objects_frob"},
      {UpdateVerificationFailed{"sig"}, R"({"kind":"UpdateVerificationFailed","message":"sig"})",
       R"({"kind":"UpdateVerificationFailed","message":"sig"})", "update verification failed: sig"},
      {UpdateUnavailable{UpdateUnavailableReason::PackageManaged, "m"},
       R"({"kind":"UpdateUnavailable","reason":"PackageManaged","message":"m"})",
       R"({"kind":"UpdateUnavailable","message":"m","reason":"PackageManaged"})",
       "update unavailable (PackageManaged): m"},
      {BrowserUnavailable{"m"}, R"({"kind":"BrowserUnavailable","message":"m"})",
       R"({"kind":"BrowserUnavailable","message":"m"})", "no browser available: m"},
      {Internal{""}, R"({"kind":"Internal","message":""})", R"({"kind":"Internal","message":""})", "internal error: "},
  };
}

TEST(CoreError, EveryKindRendersExactly) {
  for (const Rendering& r : all_kinds()) {
    // Adds the row's compact text to every failure below, so the kind that broke can be told
    // apart.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(to_json_text(r.error), r.text);
    // The IPC writer is handed a copy, because the row is const and its error is still needed on
    // the lines after.
    EXPECT_EQ(to_ipc_json(CoreError(r.error)), r.ipc);
    EXPECT_EQ(display_text(r.error), r.display);
    // Formatting through fmt must agree with `display_text`, so log lines and displayed text read
    // the same.
    EXPECT_EQ(fmt::format("{}", r.error), r.display);
    // In a fmt string "{{" stands for one brace, so the pattern becomes {"kind":"AccessDenied" for
    // the first row. Finding it at position 0 proves that `kind` leads the compact form.
    EXPECT_EQ(r.text.find(fmt::format(R"({{"kind":"{}")", error_kind_name(r.error))), 0u);
  }
}

// The array must list exactly `kErrorKindCount` names in enum order, because the loop uses one
// index for both. A new kind needs its name added here at the same position.
TEST(CoreError, KindsAreDeclaredInOrderWithTheirNames) {
  const char* names[] = {"AccessDenied",
                         "ExpiredToken",
                         "InvalidToken",
                         "SignatureDoesNotMatch",
                         "MfaRequired",
                         "AccountMismatch",
                         "CredentialStoreUnavailable",
                         "UnknownAccountContext",
                         "NoSuchBucket",
                         "NoSuchKey",
                         "RegionRedirect",
                         "Throttled",
                         "Network",
                         "PathRejected",
                         "Conflict",
                         "Cancelled",
                         "InvalidInput",
                         "NotImplemented",
                         "UpdateVerificationFailed",
                         "UpdateUnavailable",
                         "BrowserUnavailable",
                         "Internal"};
  for (std::size_t i = 0; i < kErrorKindCount; ++i) {
    // The cast relies on the enumerators running from 0 without gaps.
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error_kind_name(kind), names[i]);
    // Checking the reverse lookup as well means that two kinds cannot share a name unnoticed.
    EXPECT_EQ(error_kind_from_name(names[i]), kind);
    // Throttled and Network are the only retryable kinds; any other kind that becomes retryable
    // fails here.
    EXPECT_EQ(is_retryable(kind), kind == ErrorKind::Throttled || kind == ErrorKind::Network);
  }
  // Names are matched by exact case, and an unknown name gives `nullopt` instead of a default
  // kind.
  EXPECT_EQ(error_kind_from_name("network"), std::nullopt);
}

TEST(CoreError, RetryableRegardlessOfTheWait) {
  // A throttled error without a suggested wait is retryable all the same: the kind decides, not
  // the field.
  EXPECT_TRUE(is_retryable(Throttled{std::nullopt, "m"}));
  EXPECT_TRUE(is_retryable(Throttled{1500, "m"}));
  EXPECT_TRUE(is_retryable(Network{"m"}));
  EXPECT_FALSE(is_retryable(Conflict{"t", "m"}));
  EXPECT_FALSE(is_retryable(AccessDenied{"m"}));
  EXPECT_FALSE(is_retryable(invalid_input("f", "m")));
  EXPECT_FALSE(is_retryable(internal_error("m")));
}

TEST(CoreError, EscapesTextInJsonButNotInTheDisplayText) {
  // Covers a quote in the field name and, in the message, a newline, a backslash, a tab, a
  // two-byte UTF-8 letter and a control character.
  const CoreError e = invalid_input("na\"me", "line1\nline2 \\ \t caf\xC3\xA9 \x01");
  EXPECT_EQ(to_json_text(e),
            "{\"kind\":\"InvalidInput\",\"field\":\"na\\\"me\",\"message\":\"line1\\nline2 \\\\ "
            "\\t caf\xC3\xA9 \\u0001\"}");
  // The display text is meant for reading, not parsing, so the same characters come through
  // untouched, quote included.
  EXPECT_EQ(display_text(e), "invalid input (na\"me): line1\nline2 \\ \t caf\xC3\xA9 \x01");
}

// A third text form, distinct from the JSON ones: field names are in snake case, and optional
// values read None or Some(...).
TEST(CoreError, DebugTextNamesEveryFieldInDeclaredOrder) {
  EXPECT_EQ(debug_text(RegionRedirect{"b", std::nullopt, "say \"x\""}),
            R"(RegionRedirect { bucket: "b", region: None, message: "say \"x\"" })");
  EXPECT_EQ(debug_text(RegionRedirect{"b", "eu-west-1", "m"}),
            R"(RegionRedirect { bucket: "b", region: Some("eu-west-1"), message: "m" })");
  EXPECT_EQ(debug_text(Throttled{1500, "m"}), R"(Throttled { retry_after_ms: Some(1500), message: "m" })");
  // Strings in the debug form are quoted and escaped, so the newline appears as \n and the text
  // stays on one line.
  EXPECT_EQ(debug_text(MfaRequired{"a", "s", "m\n"}),
            R"(MfaRequired { account_context_id: "a", mfa_serial: "s", message: "m\n" })");
  // The reason is written as a bare name, without the quotes a string would get.
  EXPECT_EQ(debug_text(PathRejected{"k", PathRejectReason::ReservedLocation, "m"}),
            R"(PathRejected { key: "k", reason: ReservedLocation, message: "m" })");
  EXPECT_EQ(debug_text(Cancelled{""}), R"(Cancelled { message: "" })");
}

TEST(CoreError, CopiesAreDeepAndCompareByValue) {
  CoreError a = NoSuchKey{"b", "k", "m"};
  // The two must be equal before the change; otherwise the later inequality would prove nothing.
  CoreError b = a;
  EXPECT_EQ(a, b);
  // The change is made through the copy's variant. If copies shared their contents, `a` would
  // change too, and both the inequality and the key check on `a` would fail.
  std::get<NoSuchKey>(b.variant()).key = "other";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.get_if<NoSuchKey>()->key, "k");
  EXPECT_EQ(a.message(), "m");
  EXPECT_TRUE(a.is<NoSuchKey>());
}

// Errors are also written as members of other records, so the writer overload for an optional has
// to produce exactly one value after a key, whether or not there is an error.
TEST(CoreError, EmbedsInRecordsAndWritesNullForNone) {
  std::string out;
  qv::json::Writer w(out);
  // The chain ends on a key, leaving the writer waiting for a value; `write_json` supplies it as a
  // nested object.
  w.begin_object().key("seq").u64(3).key("error");
  write_json(w, std::optional<CoreError>(Network{"x"}));
  w.key("lastError");
  // An empty optional writes null. Writing nothing would leave "lastError" without a value and
  // make the record invalid JSON.
  write_json(w, std::optional<CoreError>());
  w.end_object();
  EXPECT_EQ(out, R"({"seq":3,"error":{"kind":"Network","message":"x"},"lastError":null})");
}

}  // namespace
}  // namespace qv::core

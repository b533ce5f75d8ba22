// The pure rules of deletion: typed phrases and folder labels, per-key failure reasons and
// sentences, matching error entries to targets, and the order of a version listing.

#include <gtest/gtest.h>

#include "core/delete/engine.hpp"
#include "core/delete/failures.hpp"
#include "core/delete/plan.hpp"
#include "core/delete/text.hpp"
#include "core/delete/versions.hpp"

namespace qv::core::deletion {
namespace {

// In Current mode a single prefix asks for its last folder name, provided that name can be typed
// reliably. Otherwise the phrase gives the object count. With no prefixes, up to 100 objects need
// no phrase at all.
TEST(DeletePhrase, FolderLabelsAndCountPhrases) {
  // A `phrase` of `nullopt` means that nothing has to be typed.
  struct Case {
    std::vector<std::string> prefixes;
    std::uint64_t objects;
    std::optional<std::string> phrase;
  };
  const std::string label64(64, 'x');
  // 32 + 1 + 31 = 64 characters, but 65 bytes because the accented letter takes two. A limit
  // counted in bytes would reject it.
  const std::string accented64 = std::string(32, 'y') + "\xC3\xA9" + std::string(31, 'y');  // 65 bytes
  // "photos/2023/" loses its trailing slash and keeps the last segment, "2023". "a//" loses both
  // slashes, while "/" has nothing left and falls back to the count. Two prefixes have no single
  // folder to name, so they also use the count. The wording is fixed, so one object still reads "1
  // objects".
  const std::vector<Case> cases = {
      {{}, 100, std::nullopt},
      {{}, 101, "delete 101 objects"},
      {{"photos/2023/"}, 3, "2023"},
      {{"a//"}, 1, "a"},
      {{"/"}, 7, "delete 7 objects"},
      {{"x/ /"}, 2, "delete 2 objects"},               // a label of one space
      {{label64 + "/"}, 0, label64},                   // 64 characters serve
      {{label64 + "x/"}, 0, "delete 0 objects"},       // 65 do not
      {{"d/" + accented64 + "/"}, 1, accented64},      // counted in characters, not bytes
      {{"d/ab\xE2\x80\x8B/"}, 1, "delete 1 objects"},  // a zero-width space
      {{"d/\xC2\xA0x/"}, 1, "delete 1 objects"},       // outer no-break space
      {{"d/Caf\xC3\xA9/"}, 1, "Caf\xC3\xA9"},          // used unchanged
      {{"a/", "a/b/"}, 4, "delete 4 objects"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirmation_phrase(DeleteMode::Current, c.prefixes, c.objects), c.phrase)
        << (c.prefixes.empty() ? "" : c.prefixes[0]);
  }
  // Versions mode asks for the same words whatever the size: one object without prefixes would
  // need no phrase in Current mode.
  EXPECT_EQ(confirmation_phrase(DeleteMode::Versions, {}, 1), "permanently delete");
}

// The message can outrank the code: AccessDenied becomes MfaDeleteRequired or ObjectLocked when
// its text says so, and stays AccessDenied only when no such wording is found.
TEST(DeleteFailures, ReasonsFollowTheRulesInOrder) {
  struct Case {
    const char* code;
    const char* message;
    DeleteFailureReason reason;
  };
  const std::vector<Case> cases = {
      {"AccessDenied", "Access Denied", DeleteFailureReason::AccessDenied},
      {"AccessDenied", "Mfa Authentication must be used for this request", DeleteFailureReason::MfaDeleteRequired},
      {"AccessDenied", "The bucket has MFA Delete enabled", DeleteFailureReason::MfaDeleteRequired},
      {"AccessDenied", "Object is WORM protected and cannot be overwritten: retention period",
       DeleteFailureReason::ObjectLocked},
      {"AccessDenied", "RETENT\xC4\xB0ON", DeleteFailureReason::AccessDenied},  // İ lower-cases to i + U+0307
      {"accessdenied", "nothing to see", DeleteFailureReason::Other},
      {"objectlocked", "", DeleteFailureReason::ObjectLocked},
      {"InvalidRequest", "a LEGAL HOLD is in place", DeleteFailureReason::ObjectLocked},
      {"NOSUCHVERSION", "", DeleteFailureReason::NoSuchVersion},
      {"SLOWDOWN", "", DeleteFailureReason::Throttled},
      {"TooManyRequestsException", "", DeleteFailureReason::Throttled},
      {"AllAccessDisabled", "", DeleteFailureReason::AccessDenied},
      {"InternalError", "We encountered an internal error", DeleteFailureReason::Other},
      {"NoSuchKey", "", DeleteFailureReason::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_delete_failure(c.code, c.message), c.reason) << c.code << " / " << c.message;
}

TEST(DeleteFailures, SentencesAreTrimmedAndCut) {
  // Space, tab and the ideographic space U+3000 all count as white space. The message trims to
  // nothing, and a sentence for the reason takes its place.
  EXPECT_EQ(delete_failure_message(DeleteFailureReason::Throttled, " \t\xE3\x80\x80"),
            "The service is throttling requests. Try this object again later.");
  EXPECT_EQ(delete_failure_message(DeleteFailureReason::Other, ""), "The service refused to delete this object.");
  EXPECT_EQ(delete_failure_message(DeleteFailureReason::Other, "  Access Denied \n"), "Access Denied");
  // Exactly 200 characters is still within the limit and gets no ellipsis.
  const std::string exact(200, 'm');
  EXPECT_EQ(delete_failure_message(DeleteFailureReason::Other, exact), exact);
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // 250 characters, 500 bytes
  const std::string cut = delete_failure_message(DeleteFailureReason::Other, long_text);
  // 200 characters are kept and one ellipsis is added, making 201.
  EXPECT_EQ(scalar_count(cut), 201u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  // The 200 kept letters take two bytes each, so the first 400 bytes must be unchanged. A cut
  // counted in bytes would keep only half as many.
  EXPECT_EQ(cut.substr(0, 400), long_text.substr(0, 400));
}

TEST(DeleteText, WhiteSpaceAndCasing) {
  // An en space in front and a line separator behind are trimmed; the space between the letters
  // stays.
  EXPECT_EQ(trim_white_space("\xE2\x80\x82 a b\xE2\x80\xA8"), "a b");
  EXPECT_EQ(trim_white_space("\xC3"), "\xC3");  // a stray byte is kept
  // The capital sigma ends its word yet becomes the ordinary small sigma, not the word-final form,
  // so the mapping takes no account of position.
  EXPECT_EQ(full_lower("ABC \xC3\x89\xCE\xA3"), "abc \xC3\xA9\xCF\x83");
  // Lower-casing can lengthen text: one code point of two bytes becomes "i" plus a combining dot,
  // three bytes in all.
  EXPECT_EQ(full_lower("\xC4\xB0"), "i\xCC\x87");
  // A byte that is not valid UTF-8 passes through, and the letter after it is still lowered. The
  // literals are split because B is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(full_lower("a\xFF"
                       "B"),
            "a\xFF"
            "b");
}

// Builds an error entry in which only the key and version vary, the two values the matching tests
// are about.
aws::s3::DeleteObjectError entry(std::string key, std::optional<std::string> version = std::nullopt) {
  return aws::s3::DeleteObjectError{std::move(key), std::move(version), "AccessDenied", ""};
}

TEST(DeleteMatching, ErrorsFindTheirTargets) {
  // In Current mode the targets carry no version, so a version named by the error is ignored and
  // the key alone decides.
  const std::vector<DeleteTarget> current = {{"a", std::nullopt}, {"b", std::nullopt}};
  EXPECT_EQ(match_delete_error(DeleteMode::Current, current, entry("b", "whatever")),
            (DeleteTarget{"b", std::nullopt}));
  EXPECT_EQ(match_delete_error(DeleteMode::Current, current, entry("B")), std::nullopt);  // case counts
  EXPECT_EQ(match_delete_error(DeleteMode::Current, current, entry("")), std::nullopt);

  // In Versions mode a named version must match together with its key: k with v3 finds nothing,
  // even though k is a target. An error without a version is matched only when its key belongs to
  // one target, as `solo` does.
  const std::vector<DeleteTarget> versions = {{"k", "v1"}, {"k", "v2"}, {"solo", "s1"}};
  EXPECT_EQ(match_delete_error(DeleteMode::Versions, versions, entry("k", "v2")), (DeleteTarget{"k", "v2"}));
  EXPECT_EQ(match_delete_error(DeleteMode::Versions, versions, entry("k", "v3")), std::nullopt);
  EXPECT_EQ(match_delete_error(DeleteMode::Versions, versions, entry("k")), std::nullopt);  // ambiguous
  EXPECT_EQ(match_delete_error(DeleteMode::Versions, versions, entry("solo")), (DeleteTarget{"solo", "s1"}));
}

// Every row has the same key, so only the order within a key is tested. "old" leads because it is
// the latest, despite its time of 1. "new" follows with 200, then the three rows at 100 by version
// id bytes, where "a" sorts before its extension "ab". "z" has no time and comes last.
TEST(VersionOrder, LatestThenNewestThenVersionBytes) {
  std::vector<ObjectVersion> v = {
      {"k", "b", false, false, 0, 100, {}, {}},   {"k", "a", false, false, 0, 100, {}, {}},
      {"k", "old", true, true, 0, 1, {}, {}},     {"k", "z", false, false, 0, std::nullopt, {}, {}},
      {"k", "new", false, false, 0, 200, {}, {}}, {"k", "ab", false, false, 0, 100, {}, {}},
  };
  sort_versions(v);
  std::vector<std::string> ids;
  for (const auto& e : v) ids.push_back(e.version_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "new", "a", "ab", "b", "z"}));

  aws::s3::ListObjectVersionsResult page;
  page.next_key_marker = "k";
  EXPECT_EQ(next_version_markers(page), std::nullopt);  // not truncated
  page.is_truncated = true;
  // The key marker is enough to continue; the version marker is passed on as absent. Without a key
  // marker there is nowhere to resume, so a truncated page then gives no markers either.
  EXPECT_EQ(next_version_markers(page), (VersionMarkers{"k", std::nullopt}));
  page.next_key_marker.reset();
  EXPECT_EQ(next_version_markers(page), std::nullopt);
}

}  // namespace
}  // namespace qv::core::deletion

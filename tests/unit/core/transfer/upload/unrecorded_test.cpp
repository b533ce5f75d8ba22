/*
 * Checks which multipart uploads in a listing may be aborted as leftovers of create requests whose
 * answers never arrived. One predicate ties a single upload to a request by who made it and when;
 * the verdict function builds on the same window, weighs the uploads of a key against the number
 * of unanswered requests, and aborts nothing when there are more uploads than requests can
 * explain. A last test derives the length of the window from the request's timeouts. The tables
 * share one journalled moment and a limit of 40 s.
 */
#include "core/transfer/upload/unrecorded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
namespace s3 = qv::aws::s3;

// Deliberately not a whole second, so that rows with listings cut to whole seconds differ from
// rows with milliseconds.
constexpr std::int64_t kAsked = 1'800'000'000'400;  // the journalled moment, 400 ms into its second
constexpr std::chrono::milliseconds kLimit = 40s;

// Builds an entry with a fixed key and upload id; an empty initiator or owner stands for a listing
// that leaves that name out.
s3::MultipartUploadEntry listed(std::int64_t initiated_ms, std::optional<std::string> initiator,
                                std::optional<std::string> owner = std::nullopt) {
  s3::MultipartUploadEntry u;
  u.key = "k";
  u.upload_id = "u";
  u.initiated = aws::TimePoint(std::chrono::milliseconds(initiated_ms));
  u.initiator.id = std::move(initiator);
  u.owner.id = std::move(owner);
  return u;
}

TEST(UnrecordedUploads, OnlyTheAccountsOwnUploadWithinTheRequestsTimeIsTakenForIt) {
  // The two principals fill one field each: the first is known by an id, the second by its ARN.
  // The rows compare these with the listed initiator, and with the owner where no initiator is
  // listed.
  const AccountPrincipal user{std::nullopt, std::string("qv-tester")};
  const AccountPrincipal iam{std::string("arn:aws:iam::123456789012:user/me"), std::nullopt};
  struct Case {
    const char* what;
    s3::MultipartUploadEntry upload;
    AccountPrincipal principal;
    bool ours;
  };
  // The window runs from 1 s before the moment to 40 s after it, both ends included: -1'000 ms
  // passes and -1'001 ms does not. A time listed in whole seconds gets more room, as its
  // milliseconds may have been cut. The moment ends in 0.400 s, so -1'400 ms is the whole second
  // before and could really be up to 999 ms later, inside the window; -2'400 ms could not.
  const std::vector<Case> cases = {
      {"the owner, just after the moment", listed(kAsked + 30, "qv-tester"), user, true},
      {"the owner, at the end of the request's time", listed(kAsked + 40'000, "qv-tester"), user, true},
      {"the owner, a second before the moment (the service's clock is known to a second)",
       listed(kAsked - 1'000, "qv-tester"), user, true},
      {"the owner, 100 ms before the moment", listed(kAsked - 100, "qv-tester"), user, true},
      {"the owner, more than a second before the moment", listed(kAsked - 1'001, "qv-tester"), user, false},
      {"the owner, long after the request could have lasted", listed(kAsked + 60'000, "qv-tester"), user, false},
      {"listed in whole seconds, the moment's second", listed(kAsked - 400, "qv-tester"), user, true},
      {"listed in whole seconds, the second before", listed(kAsked - 1'400, "qv-tester"), user, true},
      {"listed in whole seconds, two seconds before", listed(kAsked - 2'400, "qv-tester"), user, false},
      {"another user, in the window", listed(kAsked + 30, "someone-else"), user, false},
      {"no initiator, the owner is the user", listed(kAsked + 30, std::nullopt, "qv-tester"), user, true},
      {"the caller's ARN", listed(kAsked + 30, "arn:aws:iam::123456789012:user/me"), iam, true},
      {"another IAM user of the account", listed(kAsked + 30, "arn:aws:iam::123456789012:user/you"), iam, false},
      {"the account's canonical id against a caller ARN", listed(kAsked + 30, "75aa57f0", "75aa57f0"), iam, false},
      {"a principal nothing was learned of", listed(kAsked + 30, "qv-tester"), AccountPrincipal{}, false},
      {"a listing that names nobody", listed(kAsked + 30, std::nullopt), user, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(made_by_request(c.upload, c.principal, kAsked, kLimit), c.ours) << c.what;
  }
  s3::MultipartUploadEntry undated = listed(kAsked + 30, "qv-tester");
  // Without a start time the upload cannot be placed in the window, so it is not taken for ours
  // even though the initiator fits.
  undated.initiated.reset();
  EXPECT_FALSE(made_by_request(undated, user, kAsked, kLimit));
}

TEST(UnrecordedUploads, OnlyTheOneUploadOfTheWindowIsAbortedAndTwoAreLeftAlone) {
  // A service that lists every upload under the bucket owner (RGW) cannot tell ours from another
  // user's by the initiator: two uploads of the key within the window leave both to the lifecycle.
  const AccountPrincipal user{std::nullopt, std::string("qv-tester")};
  // Takes the entry by value, so each row renames its own copy.
  const auto with_id = [](s3::MultipartUploadEntry u, std::string id, std::string key = "k") {
    u.upload_id = std::move(id);
    u.key = std::move(key);
    return u;
  };
  struct Case {
    const char* what;
    std::vector<s3::MultipartUploadEntry> listed;
    std::vector<std::string> aborted;
  };
  // Counting comes before ownership. Another user's upload of the same key inside the window also
  // uses up the single request, so "ours and another user's just after" aborts nothing. Uploads
  // outside the window or of another key do not count, which leaves "ours" as the only candidate
  // in the last three rows.
  const std::vector<Case> cases = {
      {"nothing listed", {}, {}},
      {"ours alone", {with_id(listed(kAsked + 30, "qv-tester"), "ours")}, {"ours"}},
      {"one in the window, another's", {with_id(listed(kAsked + 30, "someone-else"), "theirs")}, {}},
      {"ours and one of the same initiator just after",
       {with_id(listed(kAsked + 30, "qv-tester"), "ours"), with_id(listed(kAsked + 3'000, "qv-tester"), "theirs")},
       {}},
      {"ours and another user's just after",
       {with_id(listed(kAsked + 30, "qv-tester"), "ours"), with_id(listed(kAsked + 3'000, "someone-else"), "theirs")},
       {}},
      {"ours and one made before the moment",
       {with_id(listed(kAsked - 2'000, "qv-tester"), "before"), with_id(listed(kAsked + 30, "qv-tester"), "ours")},
       {"ours"}},
      {"ours and one of another key",
       {with_id(listed(kAsked + 30, "qv-tester"), "ours"), with_id(listed(kAsked + 40, "qv-tester"), "other", "k2")},
       {"ours"}},
      {"ours and one long after the request",
       {with_id(listed(kAsked + 30, "qv-tester"), "ours"), with_id(listed(kAsked + 90'000, "qv-tester"), "later")},
       {"ours"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unrecorded_uploads_to_abort(c.listed, "k", user, {kAsked}, kLimit).abort, c.aborted) << c.what;
  }
  // With a principal that holds neither name, even a lone upload in the window stays.
  EXPECT_TRUE(
      unrecorded_uploads_to_abort({with_id(listed(kAsked + 30, "qv-tester"), "ours")}, "k", {}, {kAsked}, kLimit)
          .abort.empty());
}

TEST(UnrecordedUploads, EachUploadOfTheWindowsNeedsAnUnansweredRequestOfItsOwn) {
  // Requests of one transfer whose answers never came: a lost answer and its retry 2 s later, a
  // run stopped while both were out, a retry long after the first. One request makes at most one
  // upload; the transfer's recorded upload is none of theirs.
  const AccountPrincipal user{std::nullopt, std::string("qv-tester")};
  const auto up = [](std::int64_t at, std::string id, std::string by = "qv-tester") {
    s3::MultipartUploadEntry u = listed(at, std::move(by));
    u.upload_id = std::move(id);
    return u;
  };
  // 2 s after the first request, so the two 40 s windows overlap and an upload at kRetry + 30 lies
  // in both.
  constexpr std::int64_t kRetry = kAsked + 2'000;
  // 600 s after the first request, far beyond its 40 s, so the windows are apart and an upload in
  // one cannot be explained by the other request.
  constexpr std::int64_t kLater = kAsked + 600'000;
  struct Case {
    const char* what;
    std::vector<std::int64_t> requests;
    std::vector<s3::MultipartUploadEntry> listed;
    // The upload the transfer already knows as its own. It is neither aborted nor counted: with
    // "lost" and "kept" in one window and one request, only "lost" needs explaining.
    std::optional<std::string> recorded;
    std::vector<std::string> aborted;
    // Tells a refusal because of surplus uploads from a list that is empty because nothing
    // matched.
    bool too_many;
  };
  // Equal totals are not enough. Two uploads at +30 and +60 ms with requests at 0 and 600 s are
  // too many, since both fit only the first request. Another user's upload takes up a request
  // without being aborted: two requests cover "one" and "theirs", and only "one" is returned. The
  // expected ids stand in the order of the listing, and the vector comparison checks that order.
  const std::vector<Case> cases = {
      {"no request", {}, {up(kAsked + 30, "a")}, std::nullopt, {}, false},
      {"a lost answer, its retry recorded",
       {kAsked},
       {up(kAsked + 30, "lost"), up(kRetry + 30, "kept")},
       "kept",
       {"lost"},
       false},
      {"a lost answer, the retry's upload completed",
       {kAsked},
       {up(kAsked + 30, "lost")},
       std::nullopt,
       {"lost"},
       false},
      {"stopped with two out: both",
       {kAsked, kRetry},
       {up(kAsked + 30, "one"), up(kRetry + 30, "two")},
       std::nullopt,
       {"one", "two"},
       false},
      {"stopped with two out, one made", {kAsked, kRetry}, {up(kRetry + 30, "two")}, std::nullopt, {"two"}, false},
      {"two requests, three uploads",
       {kAsked, kRetry},
       {up(kAsked + 30, "one"), up(kRetry + 30, "two"), up(kRetry + 40, "three")},
       std::nullopt,
       {},
       true},
      {"two uploads in the first window only, the second request far later",
       {kAsked, kLater},
       {up(kAsked + 30, "one"), up(kAsked + 60, "two")},
       std::nullopt,
       {},
       true},
      {"one upload in each of two far windows",
       {kAsked, kLater},
       {up(kAsked + 30, "one"), up(kLater + 30, "two")},
       std::nullopt,
       {"one", "two"},
       false},
      {"two out, one of them another user's",
       {kAsked, kRetry},
       {up(kAsked + 30, "one"), up(kRetry + 30, "theirs", "someone-else")},
       std::nullopt,
       {"one"},
       false},
      {"the recorded upload in a window is not counted",
       {kAsked},
       {up(kAsked + 30, "lost"), up(kAsked + 50, "kept")},
       "kept",
       {"lost"},
       false},
      {"uploads outside every window are left",
       {kAsked, kRetry},
       {up(kAsked - 5'000, "before"), up(kLater, "after")},
       std::nullopt,
       {},
       false},
      {"requests in any order",
       {kRetry, kAsked},
       {up(kRetry + 30, "two"), up(kAsked + 30, "one")},
       std::nullopt,
       {"two", "one"},
       false},
  };
  for (const Case& c : cases) {
    const UnrecordedVerdict v = unrecorded_uploads_to_abort(c.listed, "k", user, c.requests, kLimit, c.recorded);
    EXPECT_EQ(v.abort, c.aborted) << c.what;
    EXPECT_EQ(v.too_many, c.too_many) << c.what;
  }
}

TEST(UnrecordedUploads, ARequestsTimeIsItsAttemptLimitOrItsConnectAndIdleLimits) {
  // The limits stand in the order connect, attempt, idle, and zero means none. An attempt limit
  // counts alone, so 60 s is not raised by the 10 s for connecting.
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 60s, 0ms}), std::optional(std::chrono::milliseconds(60s)));
  // Without an attempt limit the connect and idle limits add up: 10 s + 30 s = 40 s. If either of
  // them is missing, as in the two rows below, there is no bound and no value is returned.
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 0ms, 30s}), std::optional(std::chrono::milliseconds(40s)));
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 0ms, 0ms}), std::nullopt);
  EXPECT_EQ(request_time_limit(http::Timeouts{0ms, 0ms, 30s}), std::nullopt);
}

}  // namespace
}  // namespace qv::core::transfer

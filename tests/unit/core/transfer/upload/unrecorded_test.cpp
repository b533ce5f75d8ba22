#include "core/transfer/upload/unrecorded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::core::transfer {
namespace {

using namespace std::chrono_literals;
namespace s3 = qv::aws::s3;

constexpr std::int64_t kAsked = 1'800'000'000'400;  // the journalled moment, 400 ms into its second
constexpr std::chrono::milliseconds kLimit = 40s;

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
  const AccountPrincipal user{std::nullopt, std::string("qv-tester")};
  const AccountPrincipal iam{std::string("arn:aws:iam::123456789012:user/me"), std::nullopt};
  struct Case {
    const char* what;
    s3::MultipartUploadEntry upload;
    AccountPrincipal principal;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"the owner, just after the moment", listed(kAsked + 30, "qv-tester"), user, true},
      {"the owner, at the end of the request's time", listed(kAsked + 40'000, "qv-tester"), user, true},
      {"the owner, a second before the moment", listed(kAsked - 1'000, "qv-tester"), user, false},
      {"the owner, 100 ms before the moment", listed(kAsked - 100, "qv-tester"), user, false},
      {"the owner, long after the request could have lasted", listed(kAsked + 60'000, "qv-tester"), user, false},
      {"listed in whole seconds, the moment's second", listed(kAsked - 400, "qv-tester"), user, true},
      {"listed in whole seconds, the second before", listed(kAsked - 1'400, "qv-tester"), user, false},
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
  undated.initiated.reset();
  EXPECT_FALSE(made_by_request(undated, user, kAsked, kLimit));
}

TEST(UnrecordedUploads, OnlyTheOneUploadOfTheWindowIsAbortedAndTwoAreLeftAlone) {
  // A service that lists every upload under the bucket owner (RGW) cannot tell ours from another
  // user's by the initiator: two uploads of the key within the window leave both to the lifecycle.
  const AccountPrincipal user{std::nullopt, std::string("qv-tester")};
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
    EXPECT_EQ(unrecorded_uploads_to_abort(c.listed, "k", user, kAsked, kLimit), c.aborted) << c.what;
  }
  EXPECT_TRUE(unrecorded_uploads_to_abort({with_id(listed(kAsked + 30, "qv-tester"), "ours")}, "k", {}, kAsked, kLimit)
                  .empty());
}

TEST(UnrecordedUploads, ARequestsTimeIsItsAttemptLimitOrItsConnectAndIdleLimits) {
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 60s, 0ms}), std::optional(std::chrono::milliseconds(60s)));
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 0ms, 30s}), std::optional(std::chrono::milliseconds(40s)));
  EXPECT_EQ(request_time_limit(http::Timeouts{10s, 0ms, 0ms}), std::nullopt);
  EXPECT_EQ(request_time_limit(http::Timeouts{0ms, 0ms, 30s}), std::nullopt);
}

}  // namespace
}  // namespace qv::core::transfer

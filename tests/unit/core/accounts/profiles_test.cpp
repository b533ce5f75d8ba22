/*
 * Checks how profiles from the shared AWS config and credentials files are merged, classified,
 * summarized and reported when unreadable. The tests point the code at temporary files through an
 * environment lookup, so the real home directory plays no part. list_shared_profiles yields one
 * set, and the summaries and the resolvability check work on that set, while
 * refresh_plaintext_flags starts again from the environment. For broken files, the captured log is
 * checked as well as the returned error.
 */
#include "core/accounts/profiles.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace qv::core::accounts {
namespace {

using testing::CapturedLog;
using testing::env_of;
using testing::TempDir;
using testing::write_text;

// Writes both texts to disk and builds a lookup that leads to them. The files must stay in place
// while env is in use, so keep the whole object alive, not just a copy of env.
struct Files {
  TempDir dir;
  aws::EnvLookup env;
  Files(std::string_view config, std::string_view credentials) {
    write_text(dir.path / "config", config);
    write_text(dir.path / "credentials", credentials);
    env = env_of({{"AWS_CONFIG_FILE", (dir.path / "config").string()},
                  {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "credentials").string()},
                  {"HOME", dir.path.string()}});
  }
};

TEST(SharedProfiles, KindsSummariesAndPlainTextKeys) {
  Files f(R"([profile b]
region = eu-west-1
[profile a]
role_arn = arn:aws:iam::1:role/r
credential_process = /bin/true
[profile ab]
role_arn = arn:aws:iam::1:role/r
source_profile = a
mfa_serial = arn:aws:iam::1:mfa/me
[profile B]
aws_access_key_id = AKIAPLAIN
role_arn =
[profile cp]
credential_process = /bin/true
aws_access_key_id = AKIA
[profile spaces]
aws_access_key_id =    
[profile ssoonly]
sso_start_url = https://x.awsapps.com/start
[profile empty]
[profile secretonly]
aws_secret_access_key = s
[profile blanks]
mfa_serial =
region =
)",
          R"([static]
aws_access_key_id = AKIASTATIC
aws_secret_access_key = secret
[b]
region = us-west-2
)");
  auto set = list_shared_profiles(f.env);
  ASSERT_TRUE(set) << set.error().message();
  auto list = profile_summaries(*set);
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.name);
  // Names come out in byte order, so upper-case "B" precedes "a". Profile "b" stands in both files
  // but is listed once.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "blanks", "cp", "empty", "secretonly", "spaces",
                                             "ssoonly", "static"}));
  // Dereferences the result unchecked, so pass only names that are in the set.
  auto get = [&](const std::string& n) { return *summarize_profile(*set, n); };
  EXPECT_EQ(get("B").kind, ProfileKind::Static);
  // An empty role_arn is kept as an empty text, yet it doesn't turn the profile into an AssumeRole
  // one.
  EXPECT_EQ(get("B").roleArn, "");
  // "a" also has a credential_process; the role takes precedence. In "cp" the process in turn
  // takes precedence over the access key.
  EXPECT_EQ(get("a").kind, ProfileKind::AssumeRole);
  EXPECT_TRUE(get("ab").requiresMfa);
  EXPECT_EQ(get("b").region, "us-west-2");  // the credentials file wins
  EXPECT_EQ(get("cp").kind, ProfileKind::CredentialProcess);
  // A key ID made only of blanks counts as no key.
  EXPECT_EQ(get("spaces").kind, ProfileKind::Other);
  EXPECT_EQ(get("ssoonly").kind, ProfileKind::Sso);
  EXPECT_FALSE(get("ssoonly").ssoSession);
  EXPECT_EQ(get("empty").kind, ProfileKind::Other);
  EXPECT_FALSE(get("empty").region);
  EXPECT_FALSE(get("blanks").requiresMfa);
  // A blank region is an empty text, whereas "empty" above has no region at all.
  EXPECT_EQ(get("blanks").region, "");

  auto plain = refresh_plaintext_flags(f.env);
  std::sort(plain.begin(), plain.end());
  // The kind doesn't decide this list: "cp" is in it although its kind is CredentialProcess, and
  // "B" is not although its kind is Static.
  EXPECT_EQ(plain, (std::vector<std::string>{"cp", "static"}));

  EXPECT_EQ(
      profile_summaries_to_json({get("ab")}),
      R"([{"name":"ab","kind":"AssumeRole","region":null,"ssoSession":null,"roleArn":"arn:aws:iam::1:role/r","requiresMfa":true}])");

  // Turns success into an empty string, so both outcomes can be compared as text.
  auto msg = [&](const std::string& n) {
    auto r = check_profile_resolvable(*set, n);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(msg("static"), "");
  EXPECT_EQ(msg("missing"), "No profile named \"missing\" is configured in ~/.aws.");
  EXPECT_TRUE(msg("ab").starts_with("Profile \"ab\" needs an MFA code."));
  EXPECT_EQ(msg("a"), "");
}

TEST(SharedProfiles, MissingFilesAreEmptyAndBrokenFilesFailWithoutQuotingTheLine) {
  TempDir dir;
  auto none = list_shared_profiles(env_of({{"AWS_CONFIG_FILE", (dir.path / "nope").string()},
                                           {"AWS_SHARED_CREDENTIALS_FILE", (dir.path / "nope2").string()},
                                           {"HOME", dir.path.string()}}));
  // Absent files count as having no profiles, which is a success and not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(profile_summaries(*none).empty());

  // The section header lacks its closing bracket, which makes the file unparsable, and the next
  // line holds a secret that must not leak into the log.
  Files broken("[profile x\naws_secret_access_key = SUPERSECRETVALUE\n", "");
  const auto mark = CapturedLog::instance().mark();
  auto r = list_shared_profiles(broken.env);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<errors::InvalidInput>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->field, "profileName");
  EXPECT_EQ(e->message, "The AWS config files could not be read. Check ~/.aws/config.");
  // This call has no error to return: the failure shows only as an empty list and a log entry.
  EXPECT_TRUE(refresh_plaintext_flags(broken.env).empty());
  const std::string logged = CapturedLog::instance().since(mark);
  EXPECT_NE(logged.find("could not read the shared AWS config files"), std::string::npos);
  EXPECT_NE(logged.find("could not inspect the AWS profiles"), std::string::npos);
  EXPECT_NE(logged.find("kind=InvalidInput"), std::string::npos);
  EXPECT_EQ(logged.find("SUPERSECRETVALUE"), std::string::npos);
  EXPECT_EQ(logged.find("[profile x"), std::string::npos);
}

}  // namespace
}  // namespace qv::core::accounts

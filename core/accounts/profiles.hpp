#pragma once
// The user's shared AWS configuration as a source of Profile accounts: reading the profile
// set, summarising profiles for the page and finding those that keep a key pair in plain text.
// Nothing is cached: every call reads both files again. The reads block (run them on the
// blocking pool).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/error/core_error.hpp"
#include "platform/aws/environment.hpp"
#include "platform/aws/shared_config.hpp"

namespace qv::core::accounts {

using ProfileSet = aws::SharedConfig;

enum class ProfileKind { Static, AssumeRole, CredentialProcess, Sso, Other };
std::string_view profile_kind_name(ProfileKind kind) noexcept;

struct ProfileSummary {
  std::string name;
  ProfileKind kind = ProfileKind::Other;
  std::optional<std::string> region;
  std::optional<std::string> ssoSession;
  std::optional<std::string> roleArn;
  bool requiresMfa = false;
};

// Reads both shared files (paths from AWS_CONFIG_FILE, AWS_SHARED_CREDENTIALS_FILE or the home
// folder). An unparsable file: WARN "could not read the shared AWS config files" and
// InvalidInput on "profileName". Missing or unreadable files count as empty.
std::expected<ProfileSet, CoreError> list_shared_profiles(const aws::EnvLookup& env);

// A key is set when present and not blank (Unicode white space only counts as blank).
bool profile_key_set(const aws::ConfigSection& profile, const std::string& key);
ProfileKind profile_kind(const aws::ConfigSection& profile);
bool profile_has_plaintext_keys(const ProfileSet& set, const std::string& name);
std::optional<ProfileSummary> summarize_profile(const ProfileSet& set, const std::string& name);
// Every profile's summary, names in ascending byte order.
std::vector<ProfileSummary> profile_summaries(const ProfileSet& set);
std::string profile_summaries_to_json(const std::vector<ProfileSummary>& list);

// The names of the profiles that keep a key pair in plain text; never fails (an unreadable
// configuration logs "could not inspect the AWS profiles" and gives the empty list).
std::vector<std::string> refresh_plaintext_flags(const aws::EnvLookup& env);

// InvalidInput on "profileName" when the profile is missing, needs an MFA code, or names a
// role without a way to get the source credentials.
std::expected<void, CoreError> check_profile_resolvable(const ProfileSet& set, const std::string& name);

}  // namespace qv::core::accounts

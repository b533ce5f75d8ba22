/*
 * Turns the shared AWS configuration into profile summaries, JSON, plaintext-key flags and a check
 * that a profile can be used. list_shared_profiles loads a ProfileSet, and the functions taking a
 * set answer from it without going back to the files, so passing one set to several of them gives
 * answers that agree. refresh_plaintext_flags loads a set of its own. Decisions on kind and
 * resolvability treat a blank value as absent, while summaries copy the stored text as it is.
 */
#include "core/accounts/profiles.hpp"

#include <algorithm>

#include "core/accounts/validation.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts {
namespace {
constexpr std::string_view kConfigTarget = "quorvane_core::accounts::config";

// The pointer leads into the section's own map, so use it only while the section lives unchanged.
// Null means the key is absent; a blank value still gives a pointer.
const std::string* find_key(const aws::ConfigSection& p, const std::string& key) {
  auto it = p.properties.find(key);
  return it == p.properties.end() ? nullptr : &it->second;
}
// Keeps a blank value: an empty region comes back as an empty string, not nullopt, and so reaches
// the JSON as "" rather than null.
std::optional<std::string> value_of(const aws::ConfigSection& p, const std::string& key) {
  const std::string* v = find_key(p, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}
}  // namespace

std::string_view profile_kind_name(ProfileKind kind) noexcept {
  switch (kind) {
    case ProfileKind::Static:
      return "Static";
    case ProfileKind::AssumeRole:
      return "AssumeRole";
    case ProfileKind::CredentialProcess:
      return "CredentialProcess";
    case ProfileKind::Sso:
      return "Sso";
    case ProfileKind::Other:
      break;
  }
  // Reached by Other and by a value outside the enum.
  return "Other";
}

std::expected<ProfileSet, CoreError> list_shared_profiles(const aws::EnvLookup& env) {
  auto loaded = aws::load_shared_config(aws::shared_config_paths(env), env);
  if (!loaded) {
    // The loader's error names the file, the line and the rule, never the line's text.
    QV_WARN(kConfigTarget, "could not read the shared AWS config files", {"error", loaded.error().describe()});
    return std::unexpected(
        invalid_input("profileName", "The AWS config files could not be read. Check ~/.aws/config."));
  }
  return std::move(*loaded);
}

bool profile_key_set(const aws::ConfigSection& p, const std::string& key) {
  const std::string* v = find_key(p, key);
  return v != nullptr && !trim_white_space(*v).empty();
}

// The order of the tests is the rule, since a profile may set several of these keys: one with both
// role_arn and aws_access_key_id is AssumeRole, not Static.
ProfileKind profile_kind(const aws::ConfigSection& p) {
  if (profile_key_set(p, "role_arn")) return ProfileKind::AssumeRole;
  if (profile_key_set(p, "sso_session") || profile_key_set(p, "sso_start_url")) return ProfileKind::Sso;
  if (profile_key_set(p, "credential_process")) return ProfileKind::CredentialProcess;
  if (profile_key_set(p, "aws_access_key_id")) return ProfileKind::Static;
  return ProfileKind::Other;
}

bool profile_has_plaintext_keys(const ProfileSet& set, const std::string& name) {
  const aws::ConfigSection* p = set.profile(name);
  if (p == nullptr) return false;
  // role_arn is tested for presence alone, so even a blank one keeps the profile off the list.
  return profile_key_set(*p, "aws_access_key_id") && find_key(*p, "role_arn") == nullptr;
}

std::optional<ProfileSummary> summarize_profile(const ProfileSet& set, const std::string& name) {
  const aws::ConfigSection* p = set.profile(name);
  if (p == nullptr) return std::nullopt;
  ProfileSummary s;
  s.name = name;
  s.kind = profile_kind(*p);
  s.region = value_of(*p, "region");
  s.ssoSession = value_of(*p, "sso_session");
  s.roleArn = value_of(*p, "role_arn");
  // Independent of the kind: a Static profile with mfa_serial also reports true, though
  // check_profile_resolvable refuses MFA only together with role_arn.
  s.requiresMfa = profile_key_set(*p, "mfa_serial");
  return s;
}

std::vector<ProfileSummary> profile_summaries(const ProfileSet& set) {
  std::vector<std::string> names;
  for (const auto& [name, section] : set.profiles) names.push_back(name);
  std::sort(names.begin(), names.end());  // byte order of the UTF-8 texts
  std::vector<ProfileSummary> out;
  for (const auto& n : names)
    if (auto s = summarize_profile(set, n)) out.push_back(std::move(*s));
  return out;
}

std::string profile_summaries_to_json(const std::vector<ProfileSummary>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // Writes null for a missing value, so each object carries the same members.
  auto opt = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v)
      w.member(k, *v);
    else
      w.member_null(k);
  };
  for (const auto& s : list) {
    w.begin_object();
    w.member("name", s.name);
    w.member("kind", profile_kind_name(s.kind));
    opt("region", s.region);
    opt("ssoSession", s.ssoSession);
    opt("roleArn", s.roleArn);
    w.member("requiresMfa", s.requiresMfa);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::vector<std::string> refresh_plaintext_flags(const aws::EnvLookup& env) {
  auto set = list_shared_profiles(env);
  // The loader has already logged the details, so only the error kind is added here. Callers can't
  // tell this empty list from one where no profile matched.
  if (!set) {
    QV_WARN(kConfigTarget, "could not inspect the AWS profiles", {"kind", error_kind_name(set.error())});
    return {};
  }
  std::vector<std::string> names;
  for (const auto& [name, section] : set->profiles)
    if (profile_has_plaintext_keys(*set, name)) names.push_back(name);
  return names;
}

std::expected<void, CoreError> check_profile_resolvable(const ProfileSet& set, const std::string& name) {
  const aws::ConfigSection* p = set.profile(name);
  if (p == nullptr)
    return std::unexpected(invalid_input("profileName", "No profile named \"" + name + "\" is configured in ~/.aws."));
  const bool role = profile_key_set(*p, "role_arn");
  // Tested before the source check, so a role lacking both a code and a source gets the MFA
  // message.
  if (role && profile_key_set(*p, "mfa_serial"))
    return std::unexpected(
        invalid_input("profileName", "Profile \"" + name +
                                         "\" needs an MFA code. Add the base profile, then add an assume-role "
                                         "account on top of it so Quorvane can prompt for the code."));
  // One of the three keys is enough. A role with only aws_access_key_id beside it is refused, and
  // so is one whose source_profile is blank. Profiles without role_arn skip both tests and pass.
  if (role && !profile_key_set(*p, "source_profile") && !profile_key_set(*p, "sso_session") &&
      !profile_key_set(*p, "credential_process"))
    return std::unexpected(
        invalid_input("profileName", "Profile \"" + name +
                                         "\" has role_arn but no source_profile, sso_session or "
                                         "credential_process, so its credentials cannot be resolved."));
  return {};
}

}  // namespace qv::core::accounts

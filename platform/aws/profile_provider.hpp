#pragma once
// Credentials from the environment and from shared-config profiles, and the default chain.
//
// Profile rules, in this order: role_arn (assumed with STS, its source being source_profile,
// credential_source "Environment", the profile's own sso settings or credential_process; a
// profile with mfa_serial is refused because nothing here can ask for a code);
// sso_session / sso_start_url (the AWS CLI's cached sign-in token, exchanged with the portal's
// GetRoleCredentials); credential_process (an argument vector, no shell); static keys.
// The instance-metadata service (169.254.169.254) is never contacted, whatever
// AWS_EC2_METADATA_DISABLED says, and credential_source Ec2InstanceMetadata or EcsContainer is
// refused. Files are read afresh on every resolution, on the blocking pool; the cached sign-in
// file is opened first (no link followed, never waiting) and read only when the open file is
// a regular file of at most 1 MiB.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/aws/provider.hpp"
#include "platform/aws/shared_config.hpp"
#include "platform/aws/transport.hpp"

namespace qv::aws {

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and the optional AWS_SESSION_TOKEN, read at each
// resolution. Provider name "environment".
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentCredentialsProvider(EnvLookup env = process_environment()) : env_(std::move(env)) {}
  boost::asio::awaitable<CredentialsOutcome> provide_credentials() override;
  // Nothing when the two key variables are not both set.
  static std::optional<Credentials> read(const EnvLookup& env);

 private:
  EnvLookup env_;
};

struct ProfileProviderOptions {
  std::string profile_name;                // empty: AWS_PROFILE, else "default"
  std::optional<SharedConfigPaths> paths;  // empty: shared_config_paths(env)
  std::optional<std::string> region;       // for STS and the portal when the profile names none
  std::shared_ptr<Transport> transport;    // for STS and the portal
  EnvLookup env = process_environment();
  std::chrono::milliseconds process_timeout{std::chrono::seconds(60)};
  // Runs one blocking job (file reads, the credential process) and resumes the caller when
  // it has returned; empty: the runtime's blocking pool.
  std::function<boost::asio::awaitable<void>(std::function<void()>)> blocking;
};

class ProfileCredentialsProvider final : public CredentialsProvider {
 public:
  explicit ProfileCredentialsProvider(ProfileProviderOptions options) : options_(std::move(options)) {}
  boost::asio::awaitable<CredentialsOutcome> provide_credentials() override;

 private:
  ProfileProviderOptions options_;
};

// Environment variables first, then the selected profile; fails with "no credentials were
// found" when neither yields any.
SharedCredentialsProvider default_credentials_chain(ProfileProviderOptions options);

// The AWS CLI's cache file of a sign-in: <cache>/<sha1 hex of the session name, or of the start
// URL for legacy profiles>.json, the cache being AWS_SSO_CACHE_DIR or ~/.aws/sso/cache.
std::filesystem::path sso_cache_file(const std::string& session_name_or_start_url, const EnvLookup& env);

}  // namespace qv::aws

#include "core/accounts/credentials/providers.hpp"

#include "core/accounts/basic_services.hpp"
#include "core/accounts/profiles.hpp"
#include "platform/aws/credential_process.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::credentials {
namespace {

constexpr std::string_view kClientTarget = "quorvane_core::accounts::client";
constexpr unsigned kMaxProfileHops = 5;
constexpr std::chrono::seconds kProcessTimeout{60};

using Result = std::expected<aws::Credentials, ProviderFailure>;

ProviderFailure no_credentials(std::string message) {
  return provider_failure(errors::InvalidToken{.message = std::move(message)});
}

asio::awaitable<void> run_blocking(const HttpOptions& http, std::function<void()> fn) {
  if (http.blocking) {
    auto pending = http.blocking(std::move(fn));
    co_await std::move(pending);
  } else {
    fn();
  }
}

std::optional<aws::Credentials> environment_keys(const aws::EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  return aws::Credentials(*id, *secret, env("AWS_SESSION_TOKEN"), std::nullopt, "environment");
}

// Resolves one profile of a loaded configuration: static keys, credential_process, or a role
// over source_profile / credential_source.
asio::awaitable<Result> resolve_profile(std::shared_ptr<const ProfileSet> set, std::string name,
                                        std::optional<std::string> region, aws::EnvLookup env, HttpOptions http,
                                        unsigned hops) {
  if (hops > kMaxProfileHops)
    co_return std::unexpected(no_credentials("The profile's source_profile chain is too long."));
  const aws::ConfigSection* p = set->profile(name);
  if (p == nullptr) co_return std::unexpected(no_credentials("No profile named \"" + name + "\" is configured in ~/.aws."));
  const bool has_role = profile_key_set(*p, "role_arn");
  if (!has_role && profile_key_set(*p, "aws_access_key_id") && profile_key_set(*p, "aws_secret_access_key")) {
    std::optional<std::string> token;
    if (profile_key_set(*p, "aws_session_token")) token = p->properties.at("aws_session_token");
    co_return aws::Credentials(p->properties.at("aws_access_key_id"), p->properties.at("aws_secret_access_key"),
                               token, std::nullopt, "profile");
  }
  if (!has_role && profile_key_set(*p, "credential_process")) {
    const std::string command = p->properties.at("credential_process");
    std::optional<std::expected<aws::Credentials, std::string>> out;
    auto pending = run_blocking(http, [&out, command] { out = aws::run_credential_process(command, kProcessTimeout); });
    co_await std::move(pending);
    if (!out || !*out) {
      QV_WARN(kClientTarget, "the profile's credential_process failed", {"profile", name},
              {"reason", out ? out->error() : std::string("not run")});
      co_return std::unexpected(no_credentials("The profile's credential_process did not return credentials."));
    }
    co_return std::move(**out);
  }
  if (has_role) {
    if (profile_key_set(*p, "mfa_serial"))
      co_return std::unexpected(provider_failure(invalid_input(
          "profileName", "Profile \"" + name +
                             "\" needs an MFA code. Add the base profile, then add an assume-role account on top of "
                             "it so Quorvane can prompt for the code.")));
    std::optional<Result> base;
    if (profile_key_set(*p, "source_profile")) {
      const std::string source = p->properties.at("source_profile");
      // A profile naming itself as its source uses its own static keys.
      if (source == name && profile_key_set(*p, "aws_access_key_id") && profile_key_set(*p, "aws_secret_access_key")) {
        base.emplace(aws::Credentials(p->properties.at("aws_access_key_id"),
                                      p->properties.at("aws_secret_access_key"), std::nullopt, std::nullopt, "profile"));
      } else {
        auto pending = resolve_profile(set, source, region, env, http, hops + 1);
        base.emplace(co_await std::move(pending));
      }
    } else if (profile_key_set(*p, "credential_source")) {
      if (p->properties.at("credential_source") == "Environment") {
        if (auto keys = environment_keys(env)) base.emplace(std::move(*keys));
      }
      if (!base) co_return std::unexpected(no_credentials("No credentials were found in the environment."));
    } else {
      co_return std::unexpected(no_credentials("Profile \"" + name +
                                               "\" has role_arn but no source_profile, sso_session or "
                                               "credential_process, so its credentials cannot be resolved."));
    }
    if (!*base) co_return std::unexpected(base->error());
    AssumeRoleInput in;
    in.role_arn = p->properties.at("role_arn");
    in.role_session_name = profile_key_set(*p, "role_session_name") ? p->properties.at("role_session_name")
                                                                    : std::string("quorvane");
    if (profile_key_set(*p, "duration_seconds")) {
      try {
        in.duration_seconds = static_cast<std::uint32_t>(std::stoul(p->properties.at("duration_seconds")));
      } catch (const std::exception&) {
        in.duration_seconds = 3600;
      }
    }
    if (profile_key_set(*p, "external_id")) in.external_id = p->properties.at("external_id");
    StsFactory sts;
    sts.region = profile_key_set(*p, "region") ? p->properties.at("region") : region.value_or("us-east-1");
    QV_INFO(kClientTarget, "assuming role", {"role_arn", in.role_arn}, {"with_mfa", false});
    auto pending = sts_assume_role(**base, std::move(in), sts, env, http);
    auto assumed = co_await std::move(pending);
    if (!assumed) co_return std::unexpected(provider_failure(assumed.error()));
    co_return std::move(*assumed);
  }
  if (profile_key_set(*p, "sso_session") || profile_key_set(*p, "sso_start_url"))
    co_return std::unexpected(provider_failure(errors::ExpiredToken{
        .message = "The IAM Identity Center session has expired. Sign in again."}));
  co_return std::unexpected(no_credentials("Profile \"" + name + "\" holds no credentials."));
}

asio::awaitable<std::expected<std::shared_ptr<const ProfileSet>, CoreError>> load_profiles(aws::EnvLookup env,
                                                                                         HttpOptions http) {
  std::optional<std::expected<ProfileSet, CoreError>> set;
  auto pending = run_blocking(http, [&set, env] { set = list_shared_profiles(env); });
  co_await std::move(pending);
  if (!set) co_return std::unexpected(internal_error("The AWS config files could not be read."));
  if (!*set) co_return std::unexpected(set->error());
  co_return std::make_shared<const ProfileSet>(std::move(**set));
}

}  // namespace

ProviderFailure provider_failure(CoreError error) {
  return ProviderFailure{ProviderFailureKind::ProviderError, "the credential source failed", std::move(error)};
}

asio::awaitable<Result> UnavailableProvider::resolve() { co_return std::unexpected(no_credentials(message_)); }

AssumeRoleProvider::~AssumeRoleProvider() {
  if (c_.external_id) credstore::wipe_string(*c_.external_id);
}

asio::awaitable<Result> AssumeRoleProvider::resolve() {
  AssumeRoleInput in;
  if (c_.mfa) {
    auto code = c_.mfa->slot->take();
    if (!code)
      co_return std::unexpected(provider_failure(
          errors::MfaRequired{.account_context_id = c_.mfa->context_id,
                              .mfa_serial = c_.mfa->serial,
                              .message = "Enter the current code from your MFA device to use this account."}));
    in.serial_number = c_.mfa->serial;
    in.token_code = std::string(code->view());
  }
  in.role_arn = c_.role_arn;
  in.role_session_name = c_.role_session_name;
  in.duration_seconds = c_.duration_seconds;
  in.external_id = c_.external_id;
  QV_INFO(kClientTarget, "assuming role", {"role_arn", c_.role_arn}, {"with_mfa", c_.mfa.has_value()});
  auto source_pending = c_.source->resolve();
  auto base = co_await std::move(source_pending);
  if (!base) {
    if (in.token_code) credstore::wipe_string(*in.token_code);
    if (in.external_id) credstore::wipe_string(*in.external_id);
    co_return std::unexpected(base.error());
  }
  auto pending = sts_assume_role(std::move(*base), std::move(in), c_.sts, c_.env, c_.http);
  auto assumed = co_await std::move(pending);
  if (!assumed) co_return std::unexpected(provider_failure(assumed.error()));
  co_return std::move(*assumed);
}

ProfileCredentialsProvider::ProfileCredentialsProvider(std::string profile, std::optional<std::string> region,
                                                       aws::EnvLookup env, HttpOptions http)
    : profile_(std::move(profile)), region_(std::move(region)), env_(std::move(env)), http_(std::move(http)) {}

asio::awaitable<Result> ProfileCredentialsProvider::resolve() {
  auto loading = load_profiles(env_, http_);
  auto set = co_await std::move(loading);
  if (!set) co_return std::unexpected(provider_failure(set.error()));
  auto pending = resolve_profile(*set, profile_, region_, env_, http_, 0);
  co_return co_await std::move(pending);
}

EnvironmentCredentialsProvider::EnvironmentCredentialsProvider(std::optional<std::string> region, aws::EnvLookup env,
                                                               HttpOptions http)
    : region_(std::move(region)), env_(std::move(env)), http_(std::move(http)) {}

asio::awaitable<Result> EnvironmentCredentialsProvider::resolve() {
  if (auto keys = environment_keys(env_)) co_return std::move(*keys);
  auto loading = load_profiles(env_, http_);
  auto set = co_await std::move(loading);
  if (set) {
    const std::string selected = (*set)->selected_profile.empty() ? std::string("default") : (*set)->selected_profile;
    if ((*set)->profile(selected) != nullptr) {
      auto pending = resolve_profile(*set, selected, region_, env_, http_, 0);
      co_return co_await std::move(pending);
    }
  }
  co_return std::unexpected(no_credentials("No credentials were found in the environment."));
}

}  // namespace qv::core::accounts::credentials

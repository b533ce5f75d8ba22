// The account manager's connection services over the providers of every source kind.

#include "core/accounts/credentials/providers.hpp"
#include "core/accounts/credentials/service_provider.hpp"
#include "core/accounts/profiles.hpp"
#include "core/accounts/validation.hpp"
#include "core/aws/errors.hpp"
#include "platform/aws/profile_provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::credentials {
namespace {

constexpr std::string_view kClientTarget = "quorvane_core::accounts::client";
// Limits source chains and ends a loop of accounts that name each other as source. Each source
// account is built with a depth one higher than the account that uses it: a build started at depth
// 0 gets through depths 1 to 5, and a source at depth 6 is refused.
constexpr unsigned kMaxRoleHops = 5;

// The AssumeRole branch hands shared_from_this() to the pinned source provider, so an object of
// this type has to be owned by a shared_ptr, as credential_account_services arranges. The options
// are set in the constructor and only read by the methods.
class CredentialServices final : public AccountServices, public std::enable_shared_from_this<CredentialServices> {
 public:
  explicit CredentialServices(CredentialServicesOptions o) : options_(std::move(o)) {}

  asio::awaitable<std::expected<CallerIdentity, CoreError>> get_caller_identity(aws::Credentials credentials,
                                                                                IdentitySettings settings) override {
    auto pending = sts_get_caller_identity(std::move(credentials), StsFactory{settings.region, settings.sts_endpoint},
                                           options_.env, options_.http);
    co_return co_await std::move(pending);
  }

  // One ListBuckets through the S3 client, built from the URL as the endpoint parser read it.
  asio::awaitable<std::expected<std::optional<std::string>, CoreError>> probe_list_buckets(
      CredentialsProviderPtr provider, std::string region, EndpointConfig endpoint) override {
    auto parsed = validate_endpoint_url(endpoint.url);
    if (!parsed) co_return std::unexpected(parsed.error());
    aws::S3ClientConfig c;
    c.region = region;
    c.credentials = std::make_shared<ServiceCredentialsProvider>(std::move(provider));
    c.transport = options_.http.transport;
    c.endpoint_url = parsed->url();
    c.force_path_style = endpoint.forcePathStyle;
    c.retry = options_.http.retry;
    c.timeouts = options_.http.timeouts;
    c.env = options_.env;
    auto client = aws::S3Client::create(std::move(c));
    if (!client) co_return std::unexpected(aws_call_error(client.error()));
    std::optional<aws::Outcome<aws::s3::ListBucketsResult>> listed;
    listed = co_await (*client)->list_buckets(aws::s3::ListBucketsInput{});
    if (*listed) {
      // Success may still come without an owner: an absent ID and an empty one both end as
      // nullopt, so only the error side tells the caller that the listing was refused.
      std::optional<std::string> owner = (*listed)->owner.id;
      if (owner && owner->empty()) owner.reset();
      co_return owner;
    }
    // Classified like every other account call: an error answer by its code alone, or by its
    // status as text when it has none, so a bare 403 is no proof of an accepted signature.
    co_return std::unexpected(aws_call_error(listed->error()));
  }

  asio::awaitable<std::expected<CredentialsProviderPtr, CoreError>> build_account_client(
      std::shared_ptr<AccountManager> manager, AccountDef def, std::string region, unsigned depth) override {
    // The inner step picks the provider and this method wraps it, so a source account built by
    // recursion gets a cache of its own too. The pin is looked up after the build and is null if
    // the account was removed meanwhile.
    auto pending = build_uncached(manager, def, region, depth);
    auto built = co_await std::move(pending);
    if (!built) co_return std::unexpected(built.error());
    co_return cached(std::move(*built), manager->account_pin_of(def.id));
  }

 private:
  // Takes one branch per source kind. The kinds tested first return on their own, and std::get
  // near the end takes what is left as AssumeRole; a new kind without a branch would throw
  // std::bad_variant_access there.
  asio::awaitable<std::expected<CredentialsProviderPtr, CoreError>> build_uncached(
      std::shared_ptr<AccountManager> manager, AccountDef def, std::string region, unsigned depth) {
    if (depth > kMaxRoleHops)
      co_return std::unexpected(invalid_input(
          "sourceAccountContextId",
          fmt::format("This account chains more than {} assume-role hops. Shorten the chain.", kMaxRoleHops)));
    std::optional<std::string> region_opt;
    if (!region.empty()) region_opt = region;

    if (std::holds_alternative<AccessKeySource>(def.source)) {
      auto pending = manager->read_stored_secret(def.id);
      auto secret = co_await std::move(pending);
      if (!secret) co_return std::unexpected(secret.error());
      if (!*secret || !(*secret)->accessKeyId || !(*secret)->secretAccessKey) {
        QV_WARN(kClientTarget, "no stored key pair for this account context", {"context", def.id});
        co_return std::unexpected(
            errors::InvalidToken{.message = "The stored access key for this account is missing. Re-enter it."});
      }
      const auto& s = **secret;
      aws::Credentials c(
          std::string(s.accessKeyId->view()), std::string(s.secretAccessKey->view()),
          s.sessionToken ? std::optional<std::string>(std::string(s.sessionToken->view())) : std::nullopt, std::nullopt,
          "quorvane-keychain");
      co_return std::make_shared<StaticCredentialsProvider>(std::move(c));
    }
    if (std::holds_alternative<EnvironmentSource>(def.source))
      co_return std::make_shared<LibraryCredentialsProvider>(
          aws::default_credentials_chain(profile_options("", region_opt)),
          "No credentials were found in the environment.");
    if (const auto* p = std::get_if<ProfileSource>(&def.source)) {
      std::optional<std::expected<ProfileSet, CoreError>> set;
      auto reading = read_profiles();
      set = co_await std::move(reading);
      // Two layers: an empty optional means the job did not finish, while an error inside it comes
      // from list_shared_profiles and is passed on unchanged.
      if (!set) co_return std::unexpected(internal_error("The AWS config files could not be read."));
      if (!*set) co_return std::unexpected(set->error());
      // Checked while the provider is built, so a profile that this refuses is reported to the
      // caller of the build and not by the first request for credentials.
      auto checked = check_profile_resolvable(**set, p->profileName);
      if (!checked) co_return std::unexpected(checked.error());
      co_return std::make_shared<LibraryCredentialsProvider>(
          std::make_shared<aws::ProfileCredentialsProvider>(profile_options(p->profileName, region_opt)), std::nullopt);
    }
    if (const auto* s = std::get_if<SsoSource>(&def.source)) {
      // Without a hook the build still succeeds; the account fails later, when its provider is
      // asked for credentials.
      if (options_.sso) co_return options_.sso(*s);
      co_return std::make_shared<UnavailableProvider>("The IAM Identity Center session has expired. Sign in again.");
    }
    const auto& role = std::get<AssumeRoleSource>(def.source);
    // The source account, copied with its pin.
    auto source_def = manager->clone_account_def(role.sourceAccountContextId);
    if (!source_def) co_return std::unexpected(source_def.error());
    AccountPinPtr source_pin = manager->account_pin_of(role.sourceAccountContextId);
    // clone_account_def and account_pin_of lock the map separately, so the source can be removed
    // between them. An empty pin then takes the place of the null one.
    if (!source_pin) source_pin = std::make_shared<AccountPin>(std::nullopt);
    const auto& sts_override = manager->config().sts_endpoint_override;
    // Assuming a role needs AWS.
    if (source_def->endpoint && !sts_override)
      co_return std::unexpected(invalid_input(
          "sourceAccountContextId",
          "This account assumes a role through an account that uses a custom S3 endpoint. Assuming a role needs "
          "AWS, so pick a source account that uses AWS."));
    // The source's region.
    std::string source_region;
    // The source's own region wins, then the region of its profile, then the manager's default.
    // For instance, a source with no region whose profile says eu-west-1 is used with eu-west-1.
    if (source_def->region) {
      source_region = *source_def->region;
    } else if (const auto* sp = std::get_if<ProfileSource>(&source_def->source)) {
      std::optional<std::expected<ProfileSet, CoreError>> set;
      auto reading = read_profiles();
      set = co_await std::move(reading);
      // A failed read or an unusable region is no error here: the region stays empty and the
      // default below applies.
      if (set && *set) {
        if (auto summary = summarize_profile(**set, sp->profileName))
          if (summary->region && is_account_region(*summary->region)) source_region = *summary->region;
      }
    }
    if (source_region.empty()) source_region = manager->config().default_region;
    // The source's provider, pinned to the source account.
    auto building = build_account_client(manager, *source_def, source_region, depth + 1);
    auto source = co_await std::move(building);
    if (!source) co_return std::unexpected(source.error());
    // This pin belongs to the source account. The account being built has a pin of its own, which
    // build_account_client applies to the finished provider.
    auto pinned_source = std::make_shared<PinnedCredentialsProvider>(
        *source, source_pin, IdentitySettings{source_region, sts_override}, shared_from_this(), true);
    // The external ID.
    std::optional<std::string> external_id;
    if (role.hasExternalId) {
      // The external ID is stored under the account being built, not under its source. A missing
      // one stops the build here, so the role is not requested without it.
      auto pending = manager->read_stored_secret(def.id);
      auto secret = co_await std::move(pending);
      if (!secret) co_return std::unexpected(secret.error());
      if (!*secret || !(*secret)->externalId)
        co_return std::unexpected(errors::InvalidToken{
            .message = "The stored external ID for this account is missing. Add the account again."});
      external_id = std::string((*secret)->externalId->view());
    }
    // 7-8.
    AssumeRoleProvider::Config c;
    c.source = pinned_source;
    c.sts = StsFactory{region_opt, sts_override};
    c.role_arn = role.roleArn;
    c.role_session_name = role.roleSessionName;
    c.duration_seconds = role.durationSeconds;
    c.external_id = std::move(external_id);
    // mfa_slot_for returns one shared slot per account, so a code entered after this provider was
    // built still reaches it.
    if (role.mfaSerial) c.mfa = MfaConfig{def.id, *role.mfaSerial, manager->mfa_slot_for(def.id)};
    c.env = options_.env;
    c.http = options_.http;
    co_return std::make_shared<AssumeRoleProvider>(std::move(c));
  }

  aws::ProfileProviderOptions profile_options(std::string profile, std::optional<std::string> region) const {
    aws::ProfileProviderOptions o;
    o.profile_name = std::move(profile);
    o.region = std::move(region);
    o.transport = options_.http.transport;
    o.env = options_.env;
    o.blocking = options_.http.blocking;
    return o;
  }

  // Reads the shared config and credentials files on the blocking pool. The job owns the cell
  // it fills, so it never writes into a frame that a cancel has already unwound; none when the
  // job did not run to its end.
  asio::awaitable<std::optional<std::expected<ProfileSet, CoreError>>> read_profiles() {
    auto cell = std::make_shared<std::optional<std::expected<ProfileSet, CoreError>>>();
    auto env = options_.env;
    // The job captures copies of the cell and env and not `this`, so it stays valid if this object
    // goes away first.
    auto pending = credentials::run_blocking(options_.http, [cell, env] { *cell = list_shared_profiles(env); });
    co_await std::move(pending);
    co_return std::move(*cell);
  }

  CredentialServicesOptions options_;
};

}  // namespace

std::shared_ptr<AccountServices> credential_account_services(CredentialServicesOptions options) {
  // Filled in before the move because the methods read the stored copy: STS calls, the S3 probe
  // and the profile options all get the same lookup.
  if (!options.env) options.env = aws::process_environment();
  return std::make_shared<CredentialServices>(std::move(options));
}

}  // namespace qv::core::accounts::credentials

/*
 * Resolves AWS credentials from the environment, or by walking a shared-config profile and its
 * sources. A Resolver serves one resolution: resolve loads the config into config_, profile picks
 * one way for each section, and assume calls back into profile for a source_profile, so a chain of
 * roles is unwound from its innermost source outwards. Both callers make a new Resolver per
 * request, because visited_ is never cleared. Files and processes are handled by load_async,
 * process_async and token_async, on the options' hook if one is set and otherwise on the runtime's
 * pool. Their errors are plain strings, which fail turns into a CredentialsError.
 */
#include "platform/aws/profile_provider.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/aws/credential_process.hpp"
#include "platform/aws/sso_client.hpp"
#include "platform/aws/sts_client.hpp"
#include "platform/aws/time_format.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/fs/read.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::aws {

using boost::asio::awaitable;

// One key without the other counts as nothing, so a half-set pair lets DefaultChain go on to the
// profiles. The result has no expiry, so an IdentityCache in front of it keeps it until invalidate
// is called.
std::optional<Credentials> EnvironmentCredentialsProvider::read(const EnvLookup& env) {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!id || !secret) return std::nullopt;
  return Credentials(*id, *secret, env("AWS_SESSION_TOKEN"), std::nullopt, "environment");
}

awaitable<CredentialsOutcome> EnvironmentCredentialsProvider::provide_credentials() {
  if (auto c = read(env_)) co_return std::move(*c);
  co_return std::unexpected(CredentialsError{"AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set", {}});
}

// The key is hashed byte for byte, so it must be spelled exactly as it was at sign-in: a start URL
// with an added slash leads to another file. SHA-1 gives 20 bytes, hence a name of 40 hex digits
// before the extension.
std::filesystem::path sso_cache_file(const std::string& key, const EnvLookup& env) {
  std::filesystem::path dir;
  if (auto d = env("AWS_SSO_CACHE_DIR"))
    dir = expand_home(*d, env);
  else
    dir = expand_home("~/.aws/sso/cache", env);
  return dir / (crypto::hex_encode(crypto::sha1(key)) + ".json");
}

namespace {

CredentialsError fail(std::string message) { return CredentialsError{std::move(message), {}}; }

// Blocking, so it is called only inside the jobs of load_async. Paths given in the options replace
// the ones derived from the environment as a whole.
std::expected<SharedConfig, std::string> load(const ProfileProviderOptions& o) {
  const SharedConfigPaths paths = o.paths ? *o.paths : shared_config_paths(o.env);
  auto c = load_shared_config(paths, o.env);
  if (!c) return std::unexpected("the AWS config files could not be read: " + c.error().describe());
  return std::move(*c);
}

std::expected<std::string, std::string> read_sso_token(const std::filesystem::path& file) {
  // Every read failure, not just a missing file, ends in the advice to sign in.
  auto read = fs::read_small_regular_file(file, 1u << 20);
  if (!read) return std::unexpected("no cached IAM Identity Center sign-in; sign in with the AWS CLI (aws sso login)");
  std::string text = std::move(*read);
  // Declared after text, so its destructor runs while the string is still alive, and it does so on
  // each return below. The buffer is overwritten whether or not it parsed.
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::secure_zero(s.data(), s.size()); }
  } wipe{text};
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests first. The object test has to come before the member lookups.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("accessToken") || !j["accessToken"].is_string())
    return std::unexpected("the cached IAM Identity Center sign-in cannot be read");
  // An expiresAt that is present but unparsable counts as expired, as does one equal to the
  // current time. When the member is absent or not a string, the token is used without a time
  // check.
  if (j.contains("expiresAt") && j["expiresAt"].is_string()) {
    auto t = parse_iso8601(j["expiresAt"].get<std::string>());
    if (!t || *t <= std::chrono::system_clock::now())
      return std::unexpected("the cached IAM Identity Center sign-in has expired; sign in again (aws sso login)");
  }
  return j["accessToken"].get<std::string>();
}

using ConfigResult = std::expected<SharedConfig, std::string>;
using ProcessResult = std::expected<Credentials, std::string>;
using TokenResult = std::expected<std::string, std::string>;

// A blocking job on the options' hook: its result travels through a shared slot, so no lambda
// with captures lives in a coroutine frame.
template <class R>
awaitable<R> on_hook(std::function<awaitable<void>(std::function<void()>)> hook, std::function<R()> job) {
  // The hook's job holds its own reference to the slot. The hook must have run the job by the time
  // its awaitable completes, since the slot is then read without a test for emptiness.
  auto slot = std::make_shared<std::optional<R>>();
  auto pending = hook([slot, job = std::move(job)] { slot->emplace(job()); });
  co_await std::move(pending);
  co_return std::move(**slot);
}

// Plain functions (not coroutines) hand the blocking jobs to the pool, so that no lambda with
// captures lives in a coroutine frame.
awaitable<ConfigResult> load_async(ProfileProviderOptions o) {
  // The hook is copied out first because o, which contains it, is moved into the job. Taking o by
  // value gives the job options of its own, independent of the caller's lifetime.
  if (o.blocking) {
    auto hook = o.blocking;
    return on_hook<ConfigResult>(std::move(hook), [o = std::move(o)] { return load(o); });
  }
  return rt::spawn_blocking([o = std::move(o)] { return load(o); });
}
awaitable<ProcessResult> process_async(const ProfileProviderOptions& o, std::string command) {
  // Copied to a local so that the job captures the value and not the reference o, which need not
  // outlive it.
  const auto timeout = o.process_timeout;
  if (o.blocking)
    return on_hook<ProcessResult>(
        o.blocking, [command = std::move(command), timeout] { return run_credential_process(command, timeout); });
  return rt::spawn_blocking(
      [command = std::move(command), timeout] { return run_credential_process(command, timeout); });
}
awaitable<TokenResult> token_async(const ProfileProviderOptions& o, std::filesystem::path file) {
  if (o.blocking) return on_hook<TokenResult>(o.blocking, [file = std::move(file)] { return read_sso_token(file); });
  return rt::spawn_blocking([file = std::move(file)] { return read_sso_token(file); });
}

// One resolution of a profile chain. Blocking parts (files, processes) run on the blocking
// pool; service calls on the runtime.
class Resolver {
 public:
  explicit Resolver(ProfileProviderOptions o) : o_(std::move(o)) {}

  awaitable<CredentialsOutcome> resolve(std::string name) {
    std::optional<ConfigResult> cfg;
    cfg = co_await load_async(o_);
    if (!*cfg) co_return std::unexpected(fail(cfg->error()));
    config_ = std::move(**cfg);
    // An empty name can be replaced only now, since the selected profile is known from the loaded
    // config.
    if (name.empty()) name = config_.selected_profile;
    std::optional<CredentialsOutcome> r;
    r = co_await profile(name, 0);
    co_return std::move(*r);
  }

 private:
  awaitable<CredentialsOutcome> profile(std::string name, int depth) {
    // The depth counts the source_profile steps taken so far: it is 0 for the first profile, and
    // 11 is the first value refused.
    if (depth > 10) co_return std::unexpected(fail("the source_profile chain is longer than 10 profiles"));
    // insert reports false for a name already seen. With a naming b and b naming a, the third call
    // finds a in the set and stops. A profile that names itself does not get here a second time,
    // because assume handles that case with keys.
    if (!visited_.insert(name).second)
      co_return std::unexpected(fail("profile \"" + name + "\" is part of a source_profile loop"));
    const ConfigSection* p = config_.profile(name);
    if (!p) co_return std::unexpected(fail("no profile named \"" + name + "\" is configured"));
    const ConfigSection prof = *p;
    std::optional<CredentialsOutcome> out;
    // The order decides when a section has several kinds of settings: with role_arn and static
    // keys together, the role is assumed. Static keys come last and also produce the error for a
    // section with no usable setting.
    if (prof.is_set("role_arn")) {
      out = co_await assume(prof, depth);
    } else if (prof.is_set("sso_session") || prof.is_set("sso_start_url")) {
      out = co_await sso(prof);
    } else if (prof.is_set("credential_process")) {
      out = co_await process(prof);
    } else {
      out = keys(prof);
    }
    co_return std::move(*out);
  }

  // Also used by assume for a profile that is its own source, where the role settings must be left
  // out of account. The session token is optional; without it the keys are taken as long-term
  // ones.
  CredentialsOutcome keys(const ConfigSection& p) {
    if (!p.is_set("aws_access_key_id") || !p.is_set("aws_secret_access_key"))
      return std::unexpected(fail("profile \"" + p.name + "\" has no credentials"));
    std::optional<std::string> token;
    if (p.is_set("aws_session_token")) token = p.get("aws_session_token");
    return Credentials(*p.get("aws_access_key_id"), *p.get("aws_secret_access_key"), token, std::nullopt, "profile");
  }

  awaitable<CredentialsOutcome> process(ConfigSection p) {
    std::optional<ProcessResult> r;
    // The setting is dereferenced unchecked, so callers test is_set("credential_process") first.
    r = co_await process_async(o_, *p.get("credential_process"));
    if (!*r) co_return std::unexpected(fail(r->error()));
    co_return std::move(**r);
  }

  // Used for the STS client only; the portal's region comes from sso_region in sso.
  std::string region_for(const ConfigSection& p) const {
    if (p.is_set("region")) return *p.get("region");
    if (o_.region) return *o_.region;
    return "us-east-1";
  }

  awaitable<CredentialsOutcome> sso(ConfigSection p) {
    std::string start_url, sso_region, cache_key;
    // Points into config_, which is not changed after resolve has loaded it, so it stays valid
    // across the suspensions below.
    const ConfigSection* session = p.is_set("sso_session") ? config_.sso_session(*p.get("sso_session")) : nullptr;
    std::optional<TokenResult> token;
    std::optional<Outcome<sso::GetRoleCredentialsResult>> r;
    std::optional<std::chrono::system_clock::time_point> expiry;
    // A named session that does not exist is an error even when the profile also has
    // sso_start_url; there is no falling back to the other form.
    if (p.is_set("sso_session") && !session)
      co_return std::unexpected(fail("sso-session \"" + *p.get("sso_session") + "\" is not configured"));
    // The session form takes the start URL and region from the session section and hashes the
    // session's name for the cache file. The other form takes both from the profile and hashes the
    // start URL. Account and role come from the profile either way.
    if (session) {
      start_url = session->get("sso_start_url").value_or("");
      sso_region = session->get("sso_region").value_or("");
      cache_key = session->name;
    } else {
      start_url = *p.get("sso_start_url");
      sso_region = p.get("sso_region").value_or("");
      cache_key = start_url;
    }
    const std::string account = p.get("sso_account_id").value_or("");
    const std::string role = p.get("sso_role_name").value_or("");
    // Missing settings were turned into empty strings above, so this one test covers both, before
    // any token file is read.
    if (start_url.empty() || sso_region.empty() || account.empty() || role.empty())
      co_return std::unexpected(
          fail("profile \"" + p.name + "\" lacks sso_start_url, sso_region, sso_account_id or sso_role_name"));
    token = co_await token_async(o_, sso_cache_file(cache_key, o_.env));
    if (!*token) co_return std::unexpected(fail(token->error()));
    if (!o_.transport) co_return std::unexpected(fail("no transport for IAM Identity Center"));
    ServiceClientConfig c;
    c.region = sso_region;
    c.transport = o_.transport;
    c.env = o_.env;
    auto portal = SsoPortalClient::create(c);
    if (!portal) co_return std::unexpected(fail(portal.error().message));
    r = co_await (*portal)->get_role_credentials(**token, account, role);
    // Overwritten before the answer is examined, so this happens whether the call succeeded or
    // failed. The token has no further use here.
    crypto::secure_zero((*token)->data(), (*token)->size());
    if (!*r)
      co_return std::unexpected(fail("GetRoleCredentials failed: " + r->error().message + " " + r->error().code));
    const auto& rc = (*r)->role_credentials;
    if (!rc || !rc->access_key_id || !rc->secret_access_key)
      co_return std::unexpected(fail("IAM Identity Center returned no role credentials"));
    // The portal gives milliseconds since the epoch. A missing or negative value leaves expiry
    // empty, which an IdentityCache takes as credentials that do not run out.
    if (rc->expiration_ms && *rc->expiration_ms >= 0) expiry = from_epoch_millis(*rc->expiration_ms);
    co_return Credentials(*rc->access_key_id, *rc->secret_access_key, rc->session_token, expiry, "sso");
  }

  awaitable<CredentialsOutcome> assume(ConfigSection p, int depth) {
    // Tested first, so that no source is resolved and no process started for a role that cannot be
    // assumed anyway.
    if (p.is_set("mfa_serial"))
      co_return std::unexpected(fail("profile \"" + p.name + "\" needs an MFA code, which cannot be asked for here"));
    std::optional<CredentialsOutcome> source;
    std::optional<Outcome<sts::AssumeRoleResult>> r;
    const std::string src = p.get("source_profile").value_or("");
    const std::string cs = p.get("credential_source").value_or("");
    std::optional<Credentials> from_env;
    // A profile naming itself supplies its own static keys. Going through profile again would find
    // its name in visited_ and report a loop.
    if (p.is_set("source_profile") && src == p.name) {
      source = keys(p);
    } else if (p.is_set("source_profile")) {
      // The source may itself be a role, so this can recurse: with a sourcing b and b sourcing c,
      // c is resolved first, b's role is assumed with c's credentials, and a's with b's.
      source = co_await profile(src, depth + 1);
    } else if (p.is_set("credential_source")) {
      from_env = EnvironmentCredentialsProvider::read(o_.env);
      if (cs == "Environment" && from_env) {
        source = std::move(*from_env);
      } else if (cs == "Environment") {
        source = std::unexpected(fail("credential_source Environment: no keys in the environment"));
      } else {
        source = std::unexpected(
            fail("credential_source \"" + cs + "\" is not supported (instance and container metadata are never used)"));
      }
    } else if (p.is_set("sso_session") || p.is_set("sso_start_url")) {
      source = co_await sso(p);
    } else if (p.is_set("credential_process")) {
      source = co_await process(p);
    } else {
      source = std::unexpected(fail("profile \"" + p.name +
                                    "\" has role_arn but no source_profile, credential_source, sso_session or "
                                    "credential_process"));
    }
    // Passed on unchanged, so the message still names the profile where the chain broke.
    if (!*source) co_return std::move(*source);
    if (!o_.transport) co_return std::unexpected(fail("no transport for STS"));
    ServiceClientConfig c;
    c.region = region_for(p);
    c.transport = o_.transport;
    c.env = o_.env;
    // The source credentials sign the AssumeRole call through a fixed provider, so STS never
    // starts another profile resolution.
    auto sts = StsClient::create(c, std::make_shared<StaticCredentialsProvider>(std::move(**source)));
    if (!sts) co_return std::unexpected(fail(sts.error().message));
    AssumeRoleInput in;
    in.role_arn = *p.get("role_arn");
    // Without a configured name, the current Unix time in milliseconds is appended to a fixed
    // prefix, which tells sessions started at different times apart.
    in.role_session_name = p.is_set("role_session_name")
                               ? *p.get("role_session_name")
                               : "quorvane-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                  .count());
    if (p.is_set("duration_seconds")) {
      // stoi throws for text that does not start with a number and for values beyond int; both
      // become a credentials error instead of an exception leaving the coroutine.
      try {
        in.duration_seconds = std::stoi(*p.get("duration_seconds"));
      } catch (...) {
        co_return std::unexpected(fail("profile \"" + p.name + "\" has an invalid duration_seconds"));
      }
    }
    if (p.is_set("external_id")) in.external_id = p.get("external_id");
    r = co_await (*sts)->assume_role(in);
    if (!*r) co_return std::unexpected(fail("AssumeRole failed: " + r->error().message + " " + r->error().code));
    if (!(*r)->has_credentials) co_return std::unexpected(fail("STS returned no credentials for the role"));
    // The role's expiration goes along, so that an IdentityCache knows when to resolve the chain
    // again.
    co_return Credentials((*r)->access_key_id, (*r)->secret_access_key, (*r)->session_token, (*r)->expiration,
                          "assume-role");
  }

  ProfileProviderOptions o_;
  SharedConfig config_;
  std::set<std::string> visited_;
};

// Reads the environment on each call, and when both keys are there no config file is opened.
// Otherwise the Resolver's error is wrapped, keeping its text in parentheses.
class DefaultChain final : public CredentialsProvider {
 public:
  explicit DefaultChain(ProfileProviderOptions o) : options_(std::move(o)) {}
  awaitable<CredentialsOutcome> provide_credentials() override {
    if (auto e = EnvironmentCredentialsProvider::read(options_.env)) co_return std::move(*e);
    Resolver resolver(options_);
    std::optional<CredentialsOutcome> r;
    r = co_await resolver.resolve(options_.profile_name);
    if (!*r)
      co_return std::unexpected(
          fail("no credentials were found in the environment or the AWS profiles (" + r->error().message + ")"));
    co_return std::move(*r);
  }

 private:
  ProfileProviderOptions options_;
};

}  // namespace

awaitable<CredentialsOutcome> ProfileCredentialsProvider::provide_credentials() {
  Resolver resolver(options_);
  std::optional<CredentialsOutcome> r;
  r = co_await resolver.resolve(options_.profile_name);
  co_return std::move(*r);
}

SharedCredentialsProvider default_credentials_chain(ProfileProviderOptions options) {
  return std::make_shared<DefaultChain>(std::move(options));
}

}  // namespace qv::aws

// Adding an account: validation of the request into a new record and its secret, then the
// steps under the add lock (credential store, entry, directory, save, summary).

#include "core/accounts/manager.hpp"
#include "core/accounts/profiles.hpp"
#include "core/accounts/secrets.hpp"
#include "core/accounts/validation.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts {
namespace {

constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";

// Passes the error of a failed check on to a function with a different result type, whatever type
// the check would have yielded.
template <class T>
std::unexpected<CoreError> fail(const Checked<T>& c) {
  return std::unexpected(c.error());
}

}  // namespace

// Turns a request into a definition plus, where there is something to hide, a secret. Each request
// kind has its own branch, which validates its fields one by one and returns the first error.
// Nothing is stored or added to the map here, so a refused request leaves no trace;
// add_locked_steps does the lasting work.
asio::awaitable<std::expected<AccountManager::NewAccount, CoreError>> AccountManager::new_account_from_request(
    AddAccountRequest request) {
  NewAccount out;
  out.def.id = new_account_context_id();

  if (auto* p = std::get_if<ProfileAccountRequest>(&request)) {
    // The name is checked before the config files are read, so a malformed one costs no file
    // access.
    auto name = validate_profile_name(p->profileName);
    if (!name) co_return fail(name);
    // The job fills a cell it owns, never the awaiting frame.
    auto cell = std::make_shared<std::optional<std::expected<ProfileSet, CoreError>>>();
    // A copy, so the job does not reach back into this object for it.
    auto env = config_.env;
    auto pending8 = config_.blocking([cell, env] { *cell = list_shared_profiles(env); });
    co_await std::move(pending8);
    std::optional<std::expected<ProfileSet, CoreError>> set = std::move(*cell);
    // There are three outcomes: an empty cell means the job left no result, an inner error means
    // the profiles could not be listed, and otherwise the set is there to check the name against.
    if (!set) co_return std::unexpected(internal_error("The AWS config files could not be read."));
    if (!*set) co_return std::unexpected(set->error());
    if (auto ok = check_profile_resolvable(**set, *name); !ok) co_return std::unexpected(ok.error());
    auto display = validate_display_name(p->displayName);
    if (!display) co_return fail(display);
    auto region = parse_optional_region(p->region);
    if (!region) co_return fail(region);
    auto endpoint = parse_endpoint_input(p->endpoint);
    if (!endpoint) co_return fail(endpoint);
    out.def.displayName = std::move(*display);
    out.def.region = std::move(*region);
    out.def.endpoint = std::move(*endpoint);
    out.def.source = ProfileSource{std::move(*name)};
    co_return out;
  }

  if (auto* k = std::get_if<AccessKeyAccountRequest>(&request)) {
    // The request's texts are wiped when `request` is dropped; the trimmed copies live in
    // SecretStrings that wipe themselves on every path out of here.
    // AWS's own key IDs have a fixed form; an S3-compatible service has keys of its own making.
    const std::string_view typed_id = trim_white_space(k->credentials.accessKeyId.view());
    auto id = k->endpoint ? validate_custom_endpoint_access_key_id(typed_id) : validate_access_key_id(typed_id);
    if (!id) co_return fail(id);
    auto secret = validate_secret_access_key(trim_white_space(k->credentials.secretAccessKey.view()));
    if (!secret) co_return fail(secret);
    // A missing token is checked as an empty text. The result is itself optional, and the blob
    // gets a token only when it holds one.
    auto token = validate_session_token(
        k->credentials.sessionToken ? trim_white_space(k->credentials.sessionToken->view()) : std::string_view());
    if (!token) co_return fail(token);
    auto display = validate_display_name(k->displayName);
    if (!display) co_return fail(display);
    auto region = parse_account_region(k->region);
    if (!region) co_return fail(region);
    auto endpoint = parse_endpoint_input(k->endpoint);
    if (!endpoint) co_return fail(endpoint);
    // Drops the typed credentials as soon as the checked copies exist. typed_id is a view into
    // them, so it must not be used after this line.
    k->credentials = AccessKeySecret{};
    out.def.displayName = std::move(*display);
    out.def.region = std::move(*region);
    out.def.endpoint = std::move(*endpoint);
    // The source records only the kind of account. The keys travel in out.secret, apart from the
    // definition.
    out.def.source = AccessKeySource{};
    credstore::SecretBlob blob;
    blob.accessKeyId = std::move(*id);
    blob.secretAccessKey = std::move(*secret);
    if (*token) blob.sessionToken = std::move(**token);
    out.secret = std::move(blob);
    co_return out;
  }

  if (auto* r = std::get_if<AssumeRoleAccountRequest>(&request)) {
    // The source account must already be configured when the role is added; its id is stored as a
    // reference, not a copy of its settings.
    if (!has_account(r->sourceAccountContextId))
      co_return std::unexpected(
          errors::UnknownAccountContext{.account_context_id = r->sourceAccountContextId,
                                        .message = "That account is not configured. Reload the account list."});
    // Checked in place without making a copy; the value itself is moved into the secret at the end
    // of the branch.
    if (r->externalId)
      if (auto ok = validate_external_id(r->externalId->view()); !ok) co_return std::unexpected(ok.error());
    auto display = validate_display_name(r->displayName);
    if (!display) co_return fail(display);
    auto region = parse_optional_region(r->region);
    if (!region) co_return fail(region);
    auto arn = validate_role_arn(r->roleArn);
    if (!arn) co_return fail(arn);
    // The session name used when the request gives none.
    std::string session = "quorvane";
    if (r->roleSessionName) {
      auto s = validate_role_session_name(*r->roleSessionName);
      if (!s) co_return fail(s);
      session = std::move(*s);
    }
    // One hour, in seconds, when the request names no duration.
    std::uint32_t duration = 3600;
    if (r->durationSeconds) {
      auto d = validate_duration_seconds(*r->durationSeconds);
      if (!d) co_return fail(d);
      duration = *d;
    }
    auto mfa = validate_mfa_serial(r->mfaSerial);
    if (!mfa) co_return fail(mfa);
    out.def.displayName = std::move(*display);
    out.def.region = std::move(*region);
    AssumeRoleSource source;
    source.sourceAccountContextId = r->sourceAccountContextId;
    source.roleArn = std::move(*arn);
    source.roleSessionName = std::move(session);
    source.durationSeconds = duration;
    // The definition notes only that an external id exists. The value goes into the secret below,
    // and whoever builds the client uses this flag to decide whether to read it.
    source.hasExternalId = r->externalId.has_value();
    source.mfaSerial = std::move(*mfa);
    out.def.source = std::move(source);
    // Without an external id a role has no secret, and add_locked_steps then skips the credential
    // store.
    if (r->externalId) {
      credstore::SecretBlob blob;
      blob.externalId = std::move(*r->externalId);
      out.secret = std::move(blob);
    }
    co_return out;
  }

  // The sign-in settings all go into the definition; this branch produces no secret.
  if (auto* s = std::get_if<SsoAccountRequest>(&request)) {
    auto display = validate_display_name(s->displayName);
    if (!display) co_return fail(display);
    auto region = parse_optional_region(s->region);
    if (!region) co_return fail(region);
    auto url = validate_start_url(s->startUrl);
    if (!url) co_return fail(url);
    auto sso_region = parse_account_region(s->ssoRegion);
    if (!sso_region) co_return fail(sso_region);
    auto account = validate_account_id(s->accountId);
    if (!account) co_return fail(account);
    auto role = validate_role_name(s->roleName);
    if (!role) co_return fail(role);
    out.def.displayName = std::move(*display);
    out.def.region = std::move(*region);
    out.def.source = SsoSource{std::move(*url), std::move(*sso_region), std::move(*account), std::move(*role)};
    co_return out;
  }

  // The last remaining kind. std::get throws if the variant holds something else, so a new request
  // kind needs its own branch above this line.
  auto& e = std::get<EnvironmentAccountRequest>(request);
  auto display = validate_display_name(e.displayName);
  if (!display) co_return fail(display);
  auto region = parse_optional_region(e.region);
  if (!region) co_return fail(region);
  out.def.displayName = std::move(*display);
  out.def.region = std::move(*region);
  out.def.source = EnvironmentSource{};
  co_return out;
}

// Makes the account lasting and visible, in this order: secret, map entry, client directory, saved
// list, summary. It blocks, so add_account runs it as a blocking job. A secret that cannot be
// stored ends the add before the map is touched, except when the store is unavailable.
std::expected<AccountSummary, CoreError> AccountManager::add_locked_steps(NewAccount account) {
  // Held to the end, so two adds cannot interleave their steps. map_mutex_ is taken only around
  // the map work, which keeps readers from waiting on the credential store or the save.
  std::lock_guard add(add_lock_);
  // Copied because the definition is moved into the entry below, while the id is still needed for
  // the lookup and the log.
  const std::string id = account.def.id;
  bool session_only = false;
  if (account.secret) {
    std::optional<std::expected<void, credstore::SecretStoreFailure>> stored;
    try {
      stored = config_.secret_store->store_secret(id, *account.secret);
    } catch (const std::exception&) {
      // An exception leaves the result empty, which is reported differently from a failure the
      // store itself returned.
      stored.reset();
    }
    if (!stored) return std::unexpected(internal_error("The credential store task did not complete."));
    if (!*stored) {
      CoreError e = credential_store_error(SecretOperation::Store, stored->error());
      // An unavailable store is the one failure that is tolerated: the account is then added for
      // this session with its secret kept in memory. Other store errors are returned.
      if (e.kind() != ErrorKind::CredentialStoreUnavailable) return std::unexpected(std::move(e));
      QV_WARN(kManagerTarget, e.message(), {"context", id});
      session_only = true;
    }
  }
  const auto plaintext = refresh_plaintext_flags(config_.env);
  // Taken now for the log line at the end, since the definition is moved away before then.
  const std::string source_name(source_kind_name(account.def.source));
  {
    std::unique_lock lock(map_mutex_);
    AccountEntry entry =
        new_account_entry(std::move(account.def), config_.default_region, config_.sts_endpoint_override);
    // Marks a profile account whose name is among the profiles reported as having plaintext keys.
    if (const auto* p = std::get_if<ProfileSource>(&entry.def.source))
      for (const auto& name : plaintext)
        if (name == p->profileName) entry.plaintext_on_disk = true;
    entry.session_only = session_only;
    // The entry holds the secret itself only in the session case; otherwise the credential store
    // has it.
    if (session_only) entry.session_secrets = std::move(account.secret);
    insert_account_entry_locked(map_, std::move(entry));
    // Published under the same lock as the insert, so the directory is built from a map that
    // already has the new account.
    publish_client_directory_locked(map_);
  }
  if (auto saved = save_account_list_blocking(); !saved) return std::unexpected(saved.error());
  std::shared_lock lock(map_mutex_);
  // The lock was released for the save, so the entry is looked up again by id; it may have gone in
  // the meantime.
  auto it = map_.map.find(id);
  if (it == map_.map.end())
    return std::unexpected(errors::UnknownAccountContext{
        .account_context_id = id, .message = "That account is not configured. Reload the account list."});
  AccountSummary summary = account_summary_locked(it->second);
  QV_INFO(kManagerTarget, "added an account context", {"context", id}, {"source", source_name},
          {"session_only", session_only});
  return summary;
}

// Validates first, then runs the locked steps as a blocking job. The manager, the new account and
// the result cell are all shared with the job, so it has what it needs even if this coroutine ends
// before it does.
asio::awaitable<std::expected<AccountSummary, CoreError>> AccountManager::add_account(AddAccountRequest request) {
  auto pending9 = new_account_from_request(std::move(request));
  auto built = co_await std::move(pending9);
  if (!built) co_return std::unexpected(built.error());
  auto cell = std::make_shared<std::optional<std::expected<AccountSummary, CoreError>>>();
  auto self = shared_from_this();
  auto account = std::make_shared<NewAccount>(std::move(*built));
  try {
    auto pending10 = config_.blocking([self, account, cell] { *cell = self->add_locked_steps(std::move(*account)); });
    co_await std::move(pending10);
  } catch (const std::exception& e) {
    // A cancellation is passed on to the caller; other exceptions become the internal error below.
    qv::rt::rethrow_if_cancelled(e);
    // Empties the optional inside the cell, not the pointer, so the check below sees that there is
    // no result.
    cell->reset();
  }
  std::optional<std::expected<AccountSummary, CoreError>> result = std::move(*cell);
  if (!result) co_return std::unexpected(internal_error("The credential store task did not complete."));
  co_return std::move(*result);
}

}  // namespace qv::core::accounts

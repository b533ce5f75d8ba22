#pragma once
// What connecting an account needs of the credentials subsystem: a credentials provider per
// account, the identity pin that wraps it, and the two proofs of a connection (STS
// GetCallerIdentity for AWS accounts, one ListBuckets for a custom endpoint). The account
// manager calls these through AccountServices; the credentials subsystem supplies the
// implementation (every source kind, caching, MFA).

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/records.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/credentials.hpp"

namespace qv::core::accounts {

namespace asio = boost::asio;

// Why a provider yielded no credentials.
enum class ProviderFailureKind { NoCredentials, TimedOut, InvalidConfiguration, ProviderError, Unhandled };

struct ProviderFailure {
  ProviderFailureKind kind = ProviderFailureKind::ProviderError;
  std::string message;  // lower-case, never a secret
  // The CoreError that caused the failure, when one did (MfaRequired, AccountMismatch,
  // CredentialStoreUnavailable, ...): it reaches the page unchanged.
  std::optional<CoreError> cause;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Resolves the account's credentials. Runs on the asynchronous runtime.
  virtual asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() = 0;
};
using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

// The identity pin of an account: the AWS account ID its credentials must belong to, and
// whether they were found to belong to another one. Shared by the account's entry, the client
// directory and its pinned provider. Thread-safe.
class AccountPin {
 public:
  explicit AccountPin(std::optional<std::string> account_id) : state_{std::move(account_id), false} {}
  std::optional<std::string> pinned_account_id() const;
  bool pin_poisoned() const;
  // Empty pin: takes the id. Same id: success. Another id: poisons the pin and fails with
  // AccountMismatch {expected: pinned, actual: actual_id}.
  std::expected<void, CoreError> pin_account(const std::string& actual_id);

 private:
  mutable std::mutex mutex_;
  struct PinState {
    std::optional<std::string> account_id;
    bool poisoned = false;
  } state_;  // guarded by mutex_
};
using AccountPinPtr = std::shared_ptr<AccountPin>;

CoreError account_mismatch_error(std::string expected, std::string actual);

struct CallerIdentity {
  std::optional<std::string> account;
  std::optional<std::string> arn;
};

// Identity settings of an account: where GetCallerIdentity goes.
struct IdentitySettings {
  std::string region;
  std::optional<std::string> sts_endpoint;  // override; this program leaves it unset
};

class AccountManager;

// The service side of connecting. Every failure is already a CoreError classified as the
// connection's failure table says (time-out -> Network, service error -> by its code, ...).
class AccountServices {
 public:
  virtual ~AccountServices() = default;
  // The account's own provider (not pinned) for the region; depth counts assume-role hops.
  virtual asio::awaitable<std::expected<CredentialsProviderPtr, CoreError>> build_account_client(
      std::shared_ptr<AccountManager> manager, AccountDef def, std::string region, unsigned depth) = 0;
  // GetCallerIdentity signed with exactly these credentials.
  virtual asio::awaitable<std::expected<CallerIdentity, CoreError>> get_caller_identity(aws::Credentials credentials,
                                                                                        IdentitySettings settings) = 0;
  // One ListBuckets against a custom endpoint with the account's (pinned) provider; the owner
  // id the answer names (none when it names none).
  virtual asio::awaitable<std::expected<std::optional<std::string>, CoreError>> probe_list_buckets(
      CredentialsProviderPtr provider, std::string region, EndpointConfig endpoint) = 0;
};

// The account's provider wrapped with its pin: credentials whose fingerprint was not verified
// yet are checked by GetCallerIdentity against the pin; another account poisons the pin and
// fails with AccountMismatch among the failure's causes.
class PinnedCredentialsProvider final : public CredentialsProvider {
 public:
  PinnedCredentialsProvider(CredentialsProviderPtr inner, AccountPinPtr pin, IdentitySettings sts,
                            std::shared_ptr<AccountServices> services, bool check_identity);
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

  const CredentialsProviderPtr& inner() const { return inner_; }
  const AccountPinPtr& pin() const { return pin_; }

 private:
  CredentialsProviderPtr inner_;
  AccountPinPtr pin_;
  IdentitySettings sts_;
  std::shared_ptr<AccountServices> services_;
  bool check_identity_;  // false for custom endpoints: no STS to ask
  std::mutex mutex_;
  struct Verified {
    std::optional<std::string> fingerprint;
  } verified_;  // guarded by mutex_
};
using PinnedProviderPtr = std::shared_ptr<PinnedCredentialsProvider>;

// SHA-256 over the credential fields, each fed length-prefixed (hash_length_prefixed).
std::string credentials_fingerprint(const aws::Credentials& c);

// A running SHA-256 state.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest in lower-case hex; the state is finished afterwards.
  std::string hex_digest();

 private:
  void* ctx_;
};

// Feeds the length (8 bytes, big-endian) and then the bytes into a running SHA-256 state, so
// fields hashed one after another cannot be confused by moving bytes between them.
void hash_length_prefixed(Sha256& state, std::string_view bytes);

// A provider failure as the page sees it: a carried CoreError unchanged, else by kind.
CoreError credential_resolution_error(const ProviderFailure& failure);

// A provider holding fixed credentials.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(aws::Credentials c) : credentials_(std::move(c)) {}
  asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> resolve() override;

 private:
  aws::Credentials credentials_;
};

}  // namespace qv::core::accounts

/*
 * Ties an account's credentials to one AWS account. PinnedCredentialsProvider takes credentials
 * from its inner provider, compares their fingerprint with the last one verified and, if it
 * differs, asks the services for the caller identity and holds that to the shared AccountPin. A
 * mismatch poisons the pin and travels as the cause of a ProviderFailure, which
 * credential_resolution_error hands back unchanged. The pin and the verified fingerprint have
 * separate mutexes, and neither is held across an await.
 */
#include "core/accounts/credentials.hpp"

#include <openssl/evp.h>

#include <array>

namespace qv::core::accounts {

std::optional<std::string> AccountPin::pinned_account_id() const {
  std::lock_guard lock(mutex_);
  return state_.account_id;
}

bool AccountPin::pin_poisoned() const {
  std::lock_guard lock(mutex_);
  return state_.poisoned;
}

// Test and set happen under one lock, so of two simultaneous first calls with different ids one
// pins and the other fails. Nothing here clears poisoned: a later call with the matching id
// succeeds, but the pin stays poisoned.
std::expected<void, CoreError> AccountPin::pin_account(const std::string& actual_id) {
  std::lock_guard lock(mutex_);
  if (!state_.account_id) {
    state_.account_id = actual_id;
    return {};
  }
  if (*state_.account_id == actual_id) return {};
  state_.poisoned = true;
  return std::unexpected(account_mismatch_error(*state_.account_id, actual_id));
}

CoreError account_mismatch_error(std::string expected, std::string actual) {
  return errors::AccountMismatch{
      .expected_account_id = std::move(expected),
      .actual_account_id = std::move(actual),
      .message =
          "The credentials for this account now belong to a different AWS account. Quorvane "
          "stopped using them. Remove the account and add it again if that change was intended."};
}

// The header keeps the context as void*, which spares its users the OpenSSL headers; hence the
// casts.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex_digest() {
  // Sized for the largest digest OpenSSL has; SHA-256 sets n to 32, giving 64 hex characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void hash_length_prefixed(Sha256& state, std::string_view bytes) {
  std::array<char, 8> len{};
  std::uint64_t n = bytes.size();
  // Fills from the last byte back to get big-endian order: a length of 300 ends in 0x01 0x2C after
  // six zero bytes.
  for (int i = 7; i >= 0; --i) {
    len[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  state.update(std::string_view(len.data(), len.size()));
  state.update(bytes);
}

std::string credentials_fingerprint(const aws::Credentials& c) {
  Sha256 h;
  hash_length_prefixed(h, c.access_key_id);
  hash_length_prefixed(h, c.secret_access_key);
  hash_length_prefixed(h, c.session_token ? std::string_view(*c.session_token) : std::string_view());
  // An absent token and an empty one feed the same bytes on the line above; this flag keeps their
  // fingerprints apart.
  hash_length_prefixed(h, c.session_token ? "1" : "0");
  return h.hex_digest();
}

CoreError credential_resolution_error(const ProviderFailure& failure) {
  // Comes before the switch, so kind matters only when no cause was recorded.
  if (failure.cause) return *failure.cause;
  switch (failure.kind) {
    case ProviderFailureKind::NoCredentials:
      return errors::InvalidToken{.message = "No credentials could be resolved for this account."};
    case ProviderFailureKind::TimedOut:
      return errors::Network{.message = "Resolving credentials for this account timed out."};
    case ProviderFailureKind::InvalidConfiguration:
      return invalid_input("profile", "The credential configuration for this account is not usable.");
    case ProviderFailureKind::ProviderError:
    case ProviderFailureKind::Unhandled:
      break;
  }
  return errors::InvalidToken{.message = "The credentials for this account could not be resolved."};
}

PinnedCredentialsProvider::PinnedCredentialsProvider(CredentialsProviderPtr inner, AccountPinPtr pin,
                                                     IdentitySettings sts, std::shared_ptr<AccountServices> services,
                                                     bool check_identity)
    : inner_(std::move(inner)),
      pin_(std::move(pin)),
      sts_(std::move(sts)),
      services_(std::move(services)),
      check_identity_(check_identity) {}

// The inner provider is asked on each call, so renewed credentials are noticed by their changed
// fingerprint and checked once before use.
asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> PinnedCredentialsProvider::resolve() {
  auto resolved = co_await inner_->resolve();
  if (!resolved) co_return resolved;
  if (!check_identity_) co_return resolved;
  const std::string fingerprint = credentials_fingerprint(*resolved);
  bool verified = false;
  {
    // Only the latest fingerprint is kept. The lock ends before the STS call, so two callers with
    // the same new credentials may both ask.
    std::lock_guard lock(mutex_);
    verified = verified_.fingerprint == fingerprint;
  }
  if (verified) co_return resolved;
  // Unverified credentials: ask STS whose they are and hold them to the pin.
  auto pending14 = services_->get_caller_identity(*resolved, sts_);
  auto identity = co_await std::move(pending14);
  // Without an answer the credentials are withheld and the fingerprint is not stored, so the next
  // call asks again.
  if (!identity) {
    co_return std::unexpected(ProviderFailure{ProviderFailureKind::ProviderError,
                                              "could not confirm the credentials' identity", identity.error()});
  }
  if (identity->account) {
    const auto pinned = pin_->pinned_account_id();
    // Comparing first leaves an empty pin empty; filling it is left to the connect itself.
    if (pinned && *pinned != *identity->account) {
      auto mismatch = pin_->pin_account(*identity->account);  // poisons the pin
      co_return std::unexpected(ProviderFailure{ProviderFailureKind::ProviderError,
                                                "the credentials belong to another account", mismatch.error()});
    }
  }
  {
    std::lock_guard lock(mutex_);
    // A failed call or a mismatch has returned by now, so neither can mark credentials as
    // verified.
    verified_.fingerprint = fingerprint;
  }
  co_return resolved;
}

asio::awaitable<std::expected<aws::Credentials, ProviderFailure>> StaticCredentialsProvider::resolve() {
  // Returns a copy, so the provider can be resolved repeatedly.
  co_return credentials_;
}

}  // namespace qv::core::accounts

/*
 * Keeps one serialized secret per user in a mutex-guarded map. The calls that store, read and
 * delete secrets first put the names through the shared limit check, and blobs are turned to JSON
 * before the lock is taken and parsed again after it is released. The raw accessors skip both the
 * limits and the JSON form, which is how a read can meet bytes that do not parse.
 */
#include "platform/credstore/memory_store.hpp"

namespace qv::credstore {

std::string_view secret_store_failure_name(SecretStoreFailure f) noexcept {
  switch (f) {
    case SecretStoreFailure::NoStore:
      return "NoStore";
    case SecretStoreFailure::Unreadable:
      return "Unreadable";
    case SecretStoreFailure::Refused:
      return "Refused";
  }
  // Reached only by a value that matches no case, such as one cast from an integer.
  return "NoStore";
}

std::string secret_target_name(std::string_view user, std::string_view service) {
  std::string out;
  out.reserve(user.size() + 1 + service.size());
  out.append(user).append(".").append(service);
  return out;
}

// The sum mirrors secret_target_name, with 1 for the dot: a 5-byte user and a 10-byte service need
// 16 bytes. An empty service passes, an empty user does not. Callers that have no blob pass
// nullopt, which skips the size rule.
std::expected<void, SecretStoreFailure> check_entry_limits(std::string_view service, std::string_view user,
                                                           std::optional<std::size_t> blob_bytes) {
  if (user.empty() || user.size() > kMaxUserBytes) return std::unexpected(SecretStoreFailure::Refused);
  if (user.size() + 1 + service.size() > kMaxTargetBytes) return std::unexpected(SecretStoreFailure::Refused);
  if (blob_bytes && *blob_bytes > kMaxSecretBlobBytes) return std::unexpected(SecretStoreFailure::Refused);
  return {};
}

std::string MemorySecretStore::debug_form() const { return "MemorySecretStore { service: \"" + service_ + "\" }"; }

std::expected<void, SecretStoreFailure> MemorySecretStore::store_secret(std::string_view user, const SecretBlob& blob) {
  SecretString bytes = serialize_secret_blob(blob);
  // The limit applies to the serialized form, so keys, quotes and escapes count too.
  if (auto ok = check_entry_limits(service_, user, bytes.size()); !ok) return ok;
  std::lock_guard lock(mutex_);
  auto it = guarded_.entries.find(user);
  if (it == guarded_.entries.end())
    guarded_.entries.emplace(std::string(user), std::move(bytes));
  else
    it->second = std::move(bytes);
  return {};
}

std::expected<std::optional<SecretBlob>, SecretStoreFailure> MemorySecretStore::read_secret(std::string_view user) {
  if (auto ok = check_entry_limits(service_, user, std::nullopt); !ok) return std::unexpected(ok.error());
  SecretString bytes;
  {
    std::lock_guard lock(mutex_);
    auto it = guarded_.entries.find(user);
    // A missing entry is a success holding an empty optional, not a failure.
    if (it == guarded_.entries.end()) return std::optional<SecretBlob>{};
    // Copied under the lock, so a concurrent store or delete cannot disturb the parse below.
    bytes = it->second;
  }
  auto blob = parse_secret_blob(bytes.view());
  if (!blob) return std::unexpected(SecretStoreFailure::Unreadable);
  return std::optional<SecretBlob>(std::move(*blob));
}

std::expected<void, SecretStoreFailure> MemorySecretStore::delete_secret(std::string_view user) {
  if (auto ok = check_entry_limits(service_, user, std::nullopt); !ok) return ok;
  std::lock_guard lock(mutex_);
  auto it = guarded_.entries.find(user);
  // Deleting an absent user also succeeds, so the call can be repeated.
  if (it != guarded_.entries.end()) guarded_.entries.erase(it);
  return {};
}

void MemorySecretStore::put_raw(std::string_view user, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  guarded_.entries.insert_or_assign(std::string(user), SecretString(bytes));
}

std::optional<std::string> MemorySecretStore::raw(std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = guarded_.entries.find(user);
  if (it == guarded_.entries.end()) return std::nullopt;
  // The copy is made while the lock is held, since a view could dangle once another thread
  // replaces the entry.
  return std::string(it->second.view());
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return guarded_.entries.size();
}

}  // namespace qv::credstore

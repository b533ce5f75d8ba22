#pragma once
// The secret store: one entry per owner, addressed by (service, user), each holding one
// SecretBlob in its stored JSON form. All operations block; asynchronous callers run them on
// the blocking pool. Implementations are thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credstore/secret_blob.hpp"

namespace qv::credstore {

// Why a store operation failed.
//  NoStore:    the platform store is missing, unreachable, locked or timed out.
//  Unreadable: what is stored cannot be decoded.
//  Refused:    the store rejected the arguments (too long, empty) or the operation.
enum class SecretStoreFailure { NoStore, Unreadable, Refused };

std::string_view secret_store_failure_name(SecretStoreFailure f) noexcept;

// Limits that every backend enforces, so that an entry that works here also fits the
// smallest platform store: the blob (its stored JSON bytes), the user text and the target name
// "<user>.<service>".
inline constexpr std::size_t kMaxSecretBlobBytes = 2560;
inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxTargetBytes = 32767;

// The target name of an entry: the user, a full stop, the service name.
std::string secret_target_name(std::string_view user, std::string_view service);

// Checks the limits above for (service, user) and, when given, the blob's stored bytes.
std::expected<void, SecretStoreFailure> check_entry_limits(std::string_view service, std::string_view user,
                                                           std::optional<std::size_t> blob_bytes);

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // A description for logs: the service and the backend state, never a secret.
  virtual std::string debug_form() const = 0;
  // The backend's fixed name, logged as the field "backend".
  virtual std::string_view backend_name() const = 0;
  // Creates or replaces the entry of user with the record.
  virtual std::expected<void, SecretStoreFailure> store_secret(std::string_view user, const SecretBlob& blob) = 0;
  // The entry's record, nullopt when no entry exists.
  virtual std::expected<std::optional<SecretBlob>, SecretStoreFailure> read_secret(std::string_view user) = 0;
  // Deletes the entry; a missing entry counts as deleted.
  virtual std::expected<void, SecretStoreFailure> delete_secret(std::string_view user) = 0;
};

}  // namespace qv::credstore

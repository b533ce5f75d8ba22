#pragma once
// A secret store kept in this process's memory: entries live until deleted or until the store
// is destroyed; each holds the stored JSON bytes, wiped when dropped. Same limits and read
// rules as the platform store. Used where secrets must not leave the process and in tests.

#include <map>
#include <mutex>
#include <string>

#include "platform/credstore/secret_store.hpp"

namespace qv::credstore {

class MemorySecretStore final : public SecretStore {
 public:
  explicit MemorySecretStore(std::string service) : service_(std::move(service)) {}

  std::string debug_form() const override;
  std::string_view backend_name() const override { return "memory"; }
  std::expected<void, SecretStoreFailure> store_secret(std::string_view user, const SecretBlob& blob) override;
  std::expected<std::optional<SecretBlob>, SecretStoreFailure> read_secret(std::string_view user) override;
  std::expected<void, SecretStoreFailure> delete_secret(std::string_view user) override;

  // Puts raw bytes into an entry, bypassing the stored form (to model a damaged entry).
  void put_raw(std::string_view user, std::string_view bytes);
  // The raw bytes of an entry, or nullopt.
  std::optional<std::string> raw(std::string_view user) const;
  std::size_t size() const;

 private:
  std::string service_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::map<std::string, SecretString, std::less<>> entries;
  } guarded_;
};

}  // namespace qv::credstore

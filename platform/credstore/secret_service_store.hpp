#pragma once
// The platform credential store of this desktop: the freedesktop Secret Service (through
// libsecret), as provided by GNOME Keyring, KWallet and others. Each entry is one item of the
// default collection with the attributes service=<service name> and user=<user>, labelled with
// the target name "<user>.<service>", whose secret is the SecretBlob's stored JSON bytes.
//
// Every call has a time-out (a locked collection asks for an unlock prompt, a dead service
// never answers): when it runs out the call is cancelled and fails with NoStore. Without a
// session bus address the store counts as missing (NoStore) and no bus is started.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/credstore/secret_store.hpp"

namespace qv::credstore {

class OsKeychain final : public SecretStore {
 public:
  // service: the service name of every entry ("Quorvane"). timeout: the limit of each call.
  explicit OsKeychain(std::string service, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~OsKeychain() override;

  std::string debug_form() const override;
  std::string_view backend_name() const override { return "secret-service"; }
  std::expected<void, SecretStoreFailure> store_secret(std::string_view user, const SecretBlob& blob) override;
  std::expected<std::optional<SecretBlob>, SecretStoreFailure> read_secret(std::string_view user) override;
  std::expected<void, SecretStoreFailure> delete_secret(std::string_view user) override;

  const std::string& service() const { return service_; }

 private:
  struct Handle;  // the opened Secret Service connection
  std::expected<std::shared_ptr<Handle>, SecretStoreFailure> handle();
  // Maps a GLib error; NoStore drops the cached handle so the next call opens a fresh one.
  SecretStoreFailure map_failure(const void* gerror);

  std::string service_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::shared_ptr<Handle> handle;
  } guarded_;
};

}  // namespace qv::credstore

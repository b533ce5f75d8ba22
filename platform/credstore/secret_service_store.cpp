/*
 * Keeps secret records as items in the desktop's Secret Service through blocking libsecret calls.
 * Storing, reading and deleting share one path: check the entry limits, get the connection from
 * handle(), build the service and user attributes that identify the item, then make the call under
 * a Deadline. The connection is opened on first use and cached under mutex_, which is not held
 * while libsecret waits on the service. GLib errors go through map_failure(), which for NoStore
 * also drops the cached connection.
 */
#include "platform/credstore/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qv::credstore {
namespace {

// Items are matched by the two attributes alone, because the flag leaves the schema name out of
// the search. The null-named entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.quorvane.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Cancels a GCancellable when the time runs out before the guarded call returns.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // wait_for returns the value of done_, so a spurious wake-up does not cancel, and a call
      // that finished before this thread began waiting is noticed at once.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The order matters: done_ is set under the lock so the wake-up cannot be missed, and the thread
  // is joined before the unref because it may still be cancelling the object.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// Whether a session bus can be reached without starting one.
bool session_bus_configured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  // The error_code overload does not throw: a missing or inaccessible path simply counts as no
  // bus. With XDG_RUNTIME_DIR=/run/user/1000 the path tested is /run/user/1000/bus.
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

}  // namespace

// Owns one reference to the service. Calls hold it through a shared_ptr, so a connection dropped
// from the cache stays alive until the last call using it ends.
struct OsKeychain::Handle {
  SecretService* service = nullptr;
  ~Handle() {
    if (service != nullptr) g_object_unref(service);
  }
};

OsKeychain::OsKeychain(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

OsKeychain::~OsKeychain() = default;

std::string OsKeychain::debug_form() const {
  std::lock_guard lock(mutex_);
  return "OsKeychain { service: \"" + service_ + "\", store: " + (guarded_.handle ? "open" : "not open") + " }";
}

// Must be called without mutex_ held, since the NoStore case locks it and the mutex is not
// recursive. Anything not recognised below, including a null error and the cancellation raised by
// a Deadline, stays NoStore.
SecretStoreFailure OsKeychain::map_failure(const void* raw) {
  const auto* error = static_cast<const GError*>(raw);
  SecretStoreFailure kind = SecretStoreFailure::NoStore;
  if (error != nullptr) {
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_INVALID_ARGUMENT || error->code == G_IO_ERROR_NOT_SUPPORTED ||
         error->code == G_IO_ERROR_INVALID_DATA)) {
      kind = SecretStoreFailure::Refused;
    } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_INVALID_FILE_FORMAT) {
      kind = SecretStoreFailure::Unreadable;
    } else if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_INVALID_ARGS) {
      kind = SecretStoreFailure::Refused;
    }
  }
  if (kind == SecretStoreFailure::NoStore) {
    std::lock_guard lock(mutex_);
    guarded_.handle.reset();
  }
  return kind;
}

std::expected<std::shared_ptr<OsKeychain::Handle>, SecretStoreFailure> OsKeychain::handle() {
  {
    std::lock_guard lock(mutex_);
    if (guarded_.handle) return guarded_.handle;
  }
  if (!session_bus_configured()) return std::unexpected(SecretStoreFailure::NoStore);
  // Opened outside the lock: the platform call may take up to the time-out.
  Deadline deadline(timeout_);
  ErrorGuard err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &err.error);
  if (service == nullptr) return std::unexpected(map_failure(err.error));
  auto h = std::make_shared<Handle>();
  h->service = service;
  std::lock_guard lock(mutex_);
  // Two threads may both have opened a connection by now; the first one cached wins, and the other
  // thread's h is released when it returns.
  if (!guarded_.handle) guarded_.handle = h;
  return guarded_.handle;
}

std::expected<void, SecretStoreFailure> OsKeychain::store_secret(std::string_view user, const SecretBlob& blob) {
  // Serialised first because the limit check needs the stored byte count; an entry over the limits
  // fails before the service is contacted.
  SecretString bytes = serialize_secret_blob(blob);
  if (auto ok = check_entry_limits(service_, user, bytes.size()); !ok) return ok;
  auto h = handle();
  if (!h) return std::unexpected(h.error());
  const std::string user_text(user);
  const std::string label = secret_target_name(user, service_);
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "user", user_text.c_str(), nullptr);
  SecretValue* value = secret_value_new(bytes.c_str(), static_cast<gssize>(bytes.size()), "application/json");
  // A fresh time-out, separate from the one handle() may have used: with the 5-second default, a
  // first call can wait about 10 seconds in total.
  Deadline deadline(timeout_);
  ErrorGuard err;
  const gboolean stored = secret_service_store_sync((*h)->service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), value, deadline.get(), &err.error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (!stored) return std::unexpected(map_failure(err.error));
  return {};
}

std::expected<std::optional<SecretBlob>, SecretStoreFailure> OsKeychain::read_secret(std::string_view user) {
  if (auto ok = check_entry_limits(service_, user, std::nullopt); !ok) return std::unexpected(ok.error());
  auto h = handle();
  if (!h) return std::unexpected(h.error());
  const std::string user_text(user);
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "user", user_text.c_str(), nullptr);
  Deadline deadline(timeout_);
  ErrorGuard err;
  SecretValue* value = secret_service_lookup_sync((*h)->service, schema(), attributes, deadline.get(), &err.error);
  g_hash_table_unref(attributes);
  if (value == nullptr) {
    if (err.error == nullptr) return std::optional<SecretBlob>{};
    return std::unexpected(map_failure(err.error));
  }
  gsize length = 0;
  // data points into value, so parsing must finish before the unref below.
  const gchar* data = secret_value_get(value, &length);
  // The value lives in libsecret's secure memory, which is wiped when it is released.
  auto blob = parse_secret_blob(std::string_view(data, length));
  secret_value_unref(value);
  // The cached connection is kept, because the service answered and only the stored bytes could
  // not be decoded.
  if (!blob) return std::unexpected(SecretStoreFailure::Unreadable);
  return std::optional<SecretBlob>(std::move(*blob));
}

std::expected<void, SecretStoreFailure> OsKeychain::delete_secret(std::string_view user) {
  if (auto ok = check_entry_limits(service_, user, std::nullopt); !ok) return ok;
  auto h = handle();
  if (!h) return std::unexpected(h.error());
  const std::string user_text(user);
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "user", user_text.c_str(), nullptr);
  Deadline deadline(timeout_);
  ErrorGuard err;
  const gboolean cleared = secret_service_clear_sync((*h)->service, schema(), attributes, deadline.get(), &err.error);
  g_hash_table_unref(attributes);
  // FALSE without an error means there was nothing to delete.
  if (!cleared && err.error != nullptr) return std::unexpected(map_failure(err.error));
  return {};
}

}  // namespace qv::credstore

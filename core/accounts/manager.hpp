#pragma once
// The account manager: the one in-memory registry of the account contexts of a run.
//
// Three structures, each behind its own lock, taken in this order only:
//  - the add lock (load and accounts_add run one at a time);
//  - the account map with the display order (a reader-writer lock; never held across an
//    await, a file, network or credential-store call);
//  - the client directory (a snapshot for the synchronous client path, rebuilt under the map's
//    write lock after every change that matters to clients).
// The MFA slot table and the save lock are taken alone. Saves are serialised by the save lock,
// held from the snapshot to the rename, and never waited for while the map's lock is held.
//
// Operations that block (files, the credential store) run on the blocking pool given in the
// configuration; asynchronous operations take their parameters by value.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/accounts/credentials.hpp"
#include "core/accounts/records.hpp"
#include "core/accounts/requests.hpp"
#include "core/aws/client_source.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/aws/environment.hpp"
#include "platform/credstore/secret_store.hpp"

namespace qv::core::accounts {

enum class AccountStatus { Disconnected, Connected, NeedsInteraction, Expired, Error };
std::string_view account_status_name(AccountStatus s) noexcept;

// Runs one blocking job on the blocking pool and resumes the caller when it has returned.
// An exception of the job comes back to the awaiting coroutine.
// (Callers build an awaitable in one statement and await it in the next: g++ 12 destroys
// temporaries of a co_await expression twice.)
using BlockingPool = std::function<asio::awaitable<void>(std::function<void()>)>;

// The learned-region side of the client cache that the account commands feed.
class RegionCache {
 public:
  virtual ~RegionCache() = default;
  virtual void forget_account_clients(const std::string& account_context_id) = 0;
  virtual void remember_bucket_region(const std::string& account_context_id, const std::string& bucket,
                                      const std::string& region) = 0;
};

struct AccountManagerConfig {
  std::filesystem::path data_dir;
  std::string default_region = "us-east-1";
  std::optional<std::string> sts_endpoint_override;      // left unset by this program
  aws::EnvLookup env;                                    // the shared config files' variables
  std::shared_ptr<credstore::SecretStore> secret_store;  // service "Quorvane"
  BlockingPool blocking;
  std::shared_ptr<AccountServices> services;
  // The single sign-on session cache's side of a removal: its own store handle (defaults to
  // secret_store) and the forgetting of the in-memory session of a start URL.
  std::shared_ptr<credstore::SecretStore> sso_secret_store;
  std::function<void(const std::string& start_url)> forget_sso_session;
  // Called after every connection attempt (connect_account, and so submit_mfa_code), once its
  // outcome is recorded, with whether the account is now connected; on the caller's task, no
  // lock held.
  std::function<void(const std::string& account_context_id, bool connected)> after_connect;
  // The file's temporary name: "accounts.json.<pid>.tmp".
  std::string temp_name;  // empty: built from the process id
};

// One account's MFA token code; taken out by the assume-role credentials. Thread-safe.
class MfaSlot {
 public:
  void set_mfa_code(credstore::SecretString code);
  void clear_mfa_code();
  std::optional<credstore::SecretString> take();
  bool has_code() const;

 private:
  mutable std::mutex mutex_;
  struct Guarded {
    std::optional<credstore::SecretString> code;
  } guarded_;
};
using MfaSlotPtr = std::shared_ptr<MfaSlot>;

struct AccountEntry {
  AccountDef def;
  std::optional<std::int64_t> credentials_expiry;
  std::optional<std::int64_t> last_connected;
  std::string region;  // the effective region
  std::optional<std::string> principal_arn;
  std::optional<std::string> owner_id;  // a custom endpoint's bucket-list owner, from the connection
  AccountPinPtr pin;
  std::optional<credstore::SecretBlob> session_secrets;  // session-only accounts
  std::shared_ptr<const std::string> connection_region;  // the last connection's client region
  PinnedProviderPtr provider;
  std::uint64_t provider_generation = 0;
  bool plaintext_on_disk = false;
  bool session_only = false;
  AccountStatus status = AccountStatus::Disconnected;
};

struct AccountClientParams {
  AccountContextId account_context_id;
  std::string region;
  std::optional<aws::Endpoint> endpoint;  // the custom endpoint as parsed; requests use only this
  bool force_path_style = false;
  PinnedProviderPtr provider;
  std::uint64_t provider_generation = 0;
};

struct AccountSummary {
  AccountContextId accountContextId;
  std::string displayName;
  std::string source;
  AccountStatus status = AccountStatus::Disconnected;
  std::optional<std::string> accountId;
  std::optional<std::string> principalArn;
  std::optional<std::string> region;
  std::optional<EndpointConfig> endpoint;
  std::optional<std::int64_t> credentialsExpireAt;
  std::optional<std::int64_t> lastConnectedAt;
  bool plaintextOnDisk = false;
  bool sessionOnly = false;
  std::vector<ManualLocation> locations;
};
std::string account_summary_to_json(const AccountSummary& s);
std::string account_summaries_to_json(const std::vector<AccountSummary>& list);

struct RemoveAccountResult {
  std::optional<std::string> cleanupWarning;
};
std::string remove_result_to_json(const RemoveAccountResult& r);

// "sso:" and the lower-case hex of the first 16 bytes of SHA-256 of the start URL.
std::string sso_entry_key(std::string_view start_url);

// The next value of the process-wide provider generation counter (starts at 1).
std::uint64_t next_provider_generation() noexcept;

// The entry of a stored definition: effective region, pin (empty for a custom endpoint when
// there is no STS override, with a WARN when a stored id is ignored), a new generation.
AccountEntry new_account_entry(AccountDef def, const std::string& default_region,
                               const std::optional<std::string>& sts_endpoint_override);

class AccountManager : public std::enable_shared_from_this<AccountManager> {
 public:
  explicit AccountManager(AccountManagerConfig config);
  ~AccountManager();
  AccountManager(const AccountManager&) = delete;
  AccountManager& operator=(const AccountManager&) = delete;

  const AccountManagerConfig& config() const noexcept { return config_; }

  // ---- load and save (blocking: run on the blocking pool) -------------------------------
  // Fills the empty manager from accounts.json; the three failure sentences are Internal.
  std::expected<std::size_t, CoreError> load_account_list_blocking();
  // Inserts parsed records (file order, a repeated id keeps its first place and its last
  // content) with their plaintextOnDisk flags and publishes the directory. Returns the count;
  // logs nothing (the caller logs "loaded the account list").
  std::size_t install_stored_accounts(std::vector<AccountDef> defs, const std::vector<std::string>& plaintext_profiles);
  // Writes the whole list (session-only accounts left out). Serialised by the save lock.
  std::expected<void, CoreError> save_account_list_blocking();
  asio::awaitable<std::expected<void, CoreError>> save_account_list();

  // ---- reads ----------------------------------------------------------------------------
  std::vector<AccountSummary> list_account_summaries() const;
  std::optional<AccountSummary> summary_of(const std::string& id) const;
  // A copy of the stored definition, or UnknownAccountContext.
  std::expected<AccountDef, CoreError> clone_account_def(const std::string& id) const;
  bool has_account(const std::string& id) const;
  // Synchronous; reads only the client directory and the pin.
  std::expected<AccountClientParams, CoreError> account_client_params(const std::string& id) const;
  std::optional<std::string> pinned_account_of(const std::string& id) const;
  // Who a connected account acts as (its caller ARN, or its endpoint's owner id); nothing for
  // an account that is not connected or unknown.
  AccountPrincipal account_principal(const std::string& id) const;
  // The shared identity pin of an account (an assumed role pins its source with it), or null.
  AccountPinPtr account_pin_of(const std::string& id) const;
  MfaSlotPtr mfa_slot_for(const std::string& id);
  // The session-only copy of an account's secret, else the credential store's record.
  asio::awaitable<std::expected<std::optional<credstore::SecretBlob>, CoreError>> read_stored_secret(std::string id);
  // Every account with saved locations, in display order: (id, locations).
  std::vector<std::pair<AccountContextId, std::vector<ManualLocation>>> saved_locations() const;
  void remember_location_regions(RegionCache& cache) const;

  // ---- commands -------------------------------------------------------------------------
  asio::awaitable<std::expected<AccountSummary, CoreError>> add_account(AddAccountRequest request);
  asio::awaitable<std::expected<AccountSummary, CoreError>> connect_account(std::string id);
  asio::awaitable<std::expected<AccountSummary, CoreError>> submit_mfa_code(std::string id,
                                                                            credstore::SecretString code);
  asio::awaitable<std::expected<std::vector<ManualLocation>, CoreError>> set_account_locations(
      SetLocationsRequest request, std::shared_ptr<RegionCache> cache);
  asio::awaitable<std::expected<RemoveAccountResult, CoreError>> remove_account(std::string id);

  // ---- used by the add command (public for its pieces' tests) ---------------------------
  struct NewAccount {
    AccountDef def;
    std::optional<credstore::SecretBlob> secret;
  };
  asio::awaitable<std::expected<NewAccount, CoreError>> new_account_from_request(AddAccountRequest request);

 private:
  struct MapState {
    std::unordered_map<AccountContextId, AccountEntry> map;
    std::vector<AccountContextId> order;
  };
  struct DirectoryEntry {
    std::string region;
    std::optional<std::string> endpoint_url;
    bool force_path_style = false;
    AccountPinPtr pin;
    PinnedProviderPtr provider;
    std::uint64_t provider_generation = 0;
  };

  asio::awaitable<std::expected<AccountSummary, CoreError>> connect_account_once(std::string id);
  static void insert_account_entry_locked(MapState& state, AccountEntry entry);
  void publish_client_directory_locked(const MapState& state);
  static AccountSummary account_summary_locked(const AccountEntry& entry);
  std::vector<AccountDef> account_defs_to_save_locked() const;
  std::expected<void, CoreError> save_accounts_file(const std::vector<AccountDef>& snapshot);
  std::expected<AccountSummary, CoreError> add_locked_steps(NewAccount account);
  std::string temp_file_name() const;

  AccountManagerConfig config_;
  std::mutex add_lock_;   // load and accounts_add; no data
  std::mutex save_lock_;  // one save at a time, snapshot to rename; no data
  mutable std::shared_mutex map_mutex_;
  MapState map_;  // guarded by map_mutex_
  mutable std::shared_mutex directory_mutex_;
  struct Directory {
    std::unordered_map<AccountContextId, DirectoryEntry> entries;
  } directory_;  // guarded by directory_mutex_
  mutable std::mutex mfa_mutex_;
  struct MfaTable {
    std::unordered_map<AccountContextId, MfaSlotPtr> slots;
  } mfa_;  // guarded by mfa_mutex_
};

}  // namespace qv::core::accounts

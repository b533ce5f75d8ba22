#pragma once
// The parts of the core service that later subsystems own, in the form the core service creates
// and holds them. Each type here is the seam its subsystem fills in: the fields and limits the
// core service gives it at construction are fixed here; the behaviour arrives with the subsystem.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/service/subscribers.hpp"
#include "core/transfer/grants/grants.hpp"

namespace qv::core {

// ---- credentials and clients (subsystem 4) -------------------------------------------------

// The handle of the system credential store, opened on first use.
struct OsKeychain {
  std::string service_name = "Quorvane";
  std::shared_ptr<void> store;  // absent until first use
};

// How the client cache and the sync engine ask for an account's client parameters.
class AccountResolver {
 public:
  virtual ~AccountResolver() = default;
  // True when an account context of that id exists. The full parameter record arrives with the
  // credentials subsystem.
  virtual bool has_account(std::string_view account_context_id) const = 0;
};

// The per-account client cache with the learned bucket regions. This class is the stand-in
// that only keeps regions; the credentials subsystem supplies the real cache (CoreOptions'
// client_cache_factory), which also builds and drops the accounts' S3 clients.
class ClientCache {
 public:
  explicit ClientCache(std::shared_ptr<AccountResolver> resolver) : resolver_(std::move(resolver)) {}
  virtual ~ClientCache() = default;

  // Records `region` as the learned region of `bucket` for that account. Never fails.
  virtual void remember_bucket_region(std::string_view account_context_id, std::string_view bucket,
                                      std::string_view region);
  // The learned region, if any.
  virtual std::optional<std::string> learned_region(std::string_view account_context_id,
                                                    std::string_view bucket) const;
  // Drops the account's clients and what was learned with its credentials (after a connect
  // or a removal). Never fails.
  virtual void forget_account_clients(std::string_view account_context_id);

  const std::shared_ptr<AccountResolver>& resolver() const noexcept { return resolver_; }

 private:
  std::shared_ptr<AccountResolver> resolver_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::map<std::pair<std::string, std::string>, std::string> regions;
  } guarded_;  // guarded by mutex_
};

// ---- accounts (subsystem 3) ----------------------------------------------------------------

struct AccountOptions {
  std::filesystem::path data_dir;
  std::string default_region = "us-east-1";
  std::shared_ptr<OsKeychain> keychain;
};

// A saved bucket location of an account.
struct ManualLocation {
  std::string bucket;
  std::optional<std::string> region;
};

struct AccountLocations {
  std::string account_context_id;
  std::vector<ManualLocation> locations;
};

// accounts.json as parsed, before it is installed into the account map.
class StoredAccountList {
 public:
  virtual ~StoredAccountList() = default;
  virtual std::uint32_t version() const = 0;
  virtual std::size_t size() const = 0;
};

// The account manager: the account list file and the account map. The start-up load (the core
// service's build step) drives it through these operations; the accounts subsystem implements
// them (this file's BasicAccountManager is the stand-in until it does).
class AccountManager : public AccountResolver {
 public:
  virtual ~AccountManager() = default;

  const AccountOptions& options() const noexcept { return options_; }

  // Parses the whole text of accounts.json: one JSON value followed only by white space, with
  // `version` (u32) and `accounts` required. Returns the reader's error text on refusal.
  virtual std::expected<std::unique_ptr<StoredAccountList>, std::string> parse_accounts_file(std::string_view text) const = 0;
  // Names of shared-config profiles that keep plain-text keys; logs and yields none when the
  // shared configuration cannot be read. Never fails.
  virtual std::vector<std::string> refresh_plaintext_flags() = 0;
  // Under the account map's write lock: builds each stored account's entry (stored_account_pin,
  // plaintextOnDisk from `plaintext_profiles`), inserts them in file order and publishes the
  // client directory. Returns the number of accounts the manager then holds.
  virtual std::size_t install_stored_accounts(const StoredAccountList& list,
                                              const std::vector<std::string>& plaintext_profiles) = 0;
  // Under the map's read lock: every account with at least one saved location, with a copy of
  // its locations, in display order.
  virtual std::vector<AccountLocations> saved_locations() const = 0;

 protected:
  explicit AccountManager(AccountOptions options) : options_(std::move(options)) {}

 private:
  AccountOptions options_;
};

// Stand-in account manager: checks the file's outer shape, holds no accounts.
std::shared_ptr<AccountManager> make_basic_account_manager(AccountOptions options);

// ---- browsing (subsystem 5) ----------------------------------------------------------------

// Running listings: listing id -> the listing's cancellation source.
struct Listings {
  std::mutex mutex;
  std::map<std::string, std::stop_source> running;  // guarded by mutex
};

// ---- desktop integration and grants (subsystem 7) ------------------------------------------

// The grant table (core/transfer/grants); the core service holds it in its LocalFiles part.
using transfer::GrantStore;

// ---- transfer journal and queue (subsystems 8, 10, 11) -------------------------------------

struct JournalFolder {
  explicit JournalFolder(std::filesystem::path d) : dir(std::move(d)) {}
  std::filesystem::path dir;         // data_dir / "transfers"; not created here
  std::atomic<bool> opened{false};   // set (by swap) at the start of every journal open
};

// How a journal left by an earlier run reads back for the start-up prune.
enum class JournalReadResult {
  Readable,     // header and parts parsed
  Unparsable,   // read in full, but not a journal this version can read (bad JSON, bad record,
                // unsupported version): nothing can ever resume it
  ReadFailed,   // could not be read (an I/O error, a failed blocking task): may still be good
};
struct JournalRead {
  JournalReadResult result;
  std::error_code error;  // for ReadFailed
};
// Reads one journal file for recovery. Blocking. The transfer subsystem installs its reader;
// the stand-in checks that the first line is a JSON object whose "version" it supports.
using JournalRecoveryReader = std::function<JournalRead(const std::filesystem::path&)>;
JournalRead basic_journal_reader(const std::filesystem::path& path);

struct TransferQueueSettings {
  std::uint32_t max_concurrent_transfers = 8;
  std::uint32_t second_count = 4;  // reserved for the queue engine
  std::uint32_t part_concurrency = 4;
  std::uint64_t max_objects_per_request = 100000;
  std::uint64_t clear_finished_at = 200000;
  std::uint32_t max_upload_depth = 32;
};

class TransferLimit;  // transfer_limit.hpp

class TransferQueue {
 public:
  TransferQueue(std::shared_ptr<ClientCache> clients, std::shared_ptr<GrantStore> grants,
                std::shared_ptr<JournalFolder> journal, std::shared_ptr<TransferLimit> limit,
                TransferQueueSettings settings)
      : clients_(std::move(clients)), grants_(std::move(grants)), journal_(std::move(journal)),
        limit_(std::move(limit)), settings_(settings) {}
  virtual ~TransferQueue() = default;

  const std::shared_ptr<ClientCache>& clients() const noexcept { return clients_; }
  const std::shared_ptr<GrantStore>& grants() const noexcept { return grants_; }
  const std::shared_ptr<JournalFolder>& journal_folder() const noexcept { return journal_; }
  const std::shared_ptr<TransferLimit>& limit() const noexcept { return limit_; }
  const TransferQueueSettings& settings() const noexcept { return settings_; }

  // The transfers panel's subscribers (not capped).
  SubscriberList<std::string>& subscribers() noexcept { return subscribers_; }

  // The reader the start-up prune uses for journals of earlier runs.
  JournalRecoveryReader journal_reader = basic_journal_reader;

 private:
  std::shared_ptr<ClientCache> clients_;
  std::shared_ptr<GrantStore> grants_;
  std::shared_ptr<JournalFolder> journal_;
  std::shared_ptr<TransferLimit> limit_;
  TransferQueueSettings settings_;
  SubscriberList<std::string> subscribers_{SIZE_MAX};
};

// ---- copy and delete (subsystems 12, 13) ---------------------------------------------------

struct CopyPlanner {
  CopyPlanner(std::uint64_t max, std::shared_ptr<ClientCache> c, std::chrono::seconds lifetime)
      : max_objects(max), clients(std::move(c)), plan_lifetime(lifetime) {}
  const std::uint64_t max_objects;
  std::shared_ptr<ClientCache> clients;
  std::mutex mutex;
  std::map<std::string, std::string> plans;  // guarded by mutex; plan id -> plan (JSON text)
  const std::chrono::seconds plan_lifetime;
};

struct DeleteService {
  DeleteService(std::shared_ptr<ClientCache> c, std::chrono::seconds lifetime)
      : clients(std::move(c)), plan_lifetime(lifetime) {}
  std::atomic<std::uint64_t> delete_counter{0};
  std::shared_ptr<ClientCache> clients;
  std::mutex running_mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;  // guarded by running_mutex
  std::mutex plans_mutex;
  std::map<std::string, std::string> plans;  // guarded by plans_mutex
  const std::chrono::seconds plan_lifetime;
};

// ---- sync (subsystem 14) -------------------------------------------------------------------

// One sync event as the subscribers receive it: "StatusChanged" or "LogAppended", and the
// message's JSON text as the page receives it.
struct SyncEvent {
  enum class Type { StatusChanged, LogAppended } type;
  std::string json;
};

inline constexpr std::size_t kSyncPageSubscriberCap = 16;

class SyncEngine {
 public:
  SyncEngine(std::shared_ptr<GrantStore> grants, std::shared_ptr<AccountResolver> resolver,
             std::filesystem::path data_dir, std::optional<std::filesystem::path> settings_dir)
      : grants_(std::move(grants)), resolver_(std::move(resolver)), data_dir_(std::move(data_dir)),
        settings_dir_(std::move(settings_dir)) {}
  virtual ~SyncEngine() = default;

  SubscriberList<SyncEvent>& subscribers() noexcept { return subscribers_; }
  // The JSON text of every job's status (a JSON array); no jobs yet: "[]".
  virtual std::string job_statuses_json() const { return "[]"; }
  const std::optional<std::filesystem::path>& settings_dir() const noexcept { return settings_dir_; }

 private:
  std::shared_ptr<GrantStore> grants_;
  std::shared_ptr<AccountResolver> resolver_;
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> settings_dir_;
  SubscriberList<SyncEvent> subscribers_{kSyncPageSubscriberCap};
};

// Loads the sync jobs; without a settings directory it reads nothing and holds no jobs.
std::shared_ptr<SyncEngine> load_sync_jobs(std::shared_ptr<GrantStore> grants, std::shared_ptr<AccountResolver> resolver,
                                           std::filesystem::path data_dir, std::optional<std::filesystem::path> settings_dir);

// The running scheduler's shared state, as far as the core service stops it.
struct SyncSchedulerState {
  std::chrono::seconds pass_pause{1};
  std::chrono::seconds first_wait_min{5};
  std::chrono::seconds first_wait_max{15};
  std::chrono::seconds grace{60};
  std::uint8_t max_parallel = 2;
  std::shared_ptr<SyncEngine> engine;
  std::atomic<bool> stopping{false};
  std::function<void()> wake;  // wakes the scheduler task so it sees `stopping`
};

// ---- updater (subsystem 16) ----------------------------------------------------------------

// 1: Debian package, 2: RPM package, 0: anything else.
struct UpdaterConfig {
  std::string current_version;
  std::uint8_t package_kind = 0;
};
UpdaterConfig build_updater_config(std::string version, std::uint8_t package_kind);

// ---- browser (the application's own) ---------------------------------------------------------

// Opens a web address in the user's default browser. Usable from any thread; blocking.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual std::expected<void, std::error_code> open_url(const std::string& url) = 0;
};

}  // namespace qv::core

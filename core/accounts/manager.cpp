/*
 * Keeps the configured accounts in memory, saves them to accounts.json and answers reads about
 * them. The entry map under map_mutex_ is the main state; a smaller directory with its own lock is
 * rebuilt from it, so account_client_params can serve clients without waiting for the map. Loading
 * parses the file and installs entries; saving takes a snapshot, writes a temporary file and
 * renames it. Methods with a _locked suffix expect the caller to hold the map lock. Coroutines
 * send disk and secret-store work to the blocking pool and get the result through a shared cell
 * that outlives a cancelled caller.
 */
#include "core/accounts/manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/accounts/profiles.hpp"
#include "core/accounts/secrets.hpp"
#include "core/accounts/validation.hpp"
#include "platform/fs/read.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/cancelled.hpp"

namespace qv::core::accounts {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kConfigTarget = "quorvane_core::accounts::config";
constexpr std::string_view kManagerTarget = "quorvane_core::accounts::manager";

std::atomic<std::uint64_t> g_provider_generation{1};

CoreError unknown_account(const std::string& id) {
  return errors::UnknownAccountContext{.account_context_id = id,
                                       .message = "That account is not configured. Reload the account list."};
}

// The region rule of the client path: 1 to 64 characters of 'a'-'z', '0'-'9' and '-'.
bool is_region_name(std::string_view r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes the bytes to `path` (created or cut to nothing) and flushes them to disk.
std::expected<void, std::error_code> write_and_flush(const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties a temporary file left over from an interrupted save. Mode 0600 keeps a newly
  // created file readable by its owner only; it does not change the mode of a file that exists
  // already.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    // write() may take fewer bytes than asked: after 4096 of 10000, done is 4096 and the next call
    // offers the remaining 5904.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Flushes a folder's entries (the rename) to disk; best effort.
void flush_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string_view account_status_name(AccountStatus s) noexcept {
  switch (s) {
    case AccountStatus::Disconnected:
      return "Disconnected";
    case AccountStatus::Connected:
      return "Connected";
    case AccountStatus::NeedsInteraction:
      return "NeedsInteraction";
    case AccountStatus::Expired:
      return "Expired";
    case AccountStatus::Error:
      break;
  }
  return "Error";
}

std::uint64_t next_provider_generation() noexcept {
  // Relaxed order is enough: the atomic add alone gives each caller a different number, and no
  // other data is published through it.
  return g_provider_generation.fetch_add(1, std::memory_order_relaxed);
}

// ---- MFA slots ---------------------------------------------------------------------------

void MfaSlot::set_mfa_code(credstore::SecretString code) {
  std::lock_guard lock(mutex_);
  guarded_.code = std::move(code);
}
void MfaSlot::clear_mfa_code() {
  std::lock_guard lock(mutex_);
  guarded_.code.reset();
}
// Reads and empties the slot under one lock, so of two requests racing for a code only one gets
// it.
std::optional<credstore::SecretString> MfaSlot::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(guarded_.code);
  // Needed after the move: a moved-from optional still counts as holding a value, and has_code
  // would go on reporting true.
  guarded_.code.reset();
  return out;
}
bool MfaSlot::has_code() const {
  std::lock_guard lock(mutex_);
  return guarded_.code.has_value();
}

// ---- entries -----------------------------------------------------------------------------

AccountEntry new_account_entry(AccountDef def, const std::string& default_region,
                               const std::optional<std::string>& sts_endpoint_override) {
  AccountEntry e;
  e.region = def.region ? *def.region : default_region;
  std::optional<std::string> pinned;
  // An account on a custom endpoint, without an STS override, has no way to confirm who it is, so
  // a stored ID would pin it to something that cannot be checked. It starts unpinned; in the other
  // cases the stored ID, if there is one, becomes the pin.
  if (!sts_endpoint_override && def.endpoint) {
    if (def.confirmedAccountId) {
      QV_WARN(kManagerTarget, "ignoring the stored account ID: this account's identity cannot be confirmed",
              {"context", def.id});
    }
  } else {
    pinned = def.confirmedAccountId;
  }
  // The pin is a shared object: the directory and the providers built for this entry hold the same
  // one, so a change to it reaches them all.
  e.pin = std::make_shared<AccountPin>(std::move(pinned));
  e.last_connected = def.lastConnectedAt;
  e.provider_generation = next_provider_generation();
  // Moved last, since the region, the pin and the connection time are read from def above.
  e.def = std::move(def);
  return e;
}

AccountManager::AccountManager(AccountManagerConfig config) : config_(std::move(config)) {}
AccountManager::~AccountManager() = default;

// A new id goes to the end of the order; a known id has its entry replaced and keeps its place, so
// the order holds no duplicates.
void AccountManager::insert_account_entry_locked(MapState& state, AccountEntry entry) {
  const std::string id = entry.def.id;
  auto it = state.map.find(id);
  if (it == state.map.end()) {
    state.order.push_back(id);
    state.map.emplace(id, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

// Rebuilds the directory from the whole map. The work is done before directory_mutex_ is taken, so
// readers wait only for a swap. The lock order is map first, directory second;
// account_client_params takes the directory lock alone.
void AccountManager::publish_client_directory_locked(const MapState& state) {
  Directory fresh;
  for (const auto& [id, e] : state.map) {
    DirectoryEntry d;
    d.region = e.region;
    if (e.def.endpoint) {
      d.endpoint_url = e.def.endpoint->url;
      d.force_path_style = e.def.endpoint->forcePathStyle;
    }
    d.pin = e.pin;
    d.provider = e.provider;
    d.provider_generation = e.provider_generation;
    fresh.entries.emplace(id, std::move(d));
  }
  std::unique_lock lock(directory_mutex_);
  directory_.entries.swap(fresh.entries);
  // The old entries (and their handles) are dropped as `fresh` goes out of scope, after the
  // lock is released.
  lock.unlock();
}

AccountSummary AccountManager::account_summary_locked(const AccountEntry& e) {
  AccountSummary s;
  s.accountContextId = e.def.id;
  s.displayName = e.def.displayName;
  // Comes from the pin and not from def, so a stored ID that new_account_entry ignored is not
  // shown.
  s.accountId = e.pin->pinned_account_id();
  s.principalArn = e.principal_arn;
  s.region = e.def.region;
  s.endpoint = e.def.endpoint;
  s.locations = e.def.locations;
  s.credentialsExpireAt = e.credentials_expiry;
  s.lastConnectedAt = e.last_connected;
  s.plaintextOnDisk = e.plaintext_on_disk;
  s.sessionOnly = e.session_only;
  s.source = std::string(source_kind_name(e.def.source));
  s.status = e.status;
  return s;
}

std::vector<AccountDef> AccountManager::account_defs_to_save_locked() const {
  std::vector<AccountDef> out;
  for (const auto& id : map_.order) {
    auto it = map_.map.find(id);
    // Accounts marked session_only live in memory and are left out of the file.
    if (it == map_.map.end() || it->second.session_only) continue;
    out.push_back(it->second.def);
  }
  return out;
}

// ---- load --------------------------------------------------------------------------------

std::size_t AccountManager::install_stored_accounts(std::vector<AccountDef> defs,
                                                    const std::vector<std::string>& plaintext_profiles) {
  std::unique_lock lock(map_mutex_);
  for (auto& def : defs) {
    AccountEntry entry = new_account_entry(std::move(def), config_.default_region, config_.sts_endpoint_override);
    const auto* profile = std::get_if<ProfileSource>(&entry.def.source);
    entry.plaintext_on_disk = false;
    if (profile != nullptr)
      for (const auto& name : plaintext_profiles)
        if (name == profile->profileName) entry.plaintext_on_disk = true;
    insert_account_entry_locked(map_, std::move(entry));
  }
  // Published once after the loop, while the map lock is still held, so no client sees a
  // half-loaded list.
  publish_client_directory_locked(map_);
  return map_.map.size();
}

std::expected<std::size_t, CoreError> AccountManager::load_account_list_blocking() {
  // The lock order here is add_lock_ first, then map_mutex_ inside install_stored_accounts. The
  // file is read and parsed before the map lock is taken.
  std::lock_guard add(add_lock_);
  auto bytes = qv::fs::read_whole_file(config_.data_dir / "accounts.json");
  if (!bytes) {
    QV_WARN(kConfigTarget, "could not read the account list", {"error", bytes.error().code.message()});
    return std::unexpected(internal_error("The saved account list could not be read."));
  }
  std::vector<AccountDef> defs;
  // An empty optional is no error: the load goes on with no accounts.
  if (*bytes) {
    auto parsed = parse_accounts_file(**bytes);
    if (!parsed) {
      QV_WARN(kConfigTarget, "the account list is malformed", {"error", parsed.error()});
      return std::unexpected(internal_error("The saved account list is not readable by this version."));
    }
    // Goes with the version that save_accounts_file writes: raising that number alone would make
    // the app refuse its own file.
    if (parsed->version > 1)
      return std::unexpected(internal_error("The saved account list was written by a newer version of Quorvane."));
    defs = std::move(parsed->accounts);
  }
  const auto plaintext = refresh_plaintext_flags(config_.env);
  const std::size_t count = install_stored_accounts(std::move(defs), plaintext);
  QV_INFO(kManagerTarget, "loaded the account list", {"count", count});
  return count;
}

// ---- save --------------------------------------------------------------------------------

std::string AccountManager::temp_file_name() const {
  if (!config_.temp_name.empty()) return config_.temp_name;
  // The process ID keeps two running copies of the app off one another's file, for example
  // accounts.json.4321.tmp.
  return "accounts.json." + std::to_string(::getpid()) + ".tmp";
}

std::expected<void, CoreError> AccountManager::save_accounts_file(const std::vector<AccountDef>& snapshot) {
  AccountsFile file;
  file.version = 1;
  file.accounts = snapshot;
  auto text = write_accounts_file(file);
  if (!text) return std::unexpected(internal_error("The account list could not be encoded."));
  std::error_code ec;
  fs::create_directories(config_.data_dir, ec);
  if (ec) {
    QV_WARN(kConfigTarget, "could not create the app data directory", {"error", ec.message()});
    return std::unexpected(internal_error("The app data directory could not be created."));
  }
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // old list in a single step.
  const fs::path temp = config_.data_dir / temp_file_name();
  const fs::path target = config_.data_dir / "accounts.json";
  // Flushed before the rename, and the folder after it, so a crash leaves either the old or
  // the new list whole.
  auto written = write_and_flush(temp, *text);
  // The rename runs only after a complete write. Both kinds of failure end in `written`, and the
  // cleanup below then removes the temporary file while the old list stays.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = std::unexpected(last_error());
  if (!written) {
    ::unlink(temp.c_str());
    QV_WARN(kConfigTarget, "could not write the account list", {"error", written.error().message()});
    return std::unexpected(internal_error("The account list could not be saved."));
  }
  flush_folder(config_.data_dir);
  return {};
}

std::expected<void, CoreError> AccountManager::save_account_list_blocking() {
  // One save at a time from the snapshot to the rename: two saves can neither share the
  // temporary file nor publish an older snapshot over a newer one. The map's lock is taken
  // inside the save lock only, for the copy.
  std::lock_guard save(save_lock_);
  std::vector<AccountDef> snapshot;
  {
    std::shared_lock lock(map_mutex_);
    snapshot = account_defs_to_save_locked();
  }
  return save_accounts_file(snapshot);
}

asio::awaitable<std::expected<void, CoreError>> AccountManager::save_account_list() {
  auto cell = std::make_shared<std::optional<std::expected<void, CoreError>>>();
  auto self = shared_from_this();
  try {
    // The job holds self and the cell by shared_ptr, so it can run to its end after a cancel has
    // destroyed this coroutine.
    auto pending6 = config_.blocking([self, cell] { *cell = self->save_account_list_blocking(); });
    co_await std::move(pending6);
  } catch (const std::exception& e) {
    // A cancel has to leave as an exception; any other failure empties the cell and becomes an
    // ordinary error below.
    qv::rt::rethrow_if_cancelled(e);
    cell->reset();
  }
  std::optional<std::expected<void, CoreError>> result = std::move(*cell);
  if (!result) {
    QV_WARN(kConfigTarget, "could not write the account list", {"error", "background task failed"});
    co_return std::unexpected(internal_error("The account list could not be saved."));
  }
  co_return std::move(*result);
}

// ---- reads -------------------------------------------------------------------------------

std::vector<AccountSummary> AccountManager::list_account_summaries() const {
  std::shared_lock lock(map_mutex_);
  std::vector<AccountSummary> out;
  for (const auto& id : map_.order) {
    auto it = map_.map.find(id);
    if (it != map_.map.end()) out.push_back(account_summary_locked(it->second));
  }
  return out;
}

std::optional<AccountSummary> AccountManager::summary_of(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  auto it = map_.map.find(id);
  if (it == map_.map.end()) return std::nullopt;
  return account_summary_locked(it->second);
}

std::expected<AccountDef, CoreError> AccountManager::clone_account_def(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  auto it = map_.map.find(id);
  if (it == map_.map.end()) return std::unexpected(unknown_account(id));
  return it->second.def;
}

bool AccountManager::has_account(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  return map_.map.contains(id);
}

std::expected<AccountClientParams, CoreError> AccountManager::account_client_params(const std::string& id) const {
  DirectoryEntry d;
  {
    std::shared_lock lock(directory_mutex_);
    auto it = directory_.entries.find(id);
    if (it == directory_.entries.end()) return std::unexpected(unknown_account(id));
    // Copied out with its shared handles, so the checks and the URL parsing below run without the
    // lock, and the provider stays alive if the directory is swapped meanwhile.
    d = it->second;
  }
  // Tested before the missing provider: an account whose credentials now belong elsewhere gets the
  // mismatch, not an invitation to connect again.
  if (d.pin->pin_poisoned()) {
    return std::unexpected(errors::AccountMismatch{
        .expected_account_id = d.pin->pinned_account_id().value_or(""),
        .actual_account_id = "",
        .message = "The credentials for this account now belong to a different AWS account. Remove the "
                   "account and add it again if that change was intended."});
  }
  if (!d.provider)
    return std::unexpected(errors::ExpiredToken{.message = "This account is not connected. Connect it and try again."});
  if (!is_region_name(d.region))
    return std::unexpected(invalid_input("region", "That is not a valid AWS region name."));
  std::optional<aws::Endpoint> endpoint;
  if (d.endpoint_url) {
    auto parsed = validate_endpoint_url(*d.endpoint_url);
    if (!parsed) return std::unexpected(parsed.error());
    endpoint = std::move(*parsed);
  }
  return AccountClientParams{id, d.region, std::move(endpoint), d.force_path_style, d.provider, d.provider_generation};
}

std::optional<std::string> AccountManager::pinned_account_of(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  auto it = map_.map.find(id);
  if (it == map_.map.end()) return std::nullopt;
  return it->second.pin->pinned_account_id();
}

AccountPrincipal AccountManager::account_principal(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  auto it = map_.map.find(id);
  // An account that is unknown or not connected yields an empty principal, even if its entry still
  // holds an ARN.
  if (it == map_.map.end() || it->second.status != AccountStatus::Connected) return {};
  const AccountEntry& e = it->second;
  AccountPrincipal out;
  if (e.principal_arn && !e.principal_arn->empty()) out.arn = e.principal_arn;
  if (e.owner_id && !e.owner_id->empty()) out.owner_id = e.owner_id;
  return out;
}

AccountPinPtr AccountManager::account_pin_of(const std::string& id) const {
  std::shared_lock lock(map_mutex_);
  auto it = map_.map.find(id);
  if (it == map_.map.end()) return nullptr;
  return it->second.pin;
}

MfaSlotPtr AccountManager::mfa_slot_for(const std::string& id) {
  std::lock_guard lock(mfa_mutex_);
  // operator[] creates the entry on first use, for any id, known or not. Later calls return the
  // same object, so the side that stores the code and the provider that takes it meet in one slot.
  auto& slot = mfa_.slots[id];
  if (!slot) slot = std::make_shared<MfaSlot>();
  return slot;
}

asio::awaitable<std::expected<std::optional<credstore::SecretBlob>, CoreError>> AccountManager::read_stored_secret(
    std::string id) {
  {
    std::shared_lock lock(map_mutex_);
    auto it = map_.map.find(id);
    // Secrets held for the session come first, and the store is then not consulted. An unknown id
    // is no error here; it is looked up in the store.
    if (it != map_.map.end() && it->second.session_secrets)
      co_return std::optional<credstore::SecretBlob>(*it->second.session_secrets);
  }
  using Read = std::optional<std::expected<std::optional<credstore::SecretBlob>, credstore::SecretStoreFailure>>;
  // Three outcomes are nested: an empty outer optional means the job did not finish, an error is
  // the store's own, and an empty inner optional is a success that means nothing is stored.
  auto cell = std::make_shared<Read>();
  auto store = config_.secret_store;
  try {
    auto pending7 = config_.blocking([store, id, cell] { *cell = store->read_secret(id); });
    co_await std::move(pending7);
  } catch (const std::exception& e) {
    qv::rt::rethrow_if_cancelled(e);
    cell->reset();
  }
  Read read = std::move(*cell);
  if (!read) co_return std::unexpected(internal_error("The credential store task did not complete."));
  if (!*read) co_return std::unexpected(credential_store_error(SecretOperation::Read, read->error()));
  co_return std::move(**read);
}

std::vector<std::pair<AccountContextId, std::vector<ManualLocation>>> AccountManager::saved_locations() const {
  std::shared_lock lock(map_mutex_);
  std::vector<std::pair<AccountContextId, std::vector<ManualLocation>>> out;
  for (const auto& id : map_.order) {
    auto it = map_.map.find(id);
    // Accounts without locations are left out, and the rest keep the order of the list.
    if (it != map_.map.end() && !it->second.def.locations.empty()) out.emplace_back(id, it->second.def.locations);
  }
  return out;
}

void AccountManager::remember_location_regions(RegionCache& cache) const {
  // saved_locations returns copies, so the map lock is already released while the cache is called.
  for (const auto& [id, locations] : saved_locations())
    for (const auto& l : locations)
      if (l.region) cache.remember_bucket_region(id, l.bucket, *l.region);
}

// ---- JSON of summaries -------------------------------------------------------------------

namespace {
void write_summary(json::Writer& w, const AccountSummary& s) {
  // An absent value is written as null and not dropped, so a reader finds the same keys in each
  // summary.
  auto opt = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v)
      w.member(k, *v);
    else
      w.member_null(k);
  };
  auto opt_int = [&](std::string_view k, const std::optional<std::int64_t>& v) {
    if (v)
      w.member(k, *v);
    else
      w.member_null(k);
  };
  w.begin_object();
  w.member("accountContextId", s.accountContextId);
  w.member("displayName", s.displayName);
  w.member("source", s.source);
  w.member("status", account_status_name(s.status));
  opt("accountId", s.accountId);
  opt("principalArn", s.principalArn);
  opt("region", s.region);
  w.key("endpoint");
  if (s.endpoint) {
    w.begin_object();
    w.member("url", s.endpoint->url);
    w.member("forcePathStyle", s.endpoint->forcePathStyle);
    w.end_object();
  } else {
    w.null();
  }
  opt_int("credentialsExpireAt", s.credentialsExpireAt);
  opt_int("lastConnectedAt", s.lastConnectedAt);
  w.member("plaintextOnDisk", s.plaintextOnDisk);
  w.member("sessionOnly", s.sessionOnly);
  // locations_to_json returns finished JSON, which raw() inserts as it stands; member() would turn
  // it into a string value.
  w.key("locations").raw(locations_to_json(s.locations));
  w.end_object();
}
}  // namespace

std::string account_summary_to_json(const AccountSummary& s) {
  std::string out;
  json::Writer w(out);
  write_summary(w, s);
  return out;
}

std::string account_summaries_to_json(const std::vector<AccountSummary>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : list) write_summary(w, s);
  w.end_array();
  return out;
}

std::string remove_result_to_json(const RemoveAccountResult& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // As in the summaries, the key is present either way; null means there is nothing to warn about.
  if (r.cleanupWarning)
    w.member("cleanupWarning", *r.cleanupWarning);
  else
    w.member_null("cleanupWarning");
  w.end_object();
  return out;
}

}  // namespace qv::core::accounts

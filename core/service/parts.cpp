/*
 * Provides the plain default parts that new_core falls back on when its options bring no
 * factories. The client cache keeps a mutex-guarded map from account and bucket to region, written
 * when a region is learned and read on lookup. The account manager checks the shape of the
 * accounts text but holds no accounts, so its queries answer with false, zero or an empty list.
 * The remaining functions read a journal's verdict or build the sync engine and updater settings
 * from their arguments.
 */
#include "core/service/parts.hpp"

#include <fstream>
#include <iterator>

#include "platform/json/reader.hpp"
#include "platform/log/log.hpp"

namespace qv::core {

void ClientCache::remember_bucket_region(std::string_view account_context_id, std::string_view bucket,
                                         std::string_view region) {
  {
    // The inner block ends the lock before the log call, so other threads don't wait on logging. A
    // second region for the same account and bucket replaces the first.
    std::lock_guard lock(mutex_);
    guarded_.regions[{std::string(account_context_id), std::string(bucket)}] = std::string(region);
  }
  QV_DEBUG("quorvane_core::aws::client", "learned a bucket's region", {"account_context_id", account_context_id},
           {"bucket", bucket}, {"region", region});
}

std::optional<std::string> ClientCache::learned_region(std::string_view account_context_id,
                                                       std::string_view bucket) const {
  std::lock_guard lock(mutex_);
  auto it = guarded_.regions.find({std::string(account_context_id), std::string(bucket)});
  if (it == guarded_.regions.end()) return std::nullopt;
  // The string is copied while the lock is still held, so the caller's result stays valid if
  // another thread overwrites the entry.
  return it->second;
}

void ClientCache::forget_account_clients(std::string_view) {
  // The stand-in builds no clients; learned regions stay (they are the bucket's, not the
  // credentials').
}

namespace {

// Holds just two numbers taken from the parsed text, so it doesn't depend on the JSON document,
// which is gone once parsing returns.
class BasicStoredList final : public StoredAccountList {
 public:
  BasicStoredList(std::uint32_t version, std::size_t size) : version_(version), size_(size) {}
  std::uint32_t version() const override { return version_; }
  std::size_t size() const override { return size_; }

 private:
  std::uint32_t version_;
  std::size_t size_;
};

// Checks the outer shape of accounts.json and installs nothing: until the accounts subsystem
// replaces it, no account commands exist that could use the entries.
class BasicAccountManager final : public AccountManager {
 public:
  explicit BasicAccountManager(AccountOptions options) : AccountManager(std::move(options)) {}

  bool has_account(std::string_view) const override { return false; }

  std::expected<std::unique_ptr<StoredAccountList>, std::string> parse_accounts_file(
      std::string_view text) const override {
    // Each step returns at its first error, so the caller gets one message. For example,
    // {"version": 1, "accounts": [{}, {}]} yields version 1 and size 2; this function doesn't look
    // inside the array's elements.
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().describe());
    auto obj = json::ObjectReader::open(*doc, "struct AccountsFile");
    if (!obj) return std::unexpected(obj.error().describe());
    auto version = obj->u32("version");
    if (!version) return std::unexpected(version.error().describe());
    auto accounts = obj->array("accounts");
    if (!accounts) return std::unexpected(accounts.error().describe());
    return std::make_unique<BasicStoredList>(*version, accounts->size());
  }

  std::vector<std::string> refresh_plaintext_flags() override { return {}; }

  std::size_t install_stored_accounts(const StoredAccountList&, const std::vector<std::string>&) override { return 0; }

  std::vector<AccountLocations> saved_locations() const override { return {}; }
};

}  // namespace

// The class is local to this file, so other code obtains one through this function and sees it as
// an AccountManager.
std::shared_ptr<AccountManager> make_basic_account_manager(AccountOptions options) {
  return std::make_shared<BasicAccountManager>(std::move(options));
}

JournalRead basic_journal_reader(const std::filesystem::path& path) {
  const transfer::JournalFileRead read = transfer::read_journal_file_blocking(path);
  switch (read.outcome) {
    case transfer::JournalFileRead::Outcome::Read:
      return {JournalReadResult::Readable, {}};
    case transfer::JournalFileRead::Outcome::Unparsable:
      return {JournalReadResult::Unparsable, {}};
    case transfer::JournalFileRead::Outcome::ReadFailed:
      // Leaves the switch for the shared return below, so an outcome outside the first two cases
      // also counts as ReadFailed, the result for which a journal is kept.
      break;
  }
  return {JournalReadResult::ReadFailed, read.error.code ? read.error.code : std::make_error_code(std::errc::io_error)};
}

// Just moves its arguments into a new engine, which fits new_core's promise to do no file work.
std::shared_ptr<SyncEngine> load_sync_jobs(std::shared_ptr<GrantStore> grants, std::shared_ptr<AccountResolver> resolver,
                                           std::filesystem::path data_dir,
                                           std::optional<std::filesystem::path> settings_dir) {
  return std::make_shared<SyncEngine>(std::move(grants), std::move(resolver), std::move(data_dir),
                                      std::move(settings_dir));
}

UpdaterConfig build_updater_config(std::string version, std::uint8_t package_kind) {
  return UpdaterConfig{std::move(version), package_kind};
}

}  // namespace qv::core

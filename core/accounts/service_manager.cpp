#include "core/accounts/service_manager.hpp"

#include "core/accounts/profiles.hpp"
#include "platform/credstore/secret_service_store.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::accounts {
namespace {

class ParsedList final : public StoredAccountList {
 public:
  explicit ParsedList(AccountsFile f) : file(std::move(f)) {}
  std::uint32_t version() const override { return file.version; }
  std::size_t size() const override { return file.accounts.size(); }
  AccountsFile file;
};

}  // namespace

AccountManagerConfig service_account_config(const AccountOptions& options) {
  AccountManagerConfig c;
  c.data_dir = options.data_dir;
  c.default_region = options.default_region;
  c.env = aws::process_environment();
  const std::string service = options.keychain ? options.keychain->service_name : std::string("Quorvane");
  c.secret_store = std::make_shared<credstore::OsKeychain>(service);
  c.blocking = runtime_blocking_pool();
  return c;
}

BlockingPool runtime_blocking_pool() {
  return [](std::function<void()> fn) -> asio::awaitable<void> {
    auto pending = rt::spawn_blocking(std::move(fn));
    co_await std::move(pending);
  };
}

ServiceAccountManager::ServiceAccountManager(AccountOptions options, AccountManagerConfig config)
    : core::AccountManager(std::move(options)),
      manager_(std::make_shared<accounts::AccountManager>(std::move(config))) {}

bool ServiceAccountManager::has_account(std::string_view id) const { return manager_->has_account(std::string(id)); }

std::expected<std::unique_ptr<StoredAccountList>, std::string> ServiceAccountManager::parse_accounts_file(
    std::string_view text) const {
  auto parsed = accounts::parse_accounts_file(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_unique<ParsedList>(std::move(*parsed));
}

std::vector<std::string> ServiceAccountManager::refresh_plaintext_flags() {
  return accounts::refresh_plaintext_flags(manager_->config().env);
}

std::size_t ServiceAccountManager::install_stored_accounts(const StoredAccountList& list,
                                                           const std::vector<std::string>& plaintext_profiles) {
  const auto* parsed = dynamic_cast<const ParsedList*>(&list);
  if (parsed == nullptr) return manager_->install_stored_accounts({}, plaintext_profiles);
  return manager_->install_stored_accounts(parsed->file.accounts, plaintext_profiles);
}

std::vector<AccountLocations> ServiceAccountManager::saved_locations() const {
  std::vector<AccountLocations> out;
  for (auto& [id, locations] : manager_->saved_locations()) {
    AccountLocations a;
    a.account_context_id = id;
    for (auto& l : locations) a.locations.push_back(core::ManualLocation{l.bucket, l.region});
    out.push_back(std::move(a));
  }
  return out;
}


}  // namespace qv::core::accounts

#pragma once
// The whole backend assembled from the subsystems: the account manager with every credential
// source and single sign-on, the client cache that builds the accounts' S3 clients for every
// subsystem, and browsing and deletion over it.

#include <functional>
#include <memory>

#include "core/accounts/manager.hpp"
#include "core/accounts/service_manager.hpp"
#include "core/accounts/sso/flows.hpp"
#include "core/app/core.hpp"
#include "platform/runtime/runtime.hpp"

namespace qv::core::app {

// How single sign-on reaches the browser.
struct SignInOptions {
  bool open_browser = true;
  bool device_code_only = false;
  accounts::sso::BrowserOpener opener;  // empty: the system browser
};

// What the assembled parts are built with.
struct AppOptions {
  SignInOptions sign_in;
  // The account manager's configuration; empty: service_account_config (the run's own). Its
  // connection services are replaced by those of every source kind.
  std::function<accounts::AccountManagerConfig(const accounts::AccountOptions&)> account_config;
};

// new_core with every subsystem built so far: the accounts and their single sign-on, the
// clients, browsing and deletion on `runtime`. Every AWS call (S3, STS, Identity Center, the
// connection probe) shares one HTTP client on the runtime, and the loopback listeners of
// sign-ins run on it. Runs on the calling thread; no file or network work.
std::shared_ptr<Core> new_app_core(CoreOptions options, rt::Runtime& runtime, AppOptions app = {});

// Starts the start-up sweep of the transfer journals as one detached task on `runtime`, for a
// core that has been built and registered; nobody waits for it or hears of its end. A core
// without accounts has no clients to abort uploads with, and nothing starts.
void spawn_journal_recovery(std::shared_ptr<Core> core, rt::Runtime& runtime);

// After `account` has connected: the first time in the run, starts the sweep of the journals
// whose multipart upload waits for that account (transfer::recover_account_journals) as one
// detached task on the current runtime; the start-up sweep could not abort those uploads, as
// every account starts disconnected. Later connections of the account start nothing.
void spawn_account_journal_recovery(std::shared_ptr<Core> core, std::string account);

// The start-up steps that follow a successful start-up load, once commands can reach the
// core: the sweep of old transfer journals (spawn_journal_recovery) and the sync scheduler.
// The program and everything that stands in for it run exactly these.
void start_background_work(std::shared_ptr<Core> core, rt::Runtime& runtime);

}  // namespace qv::core::app

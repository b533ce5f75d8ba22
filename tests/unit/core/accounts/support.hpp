/*
 * Gives the account tests fixed, scriptable surroundings. run and run_void drive a coroutine to
 * its end on a private io_context, while pool_on sends blocking jobs to a thread pool and then
 * returns to the caller's executor. ScriptedStore and FakeServices count their calls and return a
 * failure where the test has set one, otherwise an in-memory or fixed result. CapturedLog collects
 * records for the whole process, so a test takes a mark first and later reads what was added
 * since.
 */
#pragma once
// Helpers of the account tests: a captured log, a blocking pool, running a coroutine to its
// end, and scripted credential services.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/accounts/manager.hpp"
#include "platform/credstore/memory_store.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts::testing {

namespace asio = boost::asio;

// Every log record of the process, kept for inspection. Installed once (debug and above).
class CapturedLog : public log::Sink {
 public:
  static CapturedLog& instance();
  void write(std::string_view record) override;
  std::string text() const;
  std::size_t mark() const;
  // The records written since `mark`.
  std::string since(std::size_t mark) const;
  std::size_t count(std::string_view needle, std::size_t from = 0) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

inline CapturedLog& CapturedLog::instance() {
  // The static local is initialised once even when several threads arrive together. The logger and
  // this pointer share the sink, so the records stay readable for as long as the process needs
  // them. Records logged before the first call are not captured, so call instance() before the
  // code under test logs.
  static std::shared_ptr<CapturedLog> log = [] {
    auto sink = std::make_shared<CapturedLog>();
    log::install(std::make_unique<log::Logger>(*log::Filter::parse("debug"), log::FormatOptions{false}, sink));
    return sink;
  }();
  return *log;
}
inline void CapturedLog::write(std::string_view record) {
  std::lock_guard lock(mutex_);
  records_.emplace_back(record);
}
// Takes no lock itself: since locks mutex_, which is not recursive, so holding it here would
// deadlock. The same holds for count.
inline std::string CapturedLog::text() const { return since(0); }
inline std::size_t CapturedLog::mark() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}
inline std::string CapturedLog::since(std::size_t mark) const {
  std::lock_guard lock(mutex_);
  std::string out;
  // Records are joined with no separator added, and a mark equal to the current size gives an
  // empty string.
  for (std::size_t i = mark; i < records_.size(); ++i) out += records_[i];
  return out;
}
inline std::size_t CapturedLog::count(std::string_view needle, std::size_t from) const {
  const std::string t = since(from);
  std::size_t n = 0;
  // Moves on by the needle's whole length, so matches do not overlap: "aa" is found twice in
  // "aaaa".
  for (std::size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
  return n;
}

// Runs blocking jobs on a thread pool and resumes the caller on its own executor.
inline BlockingPool pool_on(asio::thread_pool& pool) {
  // The pool is captured by reference and must outlive the returned function and its pending jobs.
  return [&pool](std::function<void()> fn) -> asio::awaitable<void> {
    auto job = [fn]() -> asio::awaitable<void> {
      fn();
      co_return;
    };
    // co_spawn keeps the moved job, and with it the captured fn, alive while the job runs on the
    // pool. An exception from fn comes out of the co_await below.
    auto pending = asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    co_await std::move(pending);
  };
}

// Runs a coroutine on a fresh io_context until it ends.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  // The optional lets T lack a default constructor; it stays empty when the task throws, and the
  // error is rethrown before it is read.
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { error = e; });
  // Returns once the spawned coroutine has ended, so the locals captured by reference above
  // outlive their use.
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs a coroutine without a value on a fresh io_context until it ends.
inline void run_void(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// A temporary folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-accounts-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the folder, and remove_all needs them back. The
    // error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A store whose every call fails with one kind, or works from memory.
class ScriptedStore : public credstore::SecretStore {
 public:
  // Each operation has its own failure, which repeats on each call until the test resets it.
  std::optional<credstore::SecretStoreFailure> fail_store, fail_read, fail_delete;
  credstore::MemorySecretStore memory{"Quorvane"};
  int stores = 0, reads = 0, deletes = 0;

  std::string debug_form() const override { return "ScriptedStore"; }
  std::string_view backend_name() const override { return "scripted"; }
  std::expected<void, credstore::SecretStoreFailure> store_secret(std::string_view user,
                                                                  const credstore::SecretBlob& blob) override {
    // Counted before the failure check, so failed attempts are included; reads and deletes work
    // the same way.
    ++stores;
    if (fail_store) return std::unexpected(*fail_store);
    return memory.store_secret(user, blob);
  }
  std::expected<std::optional<credstore::SecretBlob>, credstore::SecretStoreFailure> read_secret(
      std::string_view user) override {
    ++reads;
    if (fail_read) return std::unexpected(*fail_read);
    return memory.read_secret(user);
  }
  std::expected<void, credstore::SecretStoreFailure> delete_secret(std::string_view user) override {
    ++deletes;
    if (fail_delete) return std::unexpected(*fail_delete);
    return memory.delete_secret(user);
  }
};

// Scripted connection services: fixed credentials, a chosen caller identity and probe result.
class FakeServices : public AccountServices {
 public:
  std::mutex mutex;
  std::optional<CoreError> build_error;
  std::optional<CoreError> identity_error;
  CallerIdentity identity{std::string("123456789012"), std::string("arn:aws:iam::123456789012:user/u")};
  std::optional<CoreError> probe_error;
  // Returned as a success even when empty: nullopt means the probe passed without naming an owner,
  // unlike probe_error.
  std::optional<std::string> probe_owner;
  int identity_calls = 0, probe_calls = 0, builds = 0;
  std::string last_region;

  asio::awaitable<std::expected<CredentialsProviderPtr, CoreError>> build_account_client(
      std::shared_ptr<AccountManager>, AccountDef, std::string region, unsigned) override {
    // The lock covers the counters and scripted fields when calls come from several threads. No
    // co_await follows while it is held, so it is never carried across a suspension.
    std::lock_guard lock(mutex);
    ++builds;
    last_region = region;
    if (build_error) co_return std::unexpected(*build_error);
    co_return std::make_shared<StaticCredentialsProvider>(aws::Credentials("AKIDEXAMPLE", "secret"));
  }
  asio::awaitable<std::expected<CallerIdentity, CoreError>> get_caller_identity(aws::Credentials,
                                                                                IdentitySettings) override {
    std::lock_guard lock(mutex);
    ++identity_calls;
    if (identity_error) co_return std::unexpected(*identity_error);
    co_return identity;
  }
  asio::awaitable<std::expected<std::optional<std::string>, CoreError>> probe_list_buckets(CredentialsProviderPtr,
                                                                                           std::string,
                                                                                           EndpointConfig) override {
    std::lock_guard lock(mutex);
    ++probe_calls;
    if (probe_error) co_return std::unexpected(*probe_error);
    co_return probe_owner;
  }
};

// Environment lookups from a fixed map.
inline aws::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    // A variable set to an empty value is reported as unset, just like a missing one.
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

}  // namespace qv::core::accounts::testing

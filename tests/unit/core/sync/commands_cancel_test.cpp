// A sync command cancelled while its step runs on the blocking pool (a quit, a closed page) ends
// as cancelled without an error line in the log.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/sync/commands.hpp"
#include "core/sync/engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/service/test_logging.hpp"

namespace qv::core::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A gate the test opens; whoever waits at it holds its thread until then.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;  // guarded by mutex
  bool open = false;     // guarded by mutex
  void wait() {
    std::unique_lock g(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(g, [this] { return open; });
  }
  bool wait_for_waiter() {
    std::unique_lock g(mutex);
    return changed.wait_for(g, 60s, [this] { return waiting; });
  }
  void let_go() {
    std::lock_guard g(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(SyncCommandCancel, ACancelDuringTheBlockingStepEndsTheCallWithoutAnErrorLine) {
  qv::testing::install_test_logger();
  const stdfs::path dir = stdfs::temp_directory_path() / ("qv-sync-cancel-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "data");
  stdfs::create_directories(dir / "folder");
  SyncServices services;
  SyncEnginePtr engine = load_sync_jobs(dir / "data", dir / "data", std::move(services));
  StoredJob job;
  job.job_id = "sync-cancelled";
  job.account_context_id = "acc";
  job.bucket = "bucket";
  job.prefix = "p/";
  job.folder = stdfs::canonical(dir / "folder");
  job.interval_secs = 300;
  ASSERT_TRUE(engine->store()->write<bool>([&](std::vector<StoredJob>& jobs) -> std::expected<bool, CoreError> {
    jobs.push_back(job);
    return true;
  }));

  {
    // One blocking thread, taken by a job that waits at the gate: the command's own step waits
    // behind it, so the cancel comes while that step is pending.
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    auto gate = std::make_shared<Gate>();
    auto occupier = runtime.spawn([](std::shared_ptr<Gate> g) -> boost::asio::awaitable<void> {
      auto wait = rt::spawn_blocking([g] { g->wait(); });
      co_await std::move(wait);
    }(gate));
    ASSERT_TRUE(gate->wait_for_waiter());

    ::testing::internal::CaptureStderr();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto call = runtime.spawn(
        [](SyncEnginePtr e,
           std::shared_ptr<std::atomic<bool>> began) -> boost::asio::awaitable<std::expected<std::string, CoreError>> {
          began->store(true);
          std::expected<std::string, CoreError> out;
          auto get = sync_log_get(
              std::move(e), GetSyncLogRequest{.job_id = "sync-cancelled", .before_seq = std::nullopt, .limit = 10});
          out = co_await std::move(get);
          co_return out;
        }(engine, started));
    while (!started->load()) std::this_thread::sleep_for(1ms);
    call.abort();
    gate->let_go();
    auto joined = runtime.block_on(call.join());
    runtime.block_on(occupier.join());
    const std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(joined.has_value()) << "the cancelled call answered";
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().message;
    EXPECT_EQ(log.find("the sync jobs write task failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  }
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace qv::core::sync

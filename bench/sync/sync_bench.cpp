// One sync cycle of a folder against an S3 server, as the program runs it (the real walk,
// listing, decisions and actions through the transfer engine's sync port), for the run script
// to time next to rclone. Prints the cycle's counts on standard error.
//
//   qv_bench_sync cycle SERVER_JSON BUCKET PREFIX FOLDER STATE_DIR DIRECTION [PATHS]
//
// SERVER_JSON is a test-server description (endpoint, region, access_key, secret_key);
// DIRECTION is Upload, Download or TwoWay. Also prints, on standard error, the wall and CPU
// seconds of the cycle alone: what a cycle costs inside the running program, without this
// process's start (loading its libraries) and the runtime's threads being made, and the peak
// memory the cycle added to what the process held when it began. With PATHS (the number of
// paths the job covers) it prints those three figures per path as well.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_server.hpp"
#include "core/aws/client_source.hpp"
#include "core/sync/cycle.hpp"
#include "core/transfer/control/transfer_limit.hpp"
#include "core/transfer/engine/engine.hpp"
#include "core/transfer/engine/sync.hpp"
#include "core/transfer/records/records.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace aws = qv::aws;
namespace sync = qv::core::sync;
namespace tr = qv::core::transfer;
using qv::core::ClientHandle;
using qv::core::CoreError;

using qv::bench::read_server;
using qv::bench::Server;

// The one account's client, whatever the bucket.
class OneClient final : public qv::core::S3ClientSource {
 public:
  explicit OneClient(ClientHandle c) : client_(std::move(c)) {}
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string&, const std::string&) override {
    return client_;
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string&) override { return client_; }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string&, const std::string& region) override {
    ClientHandle c = client_;
    c.region = region;
    return c;
  }
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

 private:
  ClientHandle client_;
};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::uint64_t status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return 0;
}

// Starts the peak resident size afresh from the current one (Linux: "5" to clear_refs).
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

int cycle(const Server& s, const std::string& bucket, const std::string& prefix, const fs::path& folder,
          const fs::path& state, const std::string& direction, std::uint64_t paths) {
  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{4, 4}};
  auto http = std::make_shared<qv::http::Client>(runtime.executor());
  auto transport = aws::make_http_transport(http);
  ClientHandle client = qv::bench::make_client(s, transport);
  auto clients = std::make_shared<OneClient>(client);
  auto engine = std::make_shared<tr::TransferEngine>(std::make_shared<tr::TransferRecords>(), clients,
                                                     std::make_shared<qv::core::TransferLimit>(),
                                                     std::make_shared<tr::JournalFolder>(state / "transfers"));

  sync::SyncCycleRequest r;
  r.job.job_id = "sync-bench";
  r.job.account_context_id = "bench";
  r.job.bucket = bucket;
  r.job.prefix = prefix;
  r.job.folder = folder;
  r.job.direction = sync::direction_from_name(direction).value_or(sync::SyncDirection::Upload);
  r.state_dir = state;
  r.client = client;
  r.walk_reference_time = sync::system_file_time_now();
  r.settings.transfers = tr::make_sync_transfers(engine);
  r.settings.cancel = std::make_shared<std::atomic<bool>>(false);
  r.reported = std::make_shared<sync::ReportedSet>();
  r.clients = clients;
  const bool peak_reset = reset_peak_memory();
  const std::uint64_t rss_before = status_kib("VmRSS");
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto outcome = runtime.block_on(sync::run_sync_cycle(std::move(r)));
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  const double cpu = cpu_seconds() - cpu_before;
  const std::uint64_t peak = status_kib("VmHWM");
  const double added_mib = peak_reset && peak > rss_before ? static_cast<double>(peak - rss_before) / 1024.0 : 0.0;
  std::fprintf(stderr, "the cycle alone: %.2f s wall %.2f s CPU %.1f MiB peak added%s\n", wall.count(), cpu, added_mib,
               peak_reset ? "" : " (peak not measurable here)");
  if (paths > 0) {
    const double n = static_cast<double>(paths);
    std::fprintf(stderr, "per path (%llu paths): %.1f us CPU %.1f us wall %.2f KiB peak memory\n",
                 static_cast<unsigned long long>(paths), cpu * 1e6 / n, wall.count() * 1e6 / n, added_mib * 1024.0 / n);
  }
  transport.reset();
  http.reset();
  if (!outcome) {
    std::fprintf(stderr, "the cycle failed: %s\n", fmt::format("{}", outcome.error()).c_str());
    return 1;
  }
  const auto& n = outcome->counts;
  std::fprintf(stderr, "uploaded %u downloaded %u conflicts %u skipped %u failed %u bytes %llu settled %d\n",
               n.uploaded, n.downloaded, n.conflicts, n.skipped, n.failed, static_cast<unsigned long long>(n.bytes),
               outcome->settled ? 1 : 0);
  return n.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qv::rt::tune_allocator();  // as the program's main does
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cycle" && (argc == 8 || argc == 9)) {
      const std::uint64_t paths = argc == 9 ? std::stoull(argv[8]) : 0;
      return cycle(read_server(argv[2]), argv[3], argv[4], argv[5], argv[6], argv[7], paths);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: qv_bench_sync cycle SERVER_JSON BUCKET PREFIX FOLDER STATE_DIR DIRECTION [PATHS]\n");
  return 2;
}

#pragma once
// The fixture of the sync cycle tests: a job on a real folder and a bucket of moto or Ceph RGW,
// cycles run through the engine's sync port with a clock of their own, and readers of both
// sides and of the job's state files. Each *_test.cpp file holds the cycles of one behaviour.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sync/commands.hpp"
#include "core/sync/conflict_names.hpp"
#include "core/sync/cycle.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/local_checks.hpp"
#include "core/sync/scheduler.hpp"
#include "core/transfer/engine/sync.hpp"
#include "core/transfer/upload/conditional.hpp"
#include "platform/aws/multipart_uploads.hpp"
#include "platform/aws/s3_requests.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/s3_fixture.hpp"
#include "tests/support/server.hpp"
#include "tests/support/unprivileged.hpp"

namespace qv::core::sync::cycle_testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using transfer::testing::Fixture;
using transfer::testing::TestClients;

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::string_view kPrefix = "jobs/";

inline std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real action, except that b.txt's never ends: a kill lands while it is being sent.
inline boost::asio::awaitable<std::expected<SyncActionOutcome, CoreError>> stalling_on_b(SyncAction action,
                                                                                         SyncActionSharedPtr shared,
                                                                                         std::string path,
                                                                                         rt::Permit permit) {
  if (path == "b.txt") {
    for (;;) {
      auto stalled = rt::sleep_for(std::chrono::hours(1));
      co_await std::move(stalled);
    }
  }
  std::optional<std::expected<SyncActionOutcome, CoreError>> done;
  auto running = execute_sync_action(std::move(action), std::move(shared), std::move(path), std::move(permit));
  done = co_await std::move(running);
  co_return std::move(*done);
}

class SyncCycleTest : public ::testing::TestWithParam<std::string> {
 protected:
  Fixture f;
  const test::ServerInfo& info = test::server(GetParam());
  std::optional<test::FaultProxy> proxy;
  ClientHandle direct = f.client(info);
  ClientHandle client = direct;
  std::string bucket = test::unique_name("sync");
  std::shared_ptr<TestClients> clients = std::make_shared<TestClients>();
  std::shared_ptr<S3ClientSource> source = clients;  // where the listing follows a redirect
  std::shared_ptr<transfer::JournalFolder> journals =
      std::make_shared<transfer::JournalFolder>(f.dir.path() / "transfers");
  transfer::EnginePtr engine =
      std::make_shared<transfer::TransferEngine>(f.records, clients, std::make_shared<TransferLimit>(), journals);
  transfer::SyncTransfersPtr port = transfer::make_sync_transfers(engine);
  stdfs::path folder = f.dir.path() / "folder";
  std::string prefix = std::string(kPrefix);  // the job's; keys below it start with kPrefix
  stdfs::path state = f.dir.path() / "state";
  std::shared_ptr<ReportedSet> reported = std::make_shared<ReportedSet>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The wall clock of the cycles (moved on 2 h per cycle, so every retry entry is due), and the
  // file clock: an hour ahead of the real one, so files written now are long settled.
  std::int64_t now_ms = 1'750'000'000'000;
  std::int64_t reference = system_file_time_now() + 3600 * kTicksPerSecond;
  std::int64_t next_mtime = (system_file_time_now() - kFileTimeUnixEpoch) / kTicksPerSecond - 7200;

  void SetUp() override {
    stdfs::create_directories(folder);
    f.create_bucket(direct, bucket);
    clients->add(client);
    engine->timing.wall_now = [] { return std::chrono::system_clock::time_point(1'700'000'000'750ms); };
    engine->timing.sleep = [](std::chrono::nanoseconds) { return rt::sleep_for(2ms); };
  }

  // Routes the cycle's requests through the fault proxy.
  void through_proxy() {
    proxy.emplace(info);
    client = f.client(proxy->server());
    clients->add(client);
  }

  StoredJob job(SyncDirection d) {
    StoredJob j;
    j.job_id = "sync-it";
    j.account_context_id = "acct-1";
    j.bucket = bucket;
    j.prefix = prefix;
    j.folder = folder;
    j.direction = d;
    return j;
  }

  std::expected<SyncCycleOutcome, CoreError> cycle(SyncDirection d, SyncCycleSeams seams = {}) {
    return f.run(run_sync_cycle(request(d, std::move(seams))));
  }

  SyncCycleRequest request(SyncDirection d, SyncCycleSeams seams = {}) {
    now_ms += 7'200'000;
    SyncCycleRequest r;
    r.job = job(d);
    r.state_dir = state;
    r.client = client;
    r.walk_reference_time = reference;
    r.settings.transfers = port;
    r.settings.cancel = cancel;
    r.reported = reported;
    r.clients = source;
    const std::int64_t at = now_ms;
    seams.wall_now_ms = [at] { return at; };
    const std::int64_t ref = reference;
    if (!seams.file_clock) seams.file_clock = [ref] { return ref; };
    r.seams = std::move(seams);
    return r;
  }

  SyncCycleOutcome ok_cycle(SyncDirection d, SyncCycleSeams seams = {}) {
    auto r = cycle(d, std::move(seams));
    if (!r) ADD_FAILURE() << debug_text(r.error());
    return r.value_or(SyncCycleOutcome{});
  }

  // Writes a local file with a modification time of its own (one second after the last one).
  void write_local(const std::string& rel, std::string_view bytes) {
    const stdfs::path p = folder / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec t[2];
    t[0].tv_sec = next_mtime++;
    t[0].tv_nsec = 123456789;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  std::optional<std::string> local(const std::string& rel) {
    if (!stdfs::exists(folder / rel)) return std::nullopt;
    return read_file(folder / rel);
  }
  std::string put(const std::string& rel, std::string bytes) {
    return f.put(direct, bucket, std::string(kPrefix) + rel, std::move(bytes));
  }
  std::optional<std::string> remote(const std::string& rel) {
    aws::s3::GetObjectInput in;
    in.bucket = bucket;
    in.key = std::string(kPrefix) + rel;
    auto r = f.run(direct.client->get_object(std::move(in)));
    if (!r) return std::nullopt;
    return r->body;
  }
  std::set<std::string> remote_keys() {
    std::set<std::string> keys;
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      keys.insert(o.key.starts_with(kPrefix) ? o.key.substr(kPrefix.size()) : "(outside) " + o.key);
    return keys;
  }
  std::set<std::string> local_files() {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.insert(stdfs::relative(e.path(), folder).string());
    return out;
  }
  std::vector<SyncLogEntry> log() {
    auto e = read_sync_log(state / "log.jsonl", std::nullopt, 10000);
    std::reverse(e.begin(), e.end());
    return e;
  }
  std::vector<SyncLogEntry> log_of(SyncLogKind kind) {
    std::vector<SyncLogEntry> out;
    for (auto& e : log())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Waits until `done` holds, looking again every 10 ms, for a minute at most.
  template <class P>
  static bool wait_until(P done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Until the log holds an entry of `kind`.
  bool wait_for_log(SyncLogKind kind) {
    return wait_until([&] { return !log_of(kind).empty(); });
  }
  // 17 MiB of `fill`, every 4 KiB a letter from `first` on: an object fetched in ranges.
  static std::string large_object(char fill, char first) {
    std::string bytes(17 << 20, fill);
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(first + (i >> 12) % 26);
    return bytes;
  }
  // Holds the answer to every GET of the object `name` (a plain name, no pattern characters).
  int hold_download(const std::string& name) {
    std::string pattern = "/" + name + "$";
    pattern.replace(pattern.find('.'), 1, "\\\\.");
    return proxy->add_rule(
        fmt::format(R"({{"match": {{"method": "GET", "path": "{}"}}, "action": {{"delay_headers": 120}}}})", pattern));
  }
  // Until the fault proxy has received a request that the rule `id` held.
  bool wait_for_held(int id) {
    return wait_until([&] {
      for (const auto& e : proxy->log())
        if (e.contains("rule") && e["rule"].is_number() && e["rule"].get<int>() == id) return true;
      return false;
    });
  }
  // The job's log (oldest first) and the requests the fault proxy saw, for a failure's report.
  std::string cycle_record() {
    std::string out = "the job's log:\n";
    for (const auto& e : log()) out += serialize_sync_log_entry(e) + "\n";
    if (proxy) {
      out += "the proxy's requests:\n";
      for (const auto& e : proxy->log())
        out += e.value("method", "") + " " + e.value("path", "") + "?" + e.value("query", "") + " -> " +
               (e.contains("status") ? e["status"].dump() : "?") + (e["rule"].is_number() ? " (held by a rule)" : "") +
               "\n";
    }
    return out;
  }
  // The listed LastModified of an object below the prefix, in ms since 1970.
  std::int64_t listed_ms(const std::string& rel) {
    const std::string key = std::string(kPrefix) + rel;
    aws::s3::ListObjectsV2Input in;
    in.bucket = bucket;
    in.prefix = key;
    auto r = f.run(direct.client->list_objects_v2(std::move(in)));
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& o : r->contents)
      if (o.key == key && o.last_modified)
        return std::chrono::duration_cast<std::chrono::milliseconds>(o.last_modified->time_since_epoch()).count();
    throw std::runtime_error("not listed: " + rel);
  }
  // `n` bytes that differ with `salt`.
  static std::string bytes_of(std::size_t n, char salt) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<char>((i * 131 + i / 7 + static_cast<std::size_t>(salt)) & 0xff);
    return out;
  }
  std::map<std::string, BaselineEntry> baseline() {
    return load_baseline(state, BaselineTarget{"acct-1", bucket, prefix, folder}).entries;
  }
};

}  // namespace qv::core::sync::cycle_testing

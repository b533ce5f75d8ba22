// Listing speed against Ceph RGW: the program (objects_list through the test host's WebSocket,
// each page turned into its channel message and delivered over the socket), a bare pager on
// our own HTTP client that only finds each page's continuation token (the pace of the server
// itself), `rclone lsf` and the AWS CLI. Every set is measured interleaved, three times; the
// table shows medians of wall time, CPU time and peak resident memory of the client process.
//
//   qv_bench_listing run RGW_JSON HOST_BINARY
//       RGW_JSON: the description rgw_filled.py writes (endpoint, keys, bucket filled)
//       With QV_BENCH_LISTING_QUICK=1 only the 100,000 keys, by the program and the bare pager.
//   qv_bench_listing pager ENDPOINT REGION ACCESS_KEY SECRET_KEY BUCKET PREFIX [DELIMITER]
//       (used by run) pages through one listing and prints "keys N prefixes M"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/host_client.hpp"
#include "tests/support/test_host.hpp"

// Lists the same sets of keys with up to four clients and prints one table per set. The program
// under test lives in one host process that is driven over its socket; the others are started as
// child processes for each run, and the bare pager is this same binary in its second mode. Every
// run ends up as a Measured, three of them are merged by median_of, and the pager's wall time is
// the yardstick for the rest. The host must have its account added and connected before the first
// listing, which the constructor of Program sees to.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace aws = qv::aws;
namespace stdfs = std::filesystem;
using tcp = asio::ip::tcp;

struct Rgw {
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string bucket;
};

// One listed set: a prefix, with or without the delimiter "/".
struct Set {
  std::string label;
  std::string prefix;
  bool folders = false;  // common prefixes under `prefix` (delimiter "/")
  // What the set must yield. A different count is flagged in the table, and for the first two
  // clients it makes run() fail.
  std::size_t expected = 0;
};

struct Measured {
  std::size_t listed = 0;
  double wall = 0;
  double cpu = 0;
  double rss_mib = 0;
  std::string note;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts matches that don't overlap: "aa" is found once in "aaa". The needle must not be empty, or
// the search would stay in place and the loop would not end.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// ---------------------------------------------------------------- child processes

struct ChildResult {
  std::string out;
  double wall = 0;
  double cpu = 0;
  double rss_mib = 0;
  // A wait status as wait4 gives it, or -1 if the pipe or the child could not be made.
  int status = 0;
};

// Runs argv with `env`, reading its standard output; `on_output` sees each chunk (the output
// of a large listing is counted as it comes rather than kept).
ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::function<void(std::string_view)>& on_output = {}) {
  ChildResult r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) {
    r.status = -1;
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Error text is dropped, so a failing child shows through its status alone.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // posix_spawn doesn't search PATH, so argv[0] has to be a path. It returns an error number, with
  // 0 for success.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    r.status = -1;
    return r;
  }
  std::vector<char> buf(1 << 16);
  // Reads to the end before waiting: a child whose output fills the pipe would block, and wait4
  // with it. The end is reached because the parent has closed its own copy of the write end above.
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (on_output)
      on_output(chunk);
    else
      r.out.append(chunk);
  }
  ::close(fds[0]);
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would mix in those before it.
  rusage ru{};
  ::wait4(pid, &r.status, 0, &ru);
  r.wall = seconds_since(t0);
  r.cpu = cpu_seconds(ru);
  // ru_maxrss is in KiB on Linux: 51200 becomes 50 MiB.
  r.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

// The caller's environment without its AWS_ and RCLONE_ variables, so that personal profiles or
// remote settings don't change what a peer does. The peers' own settings are added on top.
std::vector<std::string> plain_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("AWS_") || v.starts_with("RCLONE_")) continue;
    env.emplace_back(v);
  }
  return env;
}

// Counts lines, or occurrences of a needle, across chunk boundaries.
class Counter {
 public:
  explicit Counter(std::string needle) : needle_(std::move(needle)) {}
  void operator()(std::string_view chunk) {
    tail_.append(chunk);
    n_ += count_of(tail_, needle_);
    // Keeps one byte less than the needle: enough to complete a match split between chunks, too
    // little to hold a counted one again. With an 8-byte needle and 10 bytes in tail_, 3 are
    // erased and 7 stay; a tail shorter than the needle is kept whole.
    tail_.erase(0, tail_.size() >= needle_.size() ? tail_.size() - needle_.size() + 1 : 0);
  }
  std::size_t count() const { return n_; }

 private:
  std::string needle_;
  std::string tail_;
  std::size_t n_ = 0;
};

Measured from_child(const ChildResult& c, std::size_t listed) {
  Measured m;
  m.listed = listed;
  m.wall = c.wall;
  m.cpu = c.cpu;
  m.rss_mib = c.rss_mib;
  if (c.status != 0) m.note = fmt::format("exit status {}", c.status);
  return m;
}

// ---------------------------------------------------------------- the bare pager

int pager(const std::vector<std::string>& a) {
  // a: endpoint region access secret bucket prefix [delimiter]
  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{2, 1}};
  auto http = std::make_shared<qv::http::Client>(runtime.executor());
  aws::S3ClientConfig c;
  c.region = a[1];
  c.credentials = std::make_shared<aws::StaticCredentialsProvider>(aws::Credentials(a[2], a[3]));
  c.transport = aws::make_http_transport(http);
  c.endpoint_url = a[0];
  c.force_path_style = true;
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto client = aws::S3Client::create(std::move(c));
  if (!client) {
    std::fprintf(stderr, "pager: %s\n", client.error().message.c_str());
    return 1;
  }
  aws::s3::ListObjectsV2Input in;
  in.bucket = a[4];
  in.prefix = a[5];
  // With "/" the server folds the keys below the prefix into common prefixes; without it the
  // listing goes through all of them.
  if (a.size() > 6) in.delimiter = a[6];
  in.max_keys = 1000;
  std::size_t keys = 0;
  std::size_t prefixes = 0;
  // A page needs the token of the one before, so the requests go one after another. in belongs to
  // the enclosing function and carries the token into the next round.
  auto list = [&]() -> asio::awaitable<int> {
    for (;;) {
      std::optional<aws::Outcome<qv::http::Response>> r;
      r = co_await (*client)->send(aws::s3::list_objects_v2(in), {}, {}, {});
      if (!*r) {
        std::fprintf(stderr, "pager: %s\n", (*r).error().message.c_str());
        co_return 1;
      }
      const std::string_view body = (**r).body;
      // Counting opening tags gives one per object and one per folder without parsing the XML.
      keys += count_of(body, "<Key>");
      prefixes += count_of(body, "<CommonPrefixes>");
      constexpr std::string_view open = "<NextContinuationToken>";
      const auto at = body.find(open);
      if (at == std::string_view::npos) co_return 0;
      const auto end = body.find('<', at + open.size());
      in.continuation_token = std::string(body.substr(at + open.size(), end - at - open.size()));
    }
  };
  const int rc = runtime.block_on(list());
  // Printed after an error as well, with what was counted so far. run_pager scans this line, so
  // the wording has to match there.
  std::printf("keys %zu prefixes %zu\n", keys, prefixes);
  return rc;
}

Measured run_pager(const std::string& self, const Rgw& rgw, const Set& set) {
  // Runs in a fresh process, so CPU time and memory are the pager's alone. The order has to match
  // the indices pager() reads, from a[0] for the endpoint to a[5] for the prefix.
  std::vector<std::string> argv = {self,           "pager",        rgw.endpoint, rgw.region,
                                   rgw.access_key, rgw.secret_key, rgw.bucket,   set.prefix};
  if (set.folders) argv.push_back("/");
  ChildResult c = run_child(argv, plain_environment());
  std::size_t keys = 0, prefixes = 0;
  std::sscanf(c.out.c_str(), "keys %zu prefixes %zu", &keys, &prefixes);
  return from_child(c, set.folders ? prefixes : keys);
}

// ---------------------------------------------------------------- peers

std::vector<std::string> rclone_env(const Rgw& rgw) {
  // rclone takes the RCLONE_CONFIG_QVBENCH_ variables as the definition of a remote, the one
  // run_rclone calls "qvbench:".
  auto env = plain_environment();
  env.push_back("RCLONE_CONFIG_QVBENCH_TYPE=s3");
  env.push_back("RCLONE_CONFIG_QVBENCH_PROVIDER=Ceph");
  env.push_back("RCLONE_CONFIG_QVBENCH_ACCESS_KEY_ID=" + rgw.access_key);
  env.push_back("RCLONE_CONFIG_QVBENCH_SECRET_ACCESS_KEY=" + rgw.secret_key);
  env.push_back("RCLONE_CONFIG_QVBENCH_ENDPOINT=" + rgw.endpoint);
  env.push_back("RCLONE_CONFIG_QVBENCH_REGION=" + rgw.region);
  // Points at no real file, so remotes in the user's own configuration are not read.
  env.push_back("RCLONE_CONFIG=/nonexistent/qv-bench-rclone.conf");
  return env;
}

Measured run_rclone(const Rgw& rgw, const Set& set) {
  const std::string path = "qvbench:" + rgw.bucket + "/" + set.prefix;
  std::vector<std::string> argv = {"/usr/bin/rclone", "lsf", path};
  if (set.folders)
    argv.push_back("--dirs-only");
  else
    argv.insert(argv.end(), {"-R", "--fast-list", "--files-only"});
  Counter lines("\n");
  // std::ref is needed: std::function would copy the counter, and the total would build up in the
  // copy.
  ChildResult c = run_child(argv, rclone_env(rgw), std::ref(lines));
  return from_child(c, lines.count());
}

std::vector<std::string> aws_env(const Rgw& rgw) {
  auto env = plain_environment();
  env.push_back("AWS_ACCESS_KEY_ID=" + rgw.access_key);
  env.push_back("AWS_SECRET_ACCESS_KEY=" + rgw.secret_key);
  env.push_back("AWS_DEFAULT_REGION=" + rgw.region);
  // Nonexistent files keep the user's profiles out; region and keys come from the variables above.
  env.push_back("AWS_CONFIG_FILE=/nonexistent/qv-bench-config");
  env.push_back("AWS_SHARED_CREDENTIALS_FILE=/nonexistent/qv-bench-credentials");
  env.push_back("AWS_PAGER=");
  return env;
}

Measured run_aws(const Rgw& rgw, const Set& set) {
  std::vector<std::string> argv = {"/usr/bin/aws", "s3api",    "list-objects-v2", "--bucket",   rgw.bucket,
                                   "--prefix",     set.prefix, "--endpoint-url",  rgw.endpoint, "--output",
                                   "json"};
  if (set.folders) argv.insert(argv.end(), {"--delimiter", "/"});
  // Keys, or the common prefixes below the listed one (not the listed prefix itself).
  Counter found(set.folders ? "\"Prefix\": \"" + set.prefix : std::string("\"Key\": \""));
  // The output may repeat the listed prefix itself, which found counts too. For dirs/, "Prefix":
  // "dirs/a/" is matched by found alone and "Prefix": "dirs/" by both, so the subtraction below
  // cancels the second kind.
  Counter listed_prefix("\"Prefix\": \"" + set.prefix + "\"");
  ChildResult c = run_child(argv, aws_env(rgw), [&](std::string_view chunk) {
    found(chunk);
    listed_prefix(chunk);
  });
  return from_child(c, found.count() - (set.folders ? listed_prefix.count() : 0));
}

std::string first_line(const std::vector<std::string>& argv) {
  ChildResult c = run_child(argv, plain_environment());
  return c.out.substr(0, c.out.find('\n'));
}

// ---------------------------------------------------------------- the program, through the test host

using Host = qv::test::HostClient;

double process_cpu(pid_t pid) { return qv::test::process_cpu_seconds(pid); }

// The peak resident set since the last reset, in MiB; resets it for the next measurement.
double peak_rss_mib(pid_t pid, bool reset) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  // VmHWM is the kernel's high-water mark of resident memory, in kB. The result is 0 if the file
  // can't be read.
  double kib = 0;
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmHWM:")) kib = std::stod(line.substr(6));
  // Writing 5 sets the mark back to the present size. It comes after the read, so the caller still
  // gets the old peak.
  if (reset) std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  return kib / 1024.0;
}

// Keeps one host process for all listings, unlike the peers, which start anew for each run. The
// constructor waits for the answers to adding and connecting the account, so list() times neither.
// Request ids and channel numbers count up and are not reused.
class Program {
 public:
  Program(const std::string& binary, const stdfs::path& home, const Rgw& rgw) : host_(binary, home) {
    std::string args;
    qv::json::Writer w(args);
    w.begin_object().key("request").begin_object();
    w.member("source", "AccessKey").member("displayName", "bench RGW").member("region", rgw.region);
    w.key("credentials")
        .begin_object()
        .member("accessKeyId", rgw.access_key)
        .member("secretAccessKey", rgw.secret_key)
        .end_object();
    w.key("endpoint").begin_object().member("url", rgw.endpoint + "/").member("forcePathStyle", true).end_object();
    w.end_object().end_object();
    host_.invoke(next_id_, "accounts_add", args);
    const std::string answer = host_.answer(next_id_++);
    auto doc = qv::json::parse(answer);
    auto value = qv::json::ObjectReader::open(*doc)->object("value");
    if (!value) throw std::runtime_error("accounts_add answered " + answer);
    account_ = value->string("accountContextId").value_or("");
    if (account_.empty()) throw std::runtime_error("accounts_add answered " + answer);
    std::string ref;
    qv::json::Writer r(ref);
    r.begin_object().key("request").begin_object().member("accountContextId", account_).end_object().end_object();
    host_.invoke(next_id_, "accounts_connect", ref);
    host_.answer(next_id_++);
  }

  Measured list(const Rgw& rgw, const Set& set) {
    // A fresh number per listing lets the loop below pass over frames that belong to another
    // channel.
    const std::uint64_t channel = next_channel_++;
    std::string args;
    qv::json::Writer w(args);
    w.begin_object().key("request").begin_object();
    w.member("accountContextId", account_).member("bucket", rgw.bucket).member("prefix", set.prefix);
    if (set.folders) w.member("delimiter", "/");
    w.member("pageSize", 1000).end_object();
    w.key("onEvent").begin_object().member("$channel", channel).end_object().end_object();

    // Called for its reset; otherwise a big set listed earlier would set the peak for this one.
    peak_rss_mib(host_.pid(), true);
    const double cpu0 = process_cpu(host_.pid());
    const auto t0 = std::chrono::steady_clock::now();
    host_.invoke(next_id_++, "objects_list", args);
    // Doubled braces come out as single ones. The closing comma matters: it keeps channel 1 from
    // matching the frames of channel 12.
    const std::string head = fmt::format(R"({{"type":"channel","channel":{},)", channel);
    Measured m;
    for (;;) {
      std::string_view frame = host_.next();
      // A refusal arrives as an answer, not on the channel; without this check the loop could wait
      // for an end that doesn't come. The times stay 0.
      if (frame.starts_with(R"({"type":"answer")") && frame.find(R"("ok":false)") != std::string_view::npos) {
        m.note = std::string(frame.substr(0, 300));
        return m;
      }
      if (!frame.starts_with(head)) continue;
      const auto at = frame.find(R"("message":{"event":")");
      if (at == std::string_view::npos || at > 200) continue;  // the end marker
      // The pattern is 20 characters long, so this is the start of the event's name, and 6
      // characters are enough to tell Page and Done apart.
      const std::string_view event = frame.substr(at + 20, 6);
      if (event.starts_with("Page")) continue;
      // The readings are taken at the first event that isn't a page, before its JSON is parsed
      // below, so that work isn't measured.
      m.wall = seconds_since(t0);
      m.cpu = process_cpu(host_.pid()) - cpu0;
      m.rss_mib = peak_rss_mib(host_.pid(), false);
      if (!event.starts_with("Done")) {
        m.note = std::string(frame.substr(0, 300));
        return m;
      }
      auto doc = qv::json::parse(std::string(frame));
      auto message = qv::json::ObjectReader::open(*doc)->object("message");
      // These are the totals the program itself reports in its last event. A missing one becomes 0
      // and shows as a wrong count.
      m.listed = message ? (set.folders ? message->u64("totalPrefixes") : message->u64("totalObjects")).value_or(0) : 0;
      return m;
    }
  }

 private:
  Host host_;
  std::string account_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_channel_ = 1;
};

// ---------------------------------------------------------------- the table

std::expected<Rgw, std::string> read_rgw(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  auto doc = qv::json::parse(s.str());
  if (!doc) return std::unexpected(path + ": " + doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc);
  if (!obj) return std::unexpected(obj.error().describe());
  Rgw r;
  auto url = obj->string("endpoint");
  auto region = obj->string("region");
  auto ak = obj->string("access_key");
  auto sk = obj->string("secret_key");
  auto bucket = obj->string("bucket");
  if (!url || !region || !ak || !sk || !bucket)
    return std::unexpected(path + " lacks endpoint, region, keys or bucket");
  r.endpoint = *url;
  r.region = *region;
  r.access_key = *ak;
  r.secret_key = *sk;
  r.bucket = *bucket;
  return r;
}

// Takes the median of each figure separately, so a row may combine different rounds. Wall times of
// 2.0, 1.0 and 3.0 s sort to 1.0, 2.0, 3.0, and index 3 / 2 = 1 gives 2.0. runs must not be empty.
Measured median_of(std::vector<Measured> runs) {
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Measured m = runs.front();
  m.wall = pick(&Measured::wall);
  m.cpu = pick(&Measured::cpu);
  m.rss_mib = pick(&Measured::rss_mib);
  for (const auto& r : runs) {
    // The last non-empty note wins. Differing counts are reported in front of it, while the row
    // shows the count of the first run.
    if (!r.note.empty()) m.note = r.note;
    if (r.listed != runs.front().listed) m.note = "runs listed different counts " + m.note;
  }
  return m;
}

int run(const std::string& self, const std::string& rgw_json, const std::string& host_binary) {
  auto rgw = read_rgw(rgw_json);
  if (!rgw) {
    std::fprintf(stderr, "%s\n", rgw.error().c_str());
    return 1;
  }
  const char* quick_env = std::getenv("QV_BENCH_LISTING_QUICK");
  const bool quick = quick_env != nullptr && std::string_view(quick_env) == "1";
  // The first three prefixes lie within one another. Quick mode picks the second set by its index,
  // so the order matters.
  std::vector<Set> sets = {
      {"10,000 keys", "keys/s100k/s10k/", false, 10'000},
      {"100,000 keys", "keys/s100k/", false, 100'000},
      {"300,000 keys", "keys/", false, 300'000},
      {"10,000 prefixes", "dirs/", true, 10'000},
  };
  if (quick) sets = {sets[1]};
  const stdfs::path home = stdfs::temp_directory_path() / fmt::format("qv-bench-listing-{}", ::getpid());
  std::printf("Ceph RGW at %s, bucket %s; pages of 1000; medians of 3 interleaved runs\n", rgw->endpoint.c_str(),
              rgw->bucket.c_str());
  std::printf("peers: %s; %s\n", first_line({"/usr/bin/rclone", "version"}).c_str(),
              first_line({"/usr/bin/aws", "--version"}).c_str());
  std::printf(
      "CPU = user+system seconds and RSS = peak resident memory of the listing process (for the program:\n"
      "the test host, which turns each page into its channel message and sends it over its WebSocket)\n");
  bool ok = true;
  {
    // The enclosing scope ends the program before its home directory is removed below.
    Program program(host_binary, home, *rgw);
    using Client = std::function<Measured(const Set&)>;
    // The order counts: index 1 has to be the bare pager, whose time is the yardstick, and the
    // first two are those kept in quick mode and held to the expected counts.
    std::vector<std::pair<std::string, Client>> clients = {
        {"quorvane (test host)", [&](const Set& s) { return program.list(*rgw, s); }},
        {"bare pager", [&](const Set& s) { return run_pager(self, *rgw, s); }},
        {"rclone lsf", [&](const Set& s) { return run_rclone(*rgw, s); }},
        {"aws s3api list-objects-v2", [&](const Set& s) { return run_aws(*rgw, s); }},
    };
    if (quick) clients.resize(2);
    for (const auto& set : sets) {
      std::printf("\n%s under \"%s\"%s\n", set.label.c_str(), set.prefix.c_str(), set.folders ? " (delimiter /)" : "");
      std::printf("%-27s %9s %8s %8s %10s %8s %9s  %s\n", "client", "listed", "wall s", "CPU s", "CPU us/it", "RSS MiB",
                  "x pager", "");
      std::printf("%s\n", std::string(96, '-').c_str());
      std::fflush(stdout);
      std::vector<std::vector<Measured>> runs(clients.size());
      // Rounds on the outside, clients on the inside: a slow spell of the server then falls on
      // several clients rather than on all three runs of one.
      for (int round = 0; round < 3; ++round)
        for (std::size_t c = 0; c < clients.size(); ++c) runs[c].push_back(clients[c].second(set));
      std::vector<Measured> medians;
      for (auto& r : runs) medians.push_back(median_of(r));
      const double pager_wall = medians[1].wall;
      for (std::size_t c = 0; c < clients.size(); ++c) {
        const Measured& m = medians[c];
        std::string note = m.note;
        if (m.listed != set.expected) note = fmt::format("LISTED {} OF {} {}", m.listed, set.expected, note);
        // A peer that miscounts is marked in its row but doesn't fail the run.
        if (c < 2 && m.listed != set.expected) ok = false;
        // Microseconds of CPU per listed item: 0.25 s for 100,000 keys is 2.50.
        const double per = m.listed > 0 ? m.cpu / static_cast<double>(m.listed) * 1e6 : 0;
        // The last figure is wall time relative to the pager: 3.0 s against 2.0 s prints 1.50, and
        // the pager itself 1.00.
        std::printf("%-27s %9zu %8.2f %8.2f %10.2f %8.0f %9.2f  %s\n", clients[c].first.c_str(), m.listed, m.wall,
                    m.cpu, per, m.rss_mib, pager_wall > 0 ? m.wall / pager_wall : 0, note.c_str());
      }
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  // With ec a failed clean-up is ignored instead of thrown, and the result stands.
  stdfs::remove_all(home, ec);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 4) {
    try {
      // The absolute path of this binary, needed because run_child starts it again without a PATH
      // search.
      return run(stdfs::canonical("/proc/self/exe").string(), argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qv_bench_listing: %s\n", e.what());
      return 1;
    }
  }
  // Six or seven arguments follow the mode; argv + 2 skips the program name and the mode, so a[0]
  // is the endpoint.
  if (mode == "pager" && (argc == 8 || argc == 9)) return pager(std::vector<std::string>(argv + 2, argv + argc));
  std::fprintf(stderr,
               "usage: qv_bench_listing run RGW_JSON HOST_BINARY\n"
               "       qv_bench_listing pager ENDPOINT REGION ACCESS_KEY SECRET_KEY BUCKET PREFIX [DELIMITER]\n");
  return 2;
}

// Listing speed: one flat prefix of many keys listed through the object listing the page uses
// (each page rendered as the channel message the shell sends), next to the aws tool's
// list-objects-v2, against moto_server and against a replay server that answers ListObjectsV2
// pages from memory, so that the clients' own cost shows apart from the server's.
//
//   qv_bench_listing replay N           listens on 127.0.0.1, prints the port, serves the N keys
//                                       "bench/key-NNNNNNN" in pages of 1000 until killed
//   qv_bench_listing run MOTO_JSON REPLAY_PORT N
//                                       lists the N keys of the moto bucket that MOTO_JSON
//                                       names (moto_filled.py) and the replay server's keys
//                                       with both clients

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/browse/browse.hpp"
#include "core/validate/validate.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace browse = qv::core::browse;
namespace aws = qv::aws;
using qv::core::ClientHandle;
using qv::core::CoreError;
using qv::core::S3ClientSource;

constexpr const char* kAccount = "bench";
constexpr const char* kPrefix = "bench/";
constexpr std::size_t kPage = 1000;

std::string key_name(std::size_t i) { return fmt::format("bench/key-{:07}", i); }

// ---------------------------------------------------------------- replay server

// The ListObjectsV2 answers for N keys, keyed by the continuation token that asks for them
// ("" for the first page). The prefix and max-keys of a request are not looked at.
std::map<std::string, std::string> render_pages(std::size_t n) {
  std::map<std::string, std::string> pages;
  const std::size_t count = (n + kPage - 1) / kPage;
  for (std::size_t p = 0; p < std::max<std::size_t>(count, 1); ++p) {
    const std::string token = p == 0 ? "" : fmt::format("page-{}", p);
    const bool more = p + 1 < count;
    const std::size_t first = p * kPage;
    const std::size_t last = std::min(n, first + kPage);
    std::string xml = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Name>replay</Name><Prefix>{}</Prefix><KeyCount>{}</KeyCount><MaxKeys>{}</MaxKeys>"
        "<EncodingType>url</EncodingType><IsTruncated>{}</IsTruncated>",
        kPrefix, last - first, kPage, more ? "true" : "false");
    if (!token.empty()) xml += fmt::format("<ContinuationToken>{}</ContinuationToken>", token);
    if (more) xml += fmt::format("<NextContinuationToken>page-{}</NextContinuationToken>", p + 1);
    for (std::size_t i = first; i < last; ++i)
      xml += fmt::format(
          "<Contents><Key>{}</Key><LastModified>2025-03-04T05:06:07.{:03}Z</LastModified>"
          "<ETag>&quot;{:032x}&quot;</ETag><Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
          key_name(i), i % 1000, i * 2654435761u, 1 + i % 5000);
    xml += "</ListBucketResult>";
    pages.emplace(token, std::move(xml));
  }
  return pages;
}

std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string token_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("continuation-token=")) return url_decode(pair.substr(19));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

void serve_connection(int fd, const std::map<std::string, std::string>& pages) {
  std::string pending;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    // GET requests only: no body follows the head.
    const std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto it = pages.find(token_of(target));
    std::string status = "200 OK";
    std::string body;
    if (it != pages.end()) {
      body = it->second;
    } else {
      status = "400 Bad Request";
      body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InvalidArgument</Code>"
             "<Message>The continuation token provided is incorrect</Message></Error>";
    }
    std::string response = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/xml\r\nContent-Length: {}\r\nx-amz-request-id: replay\r\n\r\n", status,
        body.size());
    response += body;
    for (std::size_t sent = 0; sent < response.size();) {
      const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

int replay(std::size_t n) {
  static const auto pages = render_pages(n);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("replay: bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_connection, fd, std::cref(pages)).detach();
  }
}

// ---------------------------------------------------------------- clients

struct Endpoint {
  std::string url;
  std::string region = "us-east-1";
  std::string access_key = "bench";
  std::string secret_key = "bench";
  std::string bucket;       // moto's filled bucket
  double filled_in = 0;     // seconds
};

// Every client of one endpoint; any region name builds a client against it.
class BenchSource final : public S3ClientSource {
 public:
  BenchSource(std::shared_ptr<aws::Transport> transport, Endpoint endpoint)
      : transport_(std::move(transport)), endpoint_(std::move(endpoint)) {}

  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& account,
                                                                       const std::string&) override {
    return s3_client_for(account, endpoint_.region);
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& account) override {
    return s3_client_for(account, endpoint_.region);
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& account,
                                                               const std::string& region) override {
    std::lock_guard lock(mutex_);
    auto& slot = clients_[region];
    if (!slot) {
      aws::S3ClientConfig c;
      c.region = region;
      c.credentials = std::make_shared<aws::StaticCredentialsProvider>(
          aws::Credentials(endpoint_.access_key, endpoint_.secret_key));
      c.transport = transport_;
      c.endpoint_url = endpoint_.url;
      c.force_path_style = true;
      c.timeouts.attempt = std::chrono::seconds(120);
      c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
      auto made = aws::S3Client::create(std::move(c));
      if (!made) return std::unexpected(qv::core::internal_error(made.error().message));
      slot = *made;
    }
    return ClientHandle{slot, account, region};
  }
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

 private:
  std::shared_ptr<aws::Transport> transport_;
  Endpoint endpoint_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<aws::S3Client>> clients_;
};

double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

struct Measured {
  std::string client;
  std::string server;
  std::size_t keys = 0;
  double wall = 0;
  double cpu = 0;
  std::string note;
};

struct Bench {
  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{4, 4}};
  std::shared_ptr<qv::http::Client> http = std::make_shared<qv::http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
};

// One flat listing of the prefix through browse::objects_list, every message rendered as the
// JSON text the shell would send.
Measured list_ours(Bench& bench, const Endpoint& endpoint, const std::string& bucket, const std::string& server) {
  browse::BrowseState state(bench.runtime, std::make_shared<BenchSource>(bench.transport, endpoint));
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::size_t keys = 0;
  std::size_t bytes = 0;
  std::string final_text;
  auto sink = [&](const browse::ListingEvent& event) {
    std::string text = browse::to_json_text(event);
    std::lock_guard lock(mutex);
    bytes += text.size();
    if (const auto* page = std::get_if<browse::events::Page>(&event)) {
      keys += page->objects.size();
    } else {
      finished = true;
      final_text = std::move(text);
      cv.notify_all();
    }
    return true;
  };
  const double cpu0 = self_cpu();
  const auto t0 = std::chrono::steady_clock::now();
  auto id = browse::objects_list(state, browse::ListObjectsRequest{kAccount, bucket, kPrefix, std::nullopt, 1000}, sink);
  Measured m;
  m.client = "quorvane objects_list";
  m.server = server;
  if (!id) {
    m.note = "refused: " + id.error().message();
    return m;
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return finished; });
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = self_cpu() - cpu0;
  m.keys = keys;
  m.note = fmt::format("{:.1f} MB of channel JSON", static_cast<double>(bytes) / 1e6);
  if (!final_text.starts_with("{\"event\":\"Done\"")) m.note = final_text;
  return m;
}

// The aws tool's list-objects-v2 over every page; its output is read from a pipe and its keys
// counted. Wall time and the child's own CPU time (wait4).
Measured list_aws(const Endpoint& endpoint, const std::string& bucket, const std::string& server) {
  Measured m;
  m.client = "aws s3api list-objects-v2";
  m.server = server;
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("AWS_")) continue;
    env_store.emplace_back(v);
  }
  env_store.push_back("AWS_ACCESS_KEY_ID=" + endpoint.access_key);
  env_store.push_back("AWS_SECRET_ACCESS_KEY=" + endpoint.secret_key);
  env_store.push_back("AWS_DEFAULT_REGION=" + endpoint.region);
  env_store.push_back("AWS_CONFIG_FILE=/nonexistent/qv-bench-config");
  env_store.push_back("AWS_SHARED_CREDENTIALS_FILE=/nonexistent/qv-bench-credentials");
  env_store.push_back("AWS_PAGER=");
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {"aws", "s3api", "list-objects-v2", "--bucket", bucket, "--prefix", kPrefix,
                                   "--endpoint-url", endpoint.url, "--output", "json"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) {
    m.note = "no pipe";
    return m;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "aws", &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    m.note = "aws not found";
    return m;
  }
  std::string tail;
  std::vector<char> buf(1 << 16);
  const std::string needle = "\"Key\":";
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    tail.append(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t at = tail.find(needle); at != std::string::npos; at = tail.find(needle, at + needle.size())) ++m.keys;
    tail.erase(0, tail.size() > needle.size() ? tail.size() - needle.size() + 1 : 0);
  }
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds(ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.note = fmt::format("exit status {}", status);
  return m;
}

std::expected<Endpoint, std::string> read_moto(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  auto doc = qv::json::parse(s.str());
  if (!doc) return std::unexpected(doc.error().describe());
  auto obj = qv::json::ObjectReader::open(*doc);
  if (!obj) return std::unexpected(obj.error().describe());
  Endpoint e;
  auto url = obj->string("endpoint");
  auto region = obj->string("region");
  auto ak = obj->string("access_key");
  auto sk = obj->string("secret_key");
  if (!url || !region || !ak || !sk) return std::unexpected("moto description lacks endpoint, region or keys");
  e.url = *url;
  e.region = *region;
  e.access_key = *ak;
  e.secret_key = *sk;
  auto bucket = obj->string("bucket");
  if (!bucket) return std::unexpected(bucket.error().describe());
  e.bucket = *bucket;
  if (auto f = obj->optional_f64("filled_in_seconds"); f && *f) e.filled_in = **f;
  return e;
}

void print_row(const Measured& m, std::size_t expected) {
  const double rate = m.wall > 0 ? static_cast<double>(m.keys) / m.wall : 0;
  const double cpu_per = m.keys > 0 ? m.cpu / static_cast<double>(m.keys) * 1e6 : 0;
  std::string note = m.note;
  if (m.keys != expected) note = fmt::format("LISTED {} OF {} {}", m.keys, expected, note);
  std::printf("%-27s %-7s %9zu %9.2f %11.0f %8.2f %10.1f  %s\n", m.client.c_str(), m.server.c_str(), m.keys, m.wall,
              rate, m.cpu, cpu_per, note.c_str());
  std::fflush(stdout);
}

int run(const std::string& moto_json, int replay_port, std::size_t n) {
  auto moto = read_moto(moto_json);
  if (!moto) {
    std::fprintf(stderr, "%s\n", moto.error().c_str());
    return 1;
  }
  Endpoint replay_ep;
  replay_ep.url = fmt::format("http://127.0.0.1:{}", replay_port);
  Bench bench;
  const std::string bucket = moto->bucket;
  std::printf("moto holds %zu keys under \"%s\" in bucket %s (put into its backend in %.1f s)\n", n, kPrefix,
              bucket.c_str(), moto->filled_in);
  std::printf("\nflat listing of %zu keys, pages of 1000; CPU = user+system of the client process\n", n);
  std::printf("%-27s %-7s %9s %9s %11s %8s %10s  %s\n", "client", "server", "keys", "wall s", "keys/s", "CPU s",
              "CPU us/key", "");
  std::printf("%s\n", std::string(100, '-').c_str());
  bool ok = true;
  auto row = [&](const Measured& m) {
    print_row(m, n);
    ok = ok && m.keys == n;
  };
  row(list_ours(bench, *moto, bucket, "moto"));
  row(list_aws(*moto, bucket, "moto"));
  // The replay server is cheap: best of three for each client.
  auto best = [](std::vector<Measured> runs) {
    Measured b = runs.front();
    for (const auto& r : runs)
      if (r.wall < b.wall) b = r;
    b.note = fmt::format("best of {} {}", runs.size(), b.note);
    return b;
  };
  row(best({list_ours(bench, replay_ep, "replay", "replay"), list_ours(bench, replay_ep, "replay", "replay"),
            list_ours(bench, replay_ep, "replay", "replay")}));
  row(best({list_aws(replay_ep, "replay", "replay"), list_aws(replay_ep, "replay", "replay")}));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replay" && argc == 3) return replay(std::stoul(argv[2]));
  if (mode == "run" && argc == 5) return run(argv[2], std::stoi(argv[3]), std::stoul(argv[4]));
  std::fprintf(stderr, "usage: qv_bench_listing replay N | run MOTO_JSON REPLAY_PORT N\n");
  return 2;
}

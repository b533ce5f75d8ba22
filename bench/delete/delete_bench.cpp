// Delete speed: N objects under one prefix planned and deleted through the delete service the
// page uses (one plan, quiet DeleteObjects of 1000 keys), next to `aws s3 rm --recursive` and
// `rclone delete` on the same server. Each client gets a bucket filled with the same keys;
// wall and CPU seconds count the deleting only (CPU: this process for ours, the child's for
// the tools).
//
//   qv_bench_delete SERVER_JSON N     SERVER_JSON as the test servers' launcher writes it

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/delete/service.hpp"
#include "core/validate/validate.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace aws = qv::aws;
namespace deletion = qv::core::deletion;
using qv::core::ClientHandle;
using qv::core::CoreError;

// Times three ways of emptying a prefix, one after another, each on a bucket of its own that is
// filled before its clock starts. main builds one runtime, one client source and one delete
// service, and the fill uses the same cached client the source hands out for that region. Our own
// run plans, executes and then sleeps until the event sink reports something other than progress.
// The two tools run as shell commands that find the server through environment variables, so these
// are set before the first command.
constexpr const char* kAccount = "bench";
// Shared by the keys put_share writes, the selection ours() plans and the paths given to the
// tools; if they differed, a client would be timed on deleting nothing.
constexpr const char* kPrefix = "bench/";

struct Server {
  std::string endpoint, region, access_key, secret_key;
};

// One account over one server; every region builds a client against its endpoint.
class BenchSource final : public qv::core::S3ClientSource {
 public:
  BenchSource(std::shared_ptr<aws::Transport> transport, Server server)
      : transport_(std::move(transport)), server_(std::move(server)) {}
  std::expected<ClientHandle, CoreError> account_client_lookup(const std::string& a, const std::string&) override {
    return s3_client_for(a, server_.region);
  }
  std::expected<ClientHandle, CoreError> account_client(const std::string& a) override {
    return s3_client_for(a, server_.region);
  }
  std::expected<ClientHandle, CoreError> s3_client_for(const std::string& a, const std::string& region) override {
    // Held through lookup and creation, so two threads asking for the same new region end up with
    // one client.
    std::lock_guard lock(mutex_);
    // operator[] adds an empty slot for a new region. If creation fails below, the slot stays null
    // and the next call tries again.
    auto& slot = clients_[region];
    if (!slot) {
      aws::S3ClientConfig c;
      c.region = region;
      c.credentials =
          std::make_shared<aws::StaticCredentialsProvider>(aws::Credentials(server_.access_key, server_.secret_key));
      c.transport = transport_;
      c.endpoint_url = server_.endpoint;
      c.force_path_style = true;
      // This lookup finds nothing, so the AWS_* variables main sets for the tools don't reach our
      // client through it.
      c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
      auto made = aws::S3Client::create(std::move(c));
      if (!made) return std::unexpected(qv::core::internal_error(made.error().message));
      slot = *made;
    }
    return ClientHandle{slot, a, region};
  }
  // With one endpoint for every region and static keys there is nothing to learn or to expire.
  void remember_bucket_region(const std::string&, const std::string&, const std::string&) override {}
  std::optional<std::string> learned_region(const std::string&, const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> credentials_expire_at_ms(const std::string&) override { return std::nullopt; }

 private:
  std::shared_ptr<aws::Transport> transport_;
  Server server_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<aws::S3Client>> clients_;
};

asio::awaitable<bool> create_bucket(std::shared_ptr<aws::S3Client> c, std::string bucket) {
  aws::s3::OperationRequest op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = bucket;
  std::optional<aws::Outcome<qv::http::Response>> r;
  r = co_await c->send(op, {}, {}, {});
  co_return r->has_value();
}

// One of the parallel fillers. fetch_add hands out each index once, so no split of the range is
// needed: with n = 3, whoever draws 0, 1 or 2 writes that key, and a worker that draws 3 or more
// is finished.
asio::awaitable<bool> put_share(std::shared_ptr<aws::S3Client> c, std::string bucket, std::size_t n,
                                std::shared_ptr<std::atomic<std::size_t>> next) {
  for (;;) {
    const std::size_t i = next->fetch_add(1);
    if (i >= n) co_return true;
    aws::s3::PutObjectInput in;
    in.bucket = bucket;
    in.key = fmt::format("{}key-{:07}", kPrefix, i);
    in.body = aws::s3::Body::from_memory("x");
    std::optional<aws::Outcome<aws::s3::PutResult>> r;
    r = co_await c->put_object(in);
    if (!r->has_value()) co_return false;
  }
}

asio::awaitable<bool> fill(std::shared_ptr<aws::S3Client> c, std::string bucket, std::size_t n) {
  bool made = false;
  made = co_await create_bucket(c, bucket);
  if (!made) co_return false;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<qv::rt::JoinHandle<bool>> workers;
  for (int i = 0; i < 32; ++i) workers.push_back(qv::rt::spawn(put_share(c, bucket, n, next)));
  bool ok = true;
  // Joins all 32 even after a failure, so no put is still running when this returns.
  for (auto& w : workers) {
    std::optional<qv::rt::JoinResult<bool>> r;
    r = co_await w.join();
    ok = ok && r->has_value() && **r;
  }
  co_return ok;
}

// User plus system time: 1.5 s and 0.25 s give 1.75. RUSAGE_SELF covers all threads of this
// process, RUSAGE_CHILDREN the children that have ended and been waited for.
double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  std::string client;
  std::size_t objects = 0;
  double wall = 0, cpu = 0;
  std::string note;
};

// Planning counts as part of the time, since the clocks start before it. A failed plan or a
// refused execute returns early, with the times left at 0 and the reason in note.
Measure ours(qv::rt::Runtime& runtime, deletion::DeleteService& service, const std::string& bucket) {
  Measure m;
  m.client = "quorvane plan + execute";
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto plan = runtime.block_on(service.plan_delete({kAccount, bucket, deletion::CurrentSelection{{}, {kPrefix}}}));
  if (!plan) {
    m.note = "plan failed: " + plan.error().message();
    return m;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<nlohmann::json> last;
  // May be called on another thread, hence the mutex. It refers to locals of this function, which
  // therefore must not return before the final event.
  auto sink = [&](deletion::DeleteEvent e) {
    auto j = nlohmann::json::parse(deletion::to_json_text(e));
    std::lock_guard lock(mutex);
    last = std::move(j);
    cv.notify_all();
    return true;
  };
  auto id = service.execute_delete({plan->delete_plan_id, plan->confirmation_phrase}, sink);
  if (!id) {
    m.note = "execute failed: " + id.error().message();
    return m;
  }
  std::unique_lock lock(mutex);
  // Any event but Progress counts as the end. The predicate looks at the stored event first, so
  // one that arrived before this wait isn't missed.
  cv.wait(lock, [&] { return last && (*last)["event"] != "Progress"; });
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  // Read from whatever event came last, so a run that didn't end in Done still shows its count;
  // the whole event then goes into note.
  m.objects = (*last)["deleted"].get<std::size_t>();
  if ((*last)["event"] != "Done") m.note = (*last).dump();
  return m;
}

// Charges the command with the growth of RUSAGE_CHILDREN, which works because std::system waits
// for the shell. The shell's own share is included.
Measure tool(std::string name, const std::string& command, std::size_t objects) {
  Measure m;
  m.client = std::move(name);
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const std::string errors = fmt::format("/tmp/qv-bench-delete-{}.err", ::getpid());
  const int rc = std::system((command + " > /dev/null 2> " + errors).c_str());
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  // The tools aren't asked for a count: status 0 is taken to mean that all objects are gone.
  m.objects = rc == 0 ? objects : 0;
  if (rc != 0) {
    std::ifstream in(errors);
    // Ends up as the last non-empty line of the error output. rc is a wait status, so an exit code
    // of 1 is shown as 256.
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    m.note = fmt::format("exit status {}: {}", rc, last);
  }
  std::remove(errors.c_str());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVER_JSON N\n", argv[0]);
    return 2;
  }
  const auto desc = nlohmann::json::parse(std::ifstream(argv[1]));
  const Server server{desc["endpoint"], desc["region"], desc["access_key"], desc["secret_key"]};
  const std::size_t n = std::stoul(argv[2]);

  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{4, 4}};
  auto http = std::make_shared<qv::http::Client>(runtime.executor());
  auto source = std::make_shared<BenchSource>(aws::make_http_transport(http), server);
  deletion::DeleteService service(runtime, source);
  auto client = source->s3_client_for(kAccount, server.region)->client;

  // The tools read the server from the environment.
  ::setenv("AWS_ACCESS_KEY_ID", server.access_key.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", server.secret_key.c_str(), 1);
  ::setenv("AWS_DEFAULT_REGION", server.region.c_str(), 1);
  ::setenv("AWS_ENDPOINT_URL", server.endpoint.c_str(), 1);
  // The server is plain HTTP on the loopback; a CA bundle would only trip rclone's SDK, which
  // refuses to load one into its own transport.
  ::unsetenv("AWS_CA_BUNDLE");
  ::setenv("RCLONE_CONFIG_BENCH_TYPE", "s3", 1);
  ::setenv("RCLONE_CONFIG_BENCH_PROVIDER", "Ceph", 1);
  ::setenv("RCLONE_CONFIG_BENCH_ENDPOINT", server.endpoint.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_ACCESS_KEY_ID", server.access_key.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY", server.secret_key.c_str(), 1);
  ::setenv("RCLONE_CONFIG_BENCH_REGION", server.region.c_str(), 1);

  std::vector<Measure> results;
  for (int which = 0; which < 3; ++which) {
    const std::string bucket = fmt::format("qv-bench-delete-{}-{}", ::getpid(), which);
    if (!runtime.block_on(fill(client, bucket, n))) {
      std::fprintf(stderr, "could not fill %s\n", bucket.c_str());
      return 1;
    }
    if (which == 0) results.push_back(ours(runtime, service, bucket));
    if (which == 1)
      results.push_back(tool("aws s3 rm --recursive",
                             fmt::format("aws s3 rm --recursive --only-show-errors s3://{}/{}", bucket, kPrefix), n));
    if (which == 2)
      results.push_back(tool("rclone delete", fmt::format("rclone delete bench:{}/{}", bucket, kPrefix), n));
  }
  std::printf("%-26s %9s %9s %8s  %s\n", "client", "objects", "wall s", "CPU s", "note");
  for (const auto& m : results)
    std::printf("%-26s %9zu %9.2f %8.2f  %s\n", m.client.c_str(), m.objects, m.wall, m.cpu, m.note.c_str());
  // A failed client shows in the note column, not in the exit status.
  return 0;
}

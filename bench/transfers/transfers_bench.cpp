// Transfer speed: one large file uploaded and downloaded through the upload and download
// drivers against an S3 server, and a measuring wrapper so the run script can time the peer
// tools (curl with four parallel streams, rclone) the same way.
//
//   qv_bench_transfers upload SERVER_JSON BUCKET KEY FILE      multipart upload, 4 parts in flight
//   qv_bench_transfers download SERVER_JSON BUCKET KEY FILE    ranged download, 4 ranges in flight
//   qv_bench_transfers measure LABEL BYTES -- COMMAND ARGS...  runs COMMAND, prints one line:
//        LABEL  wall s  CPU s (user + system of it and its waited-for children)  peak RSS MiB  MiB/s
//
// SERVER_JSON is a test-server description (endpoint, region, access_key, secret_key).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_server.hpp"
#include "core/transfer/download/download.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/upload/upload.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace aws = qv::aws;
namespace tr = qv::core::transfer;
using qv::core::ClientHandle;

using qv::bench::read_server;
using qv::bench::Server;

struct Session {
  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{4, 4}};
  std::shared_ptr<qv::http::Client> http = std::make_shared<qv::http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
  ClientHandle client;
  fs::path journals = fs::temp_directory_path() / fmt::format("qv-bench-journals-{}", ::getpid());

  explicit Session(const Server& s) : client(qv::bench::make_client(s, transport)) {}
  ~Session() {
    std::error_code ec;
    fs::remove_all(journals, ec);
    transport.reset();
    http.reset();
  }

  tr::TransferJournal journal(tr::TransferDirection d, const std::string& bucket, const std::string& key,
                              const fs::path& local, std::uint64_t size,
                              std::optional<tr::UploadSourceIdentity> identity) {
    tr::TransferRecord record{d, "bench", bucket, key};
    tr::TransferFacts facts;
    if (d == tr::TransferDirection::Upload) {
      facts = tr::UploadFacts{local, size};
    } else {
      facts = tr::DownloadFacts{local, size, std::nullopt};
    }
    auto header = tr::plan_transfer(record, facts, identity, std::nullopt);
    auto opened = runtime.block_on(tr::open_transfer_journal(header, std::make_shared<tr::JournalFolder>(journals)));
    if (!opened) throw std::runtime_error("journal: " + opened.error().message());
    return std::move(*opened);
  }
};

int upload(const Server& s, const std::string& bucket, const std::string& key, const fs::path& file) {
  Session session(s);
  aws::s3::OperationRequest op;
  op.name = "CreateBucket";
  op.method = "PUT";
  op.bucket = bucket;
  (void)session.runtime.block_on(session.client.client->send(op, {}, {}, {}));
  auto id = session.runtime.block_on(tr::identify_upload_source(file));
  if (!id) throw std::runtime_error(id.error().message());
  tr::UploadJob job;
  job.client = session.client;
  job.bucket = bucket;
  job.key = key;
  job.local_path = file;
  job.size = id->size;
  job.source = *id;
  job.replace = true;
  job.checksum_algorithm = tr::ChecksumAlgorithm::Crc32;
  job.part_concurrency = 4;
  auto journal = session.journal(tr::TransferDirection::Upload, bucket, key, file, job.size,
                                 tr::UploadSourceIdentity{id->modified_nanos, id->file_id});
  auto progress = std::make_shared<tr::ProgressMeter>();
  auto r = session.runtime.block_on(tr::upload_file(job, journal, tr::TransferControl::create(), progress));
  if (!r) {
    std::fprintf(stderr, "upload failed: %s\n", fmt::format("{}", r.error()).c_str());
    return 1;
  }
  return 0;
}

int download(const Server& s, const std::string& bucket, const std::string& key, const fs::path& file) {
  Session session(s);
  auto head = session.runtime.block_on(
      session.client.client->head_object(aws::s3::HeadObjectInput{bucket, key, std::nullopt, {}, false, std::nullopt}));
  if (!head) throw std::runtime_error("head: " + head.error().message);
  tr::DownloadTarget t;
  t.client = session.client;
  t.bucket = bucket;
  t.key = key;
  t.root = file.parent_path();
  t.destination = file;
  t.size = head->content_length.value_or(0);
  t.etag = head->etag;
  t.part_concurrency = 4;
  // The checksum the run script computed of the uploaded file, when it passes one.
  if (const char* crc = std::getenv("QV_BENCH_CRC32")) {
    t.expected_checksum = tr::FullObjectChecksum{crc, tr::ChecksumAlgorithm::Crc32};
  }
  auto journal = session.journal(tr::TransferDirection::Download, bucket, key, file, t.size, std::nullopt);
  auto progress = std::make_shared<tr::ProgressMeter>();
  auto r = session.runtime.block_on(tr::run_download(t, journal, tr::TransferControl::create(), progress));
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", fmt::format("{}", r.error()).c_str());
    return 1;
  }
  return 0;
}

int measure(const std::string& label, std::uint64_t bytes, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) < 0) return 1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // wait4 gives the child's own peak; for a shell running parallel tools it is the largest one.
  const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%-32s %7.2f s wall  %6.2f s CPU  %7.1f MiB peak RSS  %7.1f MiB/s%s\n", label.c_str(), wall, cpu, rss_mib,
              static_cast<double>(bytes) / (1024.0 * 1024.0) / wall, ok ? "" : "  (FAILED)");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qv::rt::tune_allocator();  // as the program's main does
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "upload" && argc == 6) return upload(read_server(argv[2]), argv[3], argv[4], argv[5]);
    if (mode == "download" && argc == 6) return download(read_server(argv[2]), argv[3], argv[4], argv[5]);
    if (mode == "measure" && argc > 5 && std::string(argv[4]) == "--") {
      return measure(argv[2], std::stoull(argv[3]), argv + 5);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bench_transfers: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: qv_bench_transfers upload|download SERVER_JSON BUCKET KEY FILE\n"
               "       qv_bench_transfers measure LABEL BYTES -- COMMAND ARGS...\n");
  return 2;
}

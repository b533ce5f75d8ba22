// Copy speed: one object copied between two buckets through the copy driver and its
// verification, either server-side (one account: the service copies) or relayed through this
// process (two account entries: 8 MiB ranged reads and UploadPart, two parts in flight). The run
// script times it with qv_bench_transfers measure, next to rclone and the AWS CLI.
//
//   qv_bench_copies server|relay SERVER_JSON SRC_BUCKET KEY DST_BUCKET DST_KEY
//
// SERVER_JSON is a test-server description (endpoint, region, access_key, secret_key).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/transfer/copy/copy.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/provider.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/runtime/allocator.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace aws = qv::aws;
namespace tr = qv::core::transfer;
using qv::core::ClientHandle;

std::string member(const std::string& text, std::string_view name) {
  const std::string quoted = fmt::format("\"{}\"", name);
  std::size_t at = text.find(quoted);
  if (at == std::string::npos) throw std::runtime_error(fmt::format("the description has no {}", name));
  at = text.find('"', text.find(':', at + quoted.size()) + 1);
  return text.substr(at + 1, text.find('"', at + 1) - at - 1);
}

int copy(bool relay, const fs::path& json, const std::string& src_bucket, const std::string& key,
         const std::string& dst_bucket, const std::string& dst_key) {
  std::ifstream in(json, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  qv::rt::Runtime runtime{qv::rt::RuntimeOptions{4, 4}};
  auto http = std::make_shared<qv::http::Client>(runtime.executor());
  auto transport = aws::make_http_transport(http);
  const auto client = [&](std::string account) {
    aws::S3ClientConfig c;
    c.region = member(text, "region");
    c.credentials = std::make_shared<aws::StaticCredentialsProvider>(
        aws::Credentials(member(text, "access_key"), member(text, "secret_key")));
    c.transport = transport;
    c.endpoint_url = member(text, "endpoint");
    c.force_path_style = true;
    c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto made = aws::S3Client::create(std::move(c));
    if (!made) throw std::runtime_error(made.error().message);
    return ClientHandle{*made, std::move(account), member(text, "region")};
  };
  const ClientHandle source = client("bench-source");
  const ClientHandle destination = relay ? client("bench-destination") : source;
  auto head = runtime.block_on(
      source.client->head_object(aws::s3::HeadObjectInput{src_bucket, key, std::nullopt, {}, false, std::nullopt}));
  if (!head) throw std::runtime_error("head: " + head.error().message);

  tr::CopyJob job;
  job.source = tr::ObjectLocation{source, src_bucket, key};
  job.destination = tr::ObjectLocation{destination, dst_bucket, dst_key};
  job.source_etag = head->etag;
  job.source_last_modified = head->last_modified;
  job.size = head->content_length.value_or(0);
  job.relay = relay;
  job.replace_existing = true;
  const fs::path journals = fs::temp_directory_path() / fmt::format("qv-bench-copies-{}", ::getpid());
  const auto header =
      tr::plan_transfer(tr::TransferRecord{tr::TransferDirection::Copy, source.account_context_id, src_bucket, key},
                        tr::CopyFacts{destination.account_context_id, dst_bucket, dst_key, job.size,
                                      relay ? tr::CopyRoute::ViaThisComputer : tr::CopyRoute::ServerSide},
                        std::nullopt, tr::CopySourceFacts{job.size, job.source_etag, std::nullopt});
  auto journal = runtime.block_on(tr::open_transfer_journal(header, std::make_shared<tr::JournalFolder>(journals)));
  if (!journal) throw std::runtime_error("journal: " + journal.error().message());
  auto control = tr::TransferControl::create();
  auto copied =
      runtime.block_on(tr::copy_object_transfer(job, *journal, control, std::make_shared<tr::ProgressMeter>()));
  int rc = 0;
  if (!copied) {
    std::fprintf(stderr, "copy failed: %s\n", fmt::format("{}", copied.error()).c_str());
    rc = 1;
  } else {
    auto verified = runtime.block_on(tr::verify_copy(copied->crc32, job, control, copied->etag));
    if (!verified) {
      std::fprintf(stderr, "verification failed: %s\n", fmt::format("{}", verified.error()).c_str());
      rc = 1;
    }
  }
  runtime.block_on(tr::discard_journal(std::move(*journal)));
  std::error_code ec;
  fs::remove_all(journals, ec);
  transport.reset();
  http.reset();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  qv::rt::tune_allocator();  // as the program's main does
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "server" || mode == "relay") && argc == 7) {
      return copy(mode == "relay", argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_bench_copies: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: qv_bench_copies server|relay SERVER_JSON SRC_BUCKET KEY DST_BUCKET DST_KEY\n");
  return 2;
}

/*
 * Blocks the calling test thread on coroutines, so a test reads as straight-line code while the
 * HTTP work runs on the fixture's runtime. The usual path is a client for a server, a bucket made
 * through it, a patterned source file, then a journal planned for that file. Setup failures throw
 * instead of returning an error, which ends the test early. The free functions make file contents
 * reproducible from a size and a seed, so results can be compared byte for byte.
 */
#pragma once
// A runtime, one HTTP client and transfer clients pointed at one test server (or a fault proxy
// in front of it), journals in a temporary folder, and file helpers for the transfer tests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/aws/client_source.hpp"
#include "core/transfer/journal/journal.hpp"
#include "core/transfer/plan/plan.hpp"
#include "core/transfer/retry/retry.hpp"
#include "platform/aws/http_transport.hpp"
#include "platform/aws/s3_client.hpp"
#include "platform/crypto/checksum.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/s3_client.hpp"
#include "tests/support/server.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer::testing {

// Member order matters: the HTTP client takes its executor from the runtime, the transport wraps
// that client, and the journal folder lies inside the temporary one.
struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{4, 4}};
  std::shared_ptr<http::Client> http = std::make_shared<http::Client>(runtime.executor());
  std::shared_ptr<aws::Transport> transport = aws::make_http_transport(http);
  qv::testing::TempDir dir;
  std::shared_ptr<JournalFolder> journals = std::make_shared<JournalFolder>(dir.path() / "journals");

  // Drops the fixture's references from the outside in, transport before the client it was built
  // on, while the runtime is still alive.
  ~Fixture() {
    transport.reset();
    http.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    // An awaitable can only be moved, and it is used up by this one run.
    return runtime.block_on(std::move(a));
  }

  ClientHandle client(const test::ServerInfo& s) {
    test::S3ClientOptions o;
    o.retry = {4, std::chrono::milliseconds(20), std::chrono::milliseconds(100)};
    o.attempt = std::chrono::seconds(120);
    // The account literal matches the one open_journal puts in its record; change both together.
    return ClientHandle{test::s3_client(s, transport, std::move(o)), "acct-1", s.region};
  }

  void create_bucket(const ClientHandle& c, const std::string& bucket) {
    aws::s3::OperationRequest op;
    op.name = "CreateBucket";
    op.method = "PUT";
    op.bucket = bucket;
    auto r = run(c.client->send(op, {}, {}, {}));
    if (!r) throw std::runtime_error("could not create bucket " + bucket + ": " + r.error().message);
  }

  TransferJournal open_journal(TransferDirection direction, const std::string& bucket, const std::string& key,
                               const std::filesystem::path& local, std::uint64_t size,
                               std::optional<UploadSourceIdentity> identity = std::nullopt) {
    TransferRecord record{direction, "acct-1", bucket, key};
    TransferFacts facts;
    if (direction == TransferDirection::Upload) {
      facts = UploadFacts{local, size};
    } else {
      facts = DownloadFacts{local, size, std::nullopt};
    }
    // The plan fixes the header first, and the journal is then opened from it in the shared
    // folder.
    JournalHeader header = plan_transfer(record, facts, identity, std::nullopt);
    auto opened = run(open_transfer_journal(header, journals));
    if (!opened) throw std::runtime_error("could not open a journal");
    // Without the move the journal would be copied, since *opened is not a local name.
    return std::move(*opened);
  }

  // The retry loops' real clock with 5 ms waits.
  static RetryTiming quick_retries() {
    RetryTiming t = RetryTiming::system();
    // The capture takes the original sleep before the assignment replaces it, so the lambda does
    // not call itself. The requested delay is ignored.
    t.sleep = [sleep = t.sleep](std::chrono::nanoseconds) { return sleep(std::chrono::milliseconds(5)); };
    return t;
  }
};

// The shift changes the pattern every 8192 bytes, which the product alone would repeat every 256.
// With seed 7, offset 0 gives 7 and offset 8192 gives 7 ^ 1 = 6.
inline std::uint8_t byte_at(std::uint64_t i, std::uint64_t seed) {
  return static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 13));
}

inline void write_pattern(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 7) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  // Size 0 skips the loop and leaves an empty file; 16 MiB + 1 takes sixteen full blocks and a
  // last one of a single byte.
  for (std::uint64_t at = 0; at < size; at += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    // Uses the offset in the file, not in the block, so the block size does not affect the
    // contents.
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(byte_at(at + i, seed));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// A file that cannot be opened reads as an empty string.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string file_checksum(const std::filesystem::path& path, crypto::ChecksumAlgorithm a) {
  return crypto::checksum_base64(a, read_all(path));
}

}  // namespace qv::core::transfer::testing

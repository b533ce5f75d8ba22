// A large ranged read streamed into a sink: the body goes to the sink as it arrives, so the
// process holds at most the HTTP client's buffer of it, never the range. Measured by the
// allocator's count of bytes in use and by the largest chunk the sink is given (not by time).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps the count (their runtime exports it; GCC ships no header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "tests/integration/aws/harness.hpp"

namespace qv::aws::testing {
namespace {

using boost::asio::awaitable;
namespace s3n = qv::aws::s3;

// Bytes the allocator has handed out and not yet taken back, process-wide.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 16)); }

TEST(StreamedRead, A64MiBRangeKeepsMemoryAtTheBufferSize) {
  Harness h;
  const test::ServerInfo& moto = test::server("moto");
  auto client = h.s3(moto);
  const std::string bucket = test::unique_name("stream");
  ASSERT_TRUE(h.run(create_bucket(client, bucket)).has_value());

  const std::uint64_t first = (1u << 20) + 3;
  const std::uint64_t length = 64u << 20;
  const std::uint64_t size = first + length + 1000;
  const auto path = std::filesystem::temp_directory_path() / (test::unique_name("stream") + ".bin");
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < size; at += block.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
      for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(byte_at(at + i));
      out.write(block.data(), static_cast<std::streamsize>(n));
    }
  }
  s3n::PutObjectInput put;
  put.bucket = bucket;
  put.key = "big";
  put.body = s3n::Body::from_file(path, 0, size);
  auto stored = h.run(client->put_object(put));
  std::filesystem::remove(path);
  ASSERT_TRUE(stored.has_value()) << describe(stored.error());

  struct Seen {
    std::uint64_t bytes = 0;
    std::size_t chunks = 0;
    std::size_t largest = 0;
    std::size_t peak = 0;
    bool intact = true;
  };
  auto seen = std::make_shared<Seen>();
  const std::size_t baseline = allocated_bytes();
  http::BodySink sink = [seen, first](qv::http::BodyChunk chunk) -> awaitable<std::expected<void, std::string>> {
    seen->peak = std::max(seen->peak, allocated_bytes());
    for (std::size_t i = 0; i < chunk.size() && seen->intact; ++i)
      seen->intact = static_cast<std::uint8_t>(chunk[i]) == byte_at(first + seen->bytes + i);
    seen->bytes += chunk.size();
    seen->largest = std::max(seen->largest, chunk.size());
    ++seen->chunks;
    co_return std::expected<void, std::string>{};
  };
  s3n::GetObjectInput in{bucket, "big", std::nullopt, s3n::ByteRange{first, first + length - 1}, {}, false};
  auto read = h.run(client->get_object_stream(in, sink));
  ASSERT_TRUE(read.has_value()) << describe(read.error());

  EXPECT_EQ(read->head.status, 206);
  EXPECT_EQ(read->body_bytes, length);
  EXPECT_TRUE(read->body.empty());
  EXPECT_EQ(seen->bytes, length);
  EXPECT_TRUE(seen->intact) << "the bytes differ from the object's";
  const std::size_t buffer_limit = http::ClientOptions{}.buffer_limit;
  EXPECT_LE(seen->largest, buffer_limit);
  EXPECT_GE(seen->chunks, length / buffer_limit);
  // A range held back or copied whole would show as 64 MiB more in use; the client's buffer,
  // curl's and the sink's chunk are a few MiB at most.
  const std::size_t growth = seen->peak > baseline ? seen->peak - baseline : 0;
  EXPECT_LT(growth, std::size_t{16} << 20) << "bytes in use grew by " << growth;
}

}  // namespace
}  // namespace qv::aws::testing

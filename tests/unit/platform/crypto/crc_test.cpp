#include "platform/crypto/crc.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/crypto/checksum.hpp"

namespace qv::crypto {
namespace {

std::vector<std::uint8_t> random_data(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Crc, CatalogueCheckValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc64nvme("123456789"), 0xAE8B14860A799888ull);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc64nvme(""), 0u);
}

// CRC64/NVME by its definition, one bit at a time: the reference the table code is held to.
std::uint64_t crc64nvme_bitwise(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    state ^= data[i];
    for (int k = 0; k < 8; ++k) state = (state >> 1) ^ ((state & 1) ? 0x9A6C9329AC4BC9B5ull : 0);
  }
  return state;
}

TEST(Crc, Crc64TableCodeMatchesTheDefinition) {
  const auto data = random_data(4096, 4);
  for (std::size_t len = 0; len <= 300; ++len) {
    EXPECT_EQ(detail::crc64nvme_portable(~0ull, data.data() + 1, len), crc64nvme_bitwise(~0ull, data.data() + 1, len))
        << len;
  }
  EXPECT_EQ(detail::crc64nvme_portable(0x0123456789abcdefull, data.data(), data.size()),
            crc64nvme_bitwise(0x0123456789abcdefull, data.data(), data.size()));
}

// Every path, run directly, must give the portable code's register for every short length (the
// folding paths switch width at 128, 256 and 512 bytes and have 64-, 32- and 16-byte loops and a
// tail), from every start within a cache line, from any register, and on a long buffer.
class Crc64PathTest : public ::testing::TestWithParam<detail::Crc64Path> {};

TEST_P(Crc64PathTest, AgreesWithThePortableCode) {
  const detail::Crc64Path path = GetParam();
  if (!detail::crc64nvme_path_available(path)) GTEST_SKIP() << "this processor cannot run this path";
  const auto data = random_data((4u << 20) + 200, 5);
  const std::uint8_t* d = data.data();
  auto expect_same = [&](std::uint64_t state, std::size_t off, std::size_t len) {
    EXPECT_EQ(detail::crc64nvme_run(path, state, d + off, len), detail::crc64nvme_portable(state, d + off, len))
        << "length " << len << " at offset " << off << " from " << std::hex << state;
  };
  for (std::size_t len = 0; len <= 300; ++len) {
    for (std::size_t off : {0, 1, 7, 8, 13, 31, 63}) expect_same(~0ull, off, len);
    expect_same(0, 3, len);
    expect_same(0x1234567890abcdefull, 5, len);
  }
  for (std::size_t len :
       {383, 384, 511, 512, 513, 575, 639, 767, 768, 1023, 1024, 1025, 1279, 1535, 2047, 4111, 65599}) {
    for (std::size_t off = 0; off < 64; off += 9) expect_same(~0ull, off, len);
    expect_same(0x1234567890abcdefull, 2, len);
  }
  expect_same(~0ull, 0, data.size());
  expect_same(~0ull, 37, data.size() - 100);
}

INSTANTIATE_TEST_SUITE_P(Crc, Crc64PathTest, ::testing::ValuesIn(detail::kCrc64Paths),
                         [](const auto& info) { return std::string(detail::crc64nvme_path_name(info.param)); });

// The dispatching entry point uses the widest path the processor has and agrees across its
// short-input cut-over.
TEST(Crc, Crc64AcceleratedAgreesAcrossItsCutOver) {
  const auto data = random_data(9000, 1);
  for (std::size_t len : {0, 1, 7, 8, 255, 256, 257, 511, 512, 513, 4096, 8191}) {
    for (std::size_t off : {0, 1, 3, 8}) {
      EXPECT_EQ(detail::crc64nvme_accelerated(~0ull, data.data() + off, len),
                detail::crc64nvme_portable(~0ull, data.data() + off, len))
          << len << "+" << off;
    }
  }
  EXPECT_TRUE(detail::crc64nvme_path_available(detail::crc64nvme_best_path()));
}

TEST(Crc, StreamingSplitsGiveTheSameValue) {
  const auto data = random_data(70000, 2);
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    Crc32 a;
    Crc32c b;
    Crc64Nvme c;
    std::size_t pos = 0;
    while (pos < data.size()) {
      const std::size_t n = std::min<std::size_t>(data.size() - pos, rng() % 3000);
      const ByteView piece(data.data() + pos, n);
      a.update(piece);
      b.update(piece);
      c.update(piece);
      pos += n;
    }
    EXPECT_EQ(a.value(), crc32(data));
    EXPECT_EQ(b.value(), crc32c(data));
    EXPECT_EQ(c.value(), crc64nvme(data));
    EXPECT_EQ(c.value(), ~detail::crc64nvme_portable(~0ull, data.data(), data.size()));
  }
}

TEST(Checksum, Base64OfBigEndianBytesAndNames) {
  // Values as S3 returns them for the body "hello world".
  EXPECT_EQ(checksum_base64(ChecksumAlgorithm::Crc32, "hello world"), "DUoRhQ==");
  EXPECT_EQ(checksum_base64(ChecksumAlgorithm::Crc32c, "hello world"), "yZRlqg==");
  EXPECT_EQ(checksum_base64(ChecksumAlgorithm::Sha256, "hello world"), "uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek=");
  EXPECT_EQ(checksum_base64(ChecksumAlgorithm::Crc64Nvme, "123456789"), "rosUhgp5mIg=");
  Checksum c(ChecksumAlgorithm::Crc32);
  c.update("hello ");
  c.update("world");
  EXPECT_EQ(c.finish_base64(), "DUoRhQ==");
  EXPECT_EQ(c.finish_base64(), "AAAAAA==");  // starts over

  EXPECT_EQ(parse_checksum_algorithm("crc64nvme"), ChecksumAlgorithm::Crc64Nvme);
  EXPECT_EQ(parse_checksum_algorithm("SHA256"), ChecksumAlgorithm::Sha256);
  EXPECT_EQ(parse_checksum_algorithm("SHA1"), std::nullopt);
  EXPECT_EQ(checksum_header_name(ChecksumAlgorithm::Crc32c), "x-amz-checksum-crc32c");
}

}  // namespace
}  // namespace qv::crypto

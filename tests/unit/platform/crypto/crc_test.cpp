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

// The three CRC64/NVME paths must agree for every length (the folding path starts at 256 bytes
// and has 128- and 16-byte loops plus a tail), every alignment and every split of a stream.
TEST(Crc, Crc64ImplementationsAgree) {
    const auto data = random_data(9000, 1);
    for (std::size_t len : {0, 1, 7, 8, 15, 16, 17, 127, 128, 255, 256, 257, 271, 383, 384, 1000, 4096, 8191}) {
        for (std::size_t off : {0, 1, 3, 8}) {
            const std::uint64_t want = detail::crc64nvme_portable(~0ull, data.data() + off, len);
            EXPECT_EQ(detail::crc64nvme_slice8(~0ull, data.data() + off, len), want) << len << "+" << off;
            EXPECT_EQ(detail::crc64nvme_accelerated(~0ull, data.data() + off, len), want) << len << "+" << off;
            EXPECT_EQ(detail::crc64nvme_accelerated(0x1234567890abcdefull, data.data() + off, len),
                      detail::crc64nvme_portable(0x1234567890abcdefull, data.data() + off, len));
        }
    }
    if (!detail::crc64nvme_has_clmul()) GTEST_SKIP() << "no carry-less multiply on this processor";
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

/*
 * Checks the checksums of a transfer from four sides: hashing bytes in memory, reading the values
 * a response carries, joining the CRCs of parts, and hashing files on disk. Checksums are compared
 * as base64 text, apart from the combine functions, which work on raw CRC integers, and MD5, which
 * is hex. The file tests run asynchronous functions to their end with block_on and compare the
 * outcome with a hash of the same bytes in memory or with known values.
 */
#include "core/transfer/checksum/checksum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/crypto/crc.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/unit/core/transfer/support/log_capture.hpp"
#include "tests/unit/core/transfer/support/temp_dir.hpp"

namespace qv::core::transfer {
namespace {

using A = ChecksumAlgorithm;

std::string hash(A a, std::string_view bytes) {
  ChecksumHasher h(a);
  // Fed in two pieces: the split must not matter.
  h.update(bytes.substr(0, bytes.size() / 2));
  // "abc" is fed as "a" and "bc", since 3 / 2 is 1.
  h.update(bytes.substr(bytes.size() / 2));
  // The hasher is moved in, so it is used up once the text has been made.
  return checksum_to_base64(std::move(h));
}

qv::crypto::ByteView view(std::string_view s) {
  return qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Checksums, KnownValues) {
  EXPECT_EQ(hash(A::Crc32, "abc"), "NSRBwg==");
  EXPECT_EQ(hash(A::Crc32c, "abc"), "Nks/tw==");
  EXPECT_EQ(hash(A::Crc64Nvme, "abc"), "BeXKuz/B+us=");
  EXPECT_EQ(hash(A::Crc32, ""), "AAAAAA==");
  EXPECT_EQ(hash(A::Crc32c, ""), "AAAAAA==");
  EXPECT_EQ(hash(A::Crc64Nvme, ""), "AAAAAAAAAAA=");
  EXPECT_EQ(hash(A::Sha256, ""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(hash(A::Sha256, "abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(checksum_display_name(A::Crc64Nvme), "CRC64NVME");
  EXPECT_EQ(checksum_display_name(A::Sha256), "SHA256");
}

TEST(Checksums, FullObjectReadingTable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> type;
    std::optional<std::string> expected;
  };
  // The type is trimmed and compared without regard to case, and a missing or blank one is taken
  // to mean a full-object value. A "-3" suffix marks a checksum over part checksums and is refused
  // even when the type says FULL_OBJECT.
  const std::vector<Case> cases = {
      {"NSRBwg==", std::nullopt, "NSRBwg=="},
      {"  NSRBwg==\t\n", "FULL_OBJECT", "NSRBwg=="},
      {"\xE2\x80\x83NSRBwg==\xC2\xA0", std::nullopt, "NSRBwg=="},  // Unicode white space
      {"NSRBwg==", " full_object ", "NSRBwg=="},
      {"NSRBwg==", "Full_Object", "NSRBwg=="},
      {"NSRBwg==", "   ", "NSRBwg=="},
      {"NSRBwg==", "", "NSRBwg=="},
      {"NSRBwg==", "COMPOSITE", std::nullopt},
      {"NSRBwg==", "FULLOBJECT", std::nullopt},
      {"NSRBwg==-3", std::nullopt, std::nullopt},
      {"NSRBwg==-3", "FULL_OBJECT", std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ResponseChecksums r;
    r.crc32 = c.value;
    r.checksum_type = c.type;
    EXPECT_EQ(full_object_checksum(r, A::Crc32), c.expected)
        << c.value.value_or("<none>") << " / " << c.type.value_or("<none>");
    // Just crc32 is filled, so asking for another algorithm must give nothing instead of borrowing
    // it.
    EXPECT_EQ(full_object_checksum(r, A::Crc32c), std::nullopt);
  }
}

// SHA-256 goes before CRC64NVME, and that before CRC32; a value that does not cover the full
// object is skipped and the search goes on.
TEST(Checksums, PickPrefersTheStrongest) {
  ResponseChecksums r;
  r.crc32 = "AAAAAA==";
  r.crc64nvme = "AAAAAAAAAAA=";
  EXPECT_EQ(pick_full_object_checksum(r), (FullObjectChecksum{"AAAAAAAAAAA=", A::Crc64Nvme}));
  r.sha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  EXPECT_EQ(pick_full_object_checksum(r)->algorithm, A::Sha256);
  r.sha256 = "x-2";  // composite: the next one wins
  EXPECT_EQ(pick_full_object_checksum(r)->algorithm, A::Crc64Nvme);

  ResponseChecksums composite;
  composite.crc32 = "AAAAAA==-2";
  composite.crc32c = "AAAAAA==-2";
  EXPECT_FALSE(pick_full_object_checksum(composite));
  // Now the value looks whole, yet the type of the response rules it out.
  composite.crc32 = "AAAAAA==";
  composite.checksum_type = "COMPOSITE";
  EXPECT_FALSE(pick_full_object_checksum(composite));
  EXPECT_FALSE(pick_full_object_checksum(ResponseChecksums{}));
}

TEST(Checksums, CombinedPartCrcsEqualTheWholeCrc) {
  std::mt19937_64 random(7);
  std::string data(300'000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // The splits 0 and data.size() leave one side empty.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{123'457}, data.size()}) {
    const std::string_view a = std::string_view(data).substr(0, split);
    const std::string_view b = std::string_view(data).substr(split);
    // The arguments are the CRC of the first part, that of the second and the length of the
    // second; swapping the parts would give another result.
    EXPECT_EQ(crc32_combine(qv::crypto::crc32(view(a)), qv::crypto::crc32(view(b)), b.size()),
              qv::crypto::crc32(view(data)))
        << split;
    EXPECT_EQ(crc32c_combine(qv::crypto::crc32c(view(a)), qv::crypto::crc32c(view(b)), b.size()),
              qv::crypto::crc32c(view(data)))
        << split;
    EXPECT_EQ(crc64nvme_combine(qv::crypto::crc64nvme(view(a)), qv::crypto::crc64nvme(view(b)), b.size()),
              qv::crypto::crc64nvme(view(data)))
        << split;
  }
  // Many parts folded one after another.
  std::uint32_t folded = 0;
  // The fold starts at 0, the CRC-32 of no bytes, and goes from left to right. 300,000 bytes make
  // 37 parts, the last with 5,088 bytes, so the part's own size is passed, not 8192.
  for (std::size_t at = 0; at < data.size(); at += 8192) {
    const std::string_view part = std::string_view(data).substr(at, 8192);
    folded = crc32_combine(folded, qv::crypto::crc32(view(part)), part.size());
  }
  EXPECT_EQ(folded, qv::crypto::crc32(view(data)));
  // A zero-length B leaves A unchanged; a huge length does not overflow anything.
  EXPECT_EQ(crc32_combine(0x12345678u, 0, 0), 0x12345678u);
  (void)crc64nvme_combine(1, 2, UINT64_MAX);
}

// Members are destroyed in reverse order of declaration, so the temporary folder goes before the
// runtime.
class FileChecksumTest : public ::testing::Test {
 protected:
  FileChecksumTest() { qv::testing::log_capture(); }
  qv::rt::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  qv::testing::TempDir temp_;
};

TEST_F(FileChecksumTest, FilesAreHashedWholeAcrossReadBoundaries) {
  // The extra 17 bytes make the length odd, so a reader whose buffer is a larger power of two ends
  // on a partly filled one.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(1);
  for (char& c : data) c = static_cast<char>(random());
  qv::testing::write_file(temp_ / "f", data);
  qv::testing::write_file(temp_ / "empty", "");
  for (A a : {A::Crc32, A::Crc32c, A::Crc64Nvme, A::Sha256}) {
    auto got = runtime_.block_on(verify_file_checksum(temp_ / "f", a));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, qv::crypto::checksum_base64(a, view(data)));
    auto empty = runtime_.block_on(verify_file_checksum(temp_ / "empty", a));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, hash(a, ""));
  }
  auto missing = runtime_.block_on(verify_file_checksum(temp_ / "missing", A::Crc32));
  ASSERT_FALSE(missing);
  // The whole error is compared: the key is the path as text, and a missing file gets the reason
  // Empty.
  EXPECT_EQ(missing.error(), CoreError(errors::PathRejected{.key = (temp_ / "missing").string(),
                                                            .reason = PathRejectReason::Empty,
                                                            .message = "That folder no longer exists."}));
}

TEST_F(FileChecksumTest, OnePassFeedsSeveralDigestsWithTheirKnownValues) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* sha256;
    const char* md5;
    // The long row lists no CRC-32, so its nullptr skips that check below.
    const char* crc32;
  } cases[] = {
      {"empty", "", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "d41d8cd98f00b204e9800998ecf8427e", "AAAAAA=="},
      {"abc", "abc", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "900150983cd24fb0d6963f7d28e17f72", "NSRBwg=="},
      // The published test vector of a million 'a's.
      {"a million a", std::string(1'000'000, 'a'),
       "zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA=", "7707d6ae4e027c70eea2a935c2296f21", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::write_file(temp_ / "f", c.bytes);
    // The results come in the order the algorithms were asked for, and the true asks for MD5 as
    // well.
    auto got = runtime_.block_on(hash_file(temp_ / "f", FileDigestSet{{A::Sha256, A::Crc32}, true}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, c.bytes.size());
    ASSERT_EQ(got->checksums.size(), 2u);
    EXPECT_EQ(got->checksums[0], (FullObjectChecksum{c.sha256, A::Sha256}));
    EXPECT_EQ(got->checksums[1].algorithm, A::Crc32);
    if (c.crc32) {
      EXPECT_EQ(got->checksums[1].value, c.crc32);
    }
    EXPECT_EQ(got->md5_hex, c.md5);
  }
  // The file still holds the last row's million bytes. An empty set computes no digest but still
  // reports the size; a new last row would change the number expected here.
  auto none = runtime_.block_on(hash_file(temp_ / "f", FileDigestSet{{}, false}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->checksums.empty());
  EXPECT_FALSE(none->md5_hex);
  EXPECT_EQ(none->size, 1'000'000u);
  EXPECT_FALSE(runtime_.block_on(hash_file(temp_ / "missing", FileDigestSet{{A::Sha256}, true})));
}

}  // namespace
}  // namespace qv::core::transfer

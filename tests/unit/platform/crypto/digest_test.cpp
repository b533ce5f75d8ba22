#include "platform/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/encoding.hpp"
#include "platform/crypto/random.hpp"

namespace qv::crypto {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex_encode(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, StreamingMatchesOneShotAndResets) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  Sha256 s;
  Md5 m;
  for (std::size_t off = 0; off < data.size(); off += 997) {
    const auto piece = std::string_view(data).substr(off, 997);
    s.update(piece);
    m.update(piece);
  }
  EXPECT_EQ(s.finish(), sha256(data));
  EXPECT_EQ(m.finish(), md5(data));
  // finish() starts the object over.
  s.update("abc");
  EXPECT_EQ(hex_encode(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacRfc4231) {
  const std::string key1(20, '\x0b');
  EXPECT_EQ(hex_encode(hmac_sha256(key1, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first (test case 6).
  const std::string key6(131, '\xaa');
  EXPECT_EQ(hex_encode(hmac_sha256(key6, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  HmacSha256 h("Jefe");
  h.update("what do ya ");
  h.update("want for nothing?");
  EXPECT_EQ(h.finish(), hmac_sha256("Jefe", "what do ya want for nothing?"));
  h.update("what do ya want for nothing?");  // same key again after finish
  EXPECT_EQ(h.finish(), hmac_sha256("Jefe", "what do ya want for nothing?"));
}

TEST(Random, BytesAndUuids) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    EXPECT_TRUE(is_uuid_v4(u)) << u;
  }
  EXPECT_NE(uuid_v4(), uuid_v4());
  EXPECT_FALSE(is_uuid_v4("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  EXPECT_FALSE(is_uuid_v4("123E4567-E89B-42D3-A456-426614174000"));  // upper case
  EXPECT_FALSE(is_uuid_v4("123e4567-e89b-42d3-c456-426614174000"));  // wrong variant
  EXPECT_TRUE(is_uuid_v4("123e4567-e89b-42d3-a456-426614174000"));
}

}  // namespace
}  // namespace qv::crypto

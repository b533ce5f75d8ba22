#include "platform/crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/digest.hpp"

namespace qv::crypto {
namespace {

std::string as_text(const std::optional<std::vector<std::uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<none>");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(plain), enc);
    EXPECT_EQ(as_text(base64_decode(enc)), plain);
    std::string url = enc;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(plain), url);
    EXPECT_EQ(as_text(base64url_decode(url)), plain);
  }
  const std::uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(ByteView(high, 3)), "+/+/");
  EXPECT_EQ(base64url_encode(ByteView(high, 3)), "-_-_");
}

TEST(Base64, StrictDecoding) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zm9v====", "-_-_", "Zg==Zg=="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh"}) EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
}

TEST(Base64, PkceChallengeRfc7636) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(base64url_encode(sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Hex, RoundTripAndRefusals) {
  const std::uint8_t b[] = {0x00, 0x9f, 0xff};
  EXPECT_EQ(hex_encode(ByteView(b, 3)), "009fff");
  EXPECT_EQ(hex_decode("009FfF"), (std::vector<std::uint8_t>{0x00, 0x9f, 0xff}));
  EXPECT_FALSE(hex_decode("0").has_value());
  EXPECT_FALSE(hex_decode("0g").has_value());
}

}  // namespace
}  // namespace qv::crypto

#include "core/redact/redact.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv::core {
namespace {

struct Case {
  std::string name;
  std::string in;
  std::string out;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Redact : public ::testing::TestWithParam<Case> {};

TEST_P(Redact, RewritesExactlyTheSecrets) { EXPECT_EQ(redact(GetParam().in), GetParam().out); }

const std::string kB40 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=_";  // 40, digit and upper

INSTANTIATE_TEST_SUITE_P(
    Cases, Redact,
    ::testing::Values(
        Case{"empty", "", ""}, Case{"nothing_to_do", "listing bucket photos page 3", "listing bucket photos page 3"},
        // key_ids
        Case{"key_id", "key AKIAIOSFODNN7EXAMPLE used", "key <redacted> used"},
        Case{"key_id_every_prefix",
             "ASIA12345678 AIDA12345678 AROA12345678 ANPA12345678 ANVA12345678 APKA12345678 "
             "ABIA12345678 ACCA12345678",
             "<redacted> <redacted> <redacted> <redacted> <redacted> <redacted> <redacted> "
             "<redacted>"},
        Case{"key_id_seven_chars", "AKIA1234567", "AKIA1234567"},
        Case{"key_id_lower_prefix", "akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE"},
        Case{"key_id_after_letter", "xAKIAIOSFODNN7EXAMPLE", "xAKIAIOSFODNN7EXAMPLE"},
        Case{"key_id_after_digit", "1AKIAIOSFODNN7EXAMPLE", "1AKIAIOSFODNN7EXAMPLE"},
        Case{"key_id_after_underscore", "_AKIAIOSFODNN7EXAMPLE", "_AKIAIOSFODNN7EXAMPLE"},
        Case{"key_id_before_lower", "AKIAIOSFODNN7EXAMPLEx", "AKIAIOSFODNN7EXAMPLEx"},
        Case{"key_id_before_underscore", "AKIAIOSFODNN7EXAMPLE_", "AKIAIOSFODNN7EXAMPLE_"},
        Case{"key_id_before_punctuation", "(AKIAIOSFODNN7EXAMPLE).", "(<redacted>)."},
        // sigv4_query
        Case{"presigned_url",
             "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
             "AKIAIOSFODNN7EXAMPLE%2F20260101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
             "20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="
             "0123abcd&x-amz-security-token=tok123 next",
             "https://b.s3.amazonaws.com/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
             "<redacted>&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
             "&X-Amz-Signature=<redacted>&x-amz-security-token=<redacted> next"},
        // labelled
        Case{"label_equals", "password=hunter22&next=1", "password=<redacted>&next=1"},
        Case{"label_any_case", "PassWord: abcdef", "PassWord: <redacted>"},
        Case{"label_json_member", R"({"aws_secret_access_key": "wJalrXUtnFEMI", "n": 1})",
             R"({"aws_secret_access_key": "<redacted>", "n": 1})"},
        Case{"label_short_value_stays", "secret=ab", "secret=ab"},
        Case{"label_escaped_json", R"({\"secretAccessKey\": \"short\", \"n\": 1})",
             R"({\"secretAccessKey\": \"<redacted>\", \"n\": 1})"},
        Case{"label_escaped_json_compact", R"({\"tokenCode\":\"123456\"})", R"({\"tokenCode\":\"<redacted>\"})"},
        Case{"label_escaped_json_short_value_stays", R"({\"secret\":\"ab\"})", R"({\"secret\":\"ab\"})"},
        Case{"label_value_keeps_inner_backslash", R"(password=ab\cd next)", R"(password=<redacted> next)"},
        Case{"label_in_longer_word", "passwords=hunter22 mysecret=hunter22", "passwords=hunter22 mysecret=hunter22"},
        Case{"label_space_only", "authorization hunter22", "authorization hunter22"},
        Case{"label_already_redacted", "password=<redacted>", "password=<redacted>"},
        Case{"label_value_stops", "token_code=123456;x client_secret=abc,d",
             "token_code=<redacted>;x client_secret=<redacted>,d"},
        Case{"sigv4_authorization_header",
             "authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20260101/us-east-1/"
             "s3/aws4_request, SignedHeaders=host;x-amz-date, Signature="
             "fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024",
             "authorization: <redacted> Credential=<redacted>/20260101/us-east-1/s3/aws4_request, "
             "SignedHeaders=host;x-amz-date, Signature=<redacted>"},
        Case{"sigv4_authorization_foreign_key",
             "Authorization: AWS4-HMAC-SHA256 Credential=minioadmin/20260101/us-east-1/s3/"
             "aws4_request, SignedHeaders=host, Signature=abcdef",
             "Authorization: <redacted> Credential=<redacted>, SignedHeaders=host, "
             "Signature=<redacted>"},
        Case{"bearer_header", "x-amz-sso_bearer_token: abc123", "x-amz-sso_bearer_token: <redacted>"},
        // opaque
        Case{"opaque_40", "token " + kB40 + " end", "token <redacted> end"},
        Case{"opaque_39_stays", "token " + kB40.substr(0, 39) + " end", "token " + kB40.substr(0, 39) + " end"},
        Case{"opaque_hex_digest_stays", "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
             "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"opaque_upper_without_digit_stays", std::string(40, 'A'), std::string(40, 'A')},
        Case{"opaque_split_by_percent_or_dot", kB40.substr(0, 20) + "%" + kB40.substr(20) + "." + kB40.substr(0, 20),
             kB40.substr(0, 20) + "%" + kB40.substr(20) + "." + kB40.substr(0, 20)},
        Case{"unicode_word_boundary",
             "\xC3\xA9"
             "AKIAIOSFODNN7EXAMPLE",
             "\xC3\xA9"
             "AKIAIOSFODNN7EXAMPLE"},
        Case{"unicode_space_ends_value", "password=abc\xE2\x80\x83rest", "password=<redacted>\xE2\x80\x83rest"},
        Case{"invalid_utf8_is_repaired", "password=abc \xFF", "password=<redacted> \xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

TEST(RedactAndTruncate, CountsCharactersAfterRedaction) {
  const std::string s160(160, 'a');
  EXPECT_EQ(redact_and_truncate(s160), s160);
  EXPECT_EQ(redact_and_truncate(s160 + "b"), s160 + "\xE2\x80\xA6");
  std::string e160;
  for (int i = 0; i < 160; ++i) e160 += "\xC3\xA9";
  EXPECT_EQ(redact_and_truncate(e160), e160);
  EXPECT_EQ(redact_and_truncate(e160 + "\xC3\xA9"), e160 + "\xE2\x80\xA6");
  // A 300-character secret becomes ten characters and is no longer cut.
  const std::string secret = "password=" + std::string(300, 'x');
  EXPECT_EQ(redact_and_truncate(secret), "password=<redacted>");
  EXPECT_EQ(redact_and_truncate(""), "");
}

TEST(Redact, IsSafeFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (redact("id AKIAIOSFODNN7EXAMPLE password=hunter22") != "id <redacted> password=<redacted>") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qv::core

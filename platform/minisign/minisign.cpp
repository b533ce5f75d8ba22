/*
 * Parses minisign public keys and signature files, and checks a signature over data with
 * libsodium. Both parsers decode base64, demand an exact length and cut the bytes into fixed
 * fields; any mismatch gives nullopt. verify then needs matching key ids and two valid signatures:
 * one over the data or its digest, and one over the first signature joined with the comment.
 */
#include "platform/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto/encoding.hpp"

namespace qv::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads, and keeps the outcome, so a
  // failure is not retried. A result of 1 means the library was already initialised and counts as
  // success.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Up to `count` lines, each without the carriage returns at its end (a file converted to
// CR LF line endings twice ends its lines in CR CR LF); the last line need not end with a line
// feed.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t count) {
  // The lines are views into the caller's text and must not outlive it. A final line feed adds no
  // empty line: "a\nb\n" gives two lines.
  std::vector<std::string_view> lines;
  while (lines.size() < count && !text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace

std::optional<PublicKey> parse_public_key_line(std::string_view line) {
  auto bytes = crypto::base64_decode(trim_ascii(line));
  // 42 is 2 bytes of algorithm, 8 of key id and 32 of key, copied below from offsets 0, 2 and 10.
  if (!bytes || bytes->size() != 42) return std::nullopt;
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin(), 2, key.algorithm.begin());
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::optional<Signature> parse_signature_file(std::string_view text) {
  // Lines after the fourth are ignored, and the content of the first is not examined.
  const auto lines = first_lines(text, 4);
  if (lines.size() < 4) return std::nullopt;
  auto sig = crypto::base64_decode(trim_ascii(lines[1]));
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return std::nullopt;
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) return std::nullopt;
  if (!lines[2].starts_with(kTrustedPrefix)) return std::nullopt;
  auto global = crypto::base64_decode(trim_ascii(lines[3]));
  if (!global || global->size() != 64) return std::nullopt;
  Signature out;
  std::copy_n(sig->begin(), 2, out.algorithm.begin());
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // Kept byte for byte, trailing spaces included, because verify feeds the comment into the second
  // signature check; trimming it would make that check fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

bool verify(const PublicKey& key, const Signature& signature, crypto::ByteView data) {
  if (!sodium_ready()) return false;
  if (key.key_id != signature.key_id) return false;
  int rc = 0;
  if (signature.prehashed()) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // The null key with length 0 selects the unkeyed hash. The signature then covers this 64-byte
    // digest instead of the data.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return false;
  // Order matters: the 64 signature bytes come first, then the comment without its prefix. A
  // 10-byte comment gives a 74-byte message, and a change to either part makes verify return
  // false.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                     key.key.data()) == 0;
}

}  // namespace qv::minisign

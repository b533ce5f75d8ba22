/*
 * Turns the texts of a key and a signature into minisign values and checks the signature over the
 * given bytes. Both texts pass through the same base64 step, which hands plain text to the
 * minisign parsers. Verification stops at the first step that fails, so the message tells which
 * input was refused, and the check over the data itself runs last. No state is kept between calls.
 */
#include "core/updater/verify/signature.hpp"

#include <fmt/format.h>

#include "platform/crypto/encoding.hpp"
#include "platform/json/utf8.hpp"

namespace qv::core::updater {
namespace {

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The last line that is not empty once trimmed; lines end at a line feed, a carriage return
// before it is dropped.
std::string_view last_non_empty_line(std::string_view text) {
  // Works backwards from the end, so a comment line above the key is never looked at. For
  // "note\nKEY\r\n" the first round sees an empty piece and the second returns "KEY".
  while (!text.empty()) {
    const std::size_t lf = text.rfind('\n');
    std::string_view line = lf == std::string_view::npos ? text : text.substr(lf + 1);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (is_ascii_space(line.front()) || line.front() == '\v')) line.remove_prefix(1);
    while (!line.empty() && (is_ascii_space(line.back()) || line.back() == '\v')) line.remove_suffix(1);
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view text, std::string_view label) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_ascii_space(c)) compact.push_back(c);
  // Base64 wrapped over several lines decodes as one run here; any other stray character is left
  // for the decoder to judge.
  auto bytes = crypto::base64_decode(compact);
  if (!bytes) return std::unexpected(fmt::format("The updater {} is not valid base64.", label));
  std::string decoded(bytes->begin(), bytes->end());
  // Valid base64 can still hold binary bytes, and the minisign parsers that follow work on text.
  if (!json::is_valid_utf8(decoded)) return std::unexpected(fmt::format("The updater {} is not valid text.", label));
  return decoded;
}

std::expected<minisign::Signature, std::string> decode_update_signature(std::string_view text) {
  auto decoded = decode_base64_text(text, "signature");
  if (!decoded) return std::unexpected(decoded.error());
  auto signature = minisign::parse_signature_file(*decoded);
  if (!signature) return std::unexpected(std::string("The signature is not a valid minisign signature."));
  return std::move(*signature);
}

std::expected<minisign::Signature, std::string> verify_update_signature(std::string_view key_text,
                                                                        crypto::ByteView data,
                                                                        std::string_view signature_text) {
  auto key_file = decode_base64_text(key_text, "public key");
  if (!key_file) return std::unexpected(key_file.error());
  const std::string_view key_line = last_non_empty_line(*key_file);
  if (key_line.empty()) return std::unexpected(std::string("The updater public key is empty."));
  auto key = minisign::parse_public_key_line(key_line);
  if (!key) return std::unexpected(std::string("The updater public key is not a valid minisign key."));
  auto signature = decode_update_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // Reached only when key and signature have both parsed, so a refusal here is about the match and
  // not the form.
  if (!minisign::verify(*key, *signature, data))
    return std::unexpected(std::string("The signature does not match the downloaded bytes."));
  return std::move(*signature);
}

}  // namespace qv::core::updater

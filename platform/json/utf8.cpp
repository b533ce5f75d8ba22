/*
 * Checks and repairs UTF-8. sequence_length judges a single character; valid_utf8_prefix repeats
 * it up to the first fault, and append_valid_utf8 alternates between copying such a prefix and
 * writing U+FFFD for the bad bytes after it.
 */
#include "platform/json/utf8.hpp"

#include <cstdint>

namespace qv::json {
namespace {

// Length of the valid sequence starting at text[i], or, when invalid, minus the length of the
// maximal valid prefix (at least 1) so the caller knows how many bytes one U+FFFD stands for.
long sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte gets a narrower range: the limits for E0 and F0 shut out overlong forms,
  // the one for ED surrogates, and the one for F4 anything above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character.
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return -static_cast<long>(k);
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    // For E2 82 41 the check fails at k = 2, so the result is -2: one replacement covers E2 82,
    // and 41 is read again on its own.
    if (b < l || b > h) return -static_cast<long>(k);
  }
  return static_cast<long>(need + 1);
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const long n = sequence_length(text, i);
    if (n < 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return i;
}

void append_valid_utf8(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t good = valid_utf8_prefix(text.substr(i));
    out.append(text.substr(i, good));
    i += good;
    if (i >= text.size()) break;
    // The valid prefix stopped short of the end, so n is negative and the cursor moves on by at
    // least one byte.
    const long n = sequence_length(text, i);
    out.append("\xEF\xBF\xBD");
    i += static_cast<std::size_t>(-n);
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Only a starting size, since a lone bad byte grows to three.
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) {
    // Skips continuation bytes (10xxxxxx), so C3 A9 counts once.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace qv::json

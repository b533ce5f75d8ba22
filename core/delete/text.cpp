#include "core/delete/text.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace qv::core::deletion {

namespace detail {
std::size_t decode_one(std::string_view text, char32_t& cp) noexcept {
  const std::size_t n = qv::unicode::decode_utf8(text, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}
}  // namespace detail

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The length in bytes of the last character of a non-empty text.
std::size_t last_length(std::string_view text) noexcept {
  // A UTF-8 sequence is at most 4 bytes; try the longest valid ending first.
  for (std::size_t n = std::min<std::size_t>(4, text.size()); n > 1; --n) {
    char32_t cp = 0;
    if (detail::decode_one(text.substr(text.size() - n), cp) == n && cp != 0xFFFD) return n;
  }
  return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = detail::decode_one(text, cp);
    if (!is_white_space(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = last_length(text);
    char32_t cp = 0;
    detail::decode_one(text.substr(text.size() - n), cp);
    if (!is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool has_outer_white_space(std::string_view text) noexcept { return trim_white_space(text).size() != text.size(); }

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for_each_scalar(text, [&](char32_t, std::string_view) { ++n; });
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) noexcept {
  std::size_t bytes = 0;
  std::size_t seen = 0;
  for_each_scalar(text, [&](char32_t, std::string_view b) {
    if (seen < n) {
      bytes += b.size();
      ++seen;
    }
  });
  return text.substr(0, bytes);
}

std::string full_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_scalar(text, [&](char32_t cp, std::string_view bytes) {
    if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      out += bytes;  // a stray byte stays as it was
      return;
    }
    if (cp == 0x0130) {
      // The one unconditional lower-case mapping to more than one character: i + U+0307.
      out += "i\xCC\x87";
      return;
    }
    qv::unicode::append_utf8(qv::unicode::simple_lower(cp), out);
  });
  return out;
}

}  // namespace qv::core::deletion

/*
 * Thin wrappers over ICU's macros, property functions and UnicodeString. The functions that take a
 * code point deal with values past U+10FFFF before casting to ICU's signed UChar32, while those on
 * whole strings convert UTF-8 to UTF-16, transform it and convert back. They keep no state between
 * calls, so they can be used in any order.
 */
#include "platform/unicode/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qv::unicode {

std::size_t decode_utf8(std::string_view text, char32_t& cp) noexcept {
  if (text.empty()) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // No UTF-8 sequence is longer than four bytes, so a window of U8_MAX_LENGTH is enough, and the
  // narrowing to int32_t cannot overflow however long the text is.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), U8_MAX_LENGTH));
  std::int32_t at = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, at, length, c);
  // U8_NEXT reports an ill-formed sequence as a negative value; returning before the assignment
  // leaves cp as the caller had it.
  if (c < 0) return 0;
  cp = static_cast<char32_t>(c);
  return static_cast<std::size_t>(at);
}

void append_utf8(char32_t cp, std::string& out) {
  // The substitution must come first, because U8_APPEND_UNSAFE checks neither the range nor
  // surrogates.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::array<std::uint8_t, U8_MAX_LENGTH> buffer{};
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buffer.data(), n, static_cast<UChar32>(cp));
  out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

char32_t simple_lower(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

bool is_letter_or_number(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string full_lower(std::string_view utf8) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string nfc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted here.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(utf8);
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  const icu::UnicodeString composed = normalizer->normalize(text, status);
  if (U_FAILURE(status)) return std::string(utf8);
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace qv::unicode

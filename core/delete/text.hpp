#pragma once
// The Unicode text rules of deletion: White_Space trimming, counting and cutting by scalar
// values, and full lower-casing. Texts are UTF-8; a byte that does not start a valid sequence
// counts as one character of its own and is kept unchanged. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::core::deletion {

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when the text begins or ends with a White_Space character.
bool has_outer_white_space(std::string_view text) noexcept;

// The number of characters (Unicode scalar values).
std::size_t scalar_count(std::string_view text) noexcept;

// The first `n` characters of `text` (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t n) noexcept;

// Full lower-casing (the unconditional mappings, İ becoming "i̇" included).
std::string full_lower(std::string_view text);

// Calls f(code point, bytes) for each character; a stray byte gives code point U+FFFD.
template <class F>
void for_each_scalar(std::string_view text, F f);

namespace detail {
// Decodes one character at `text`; answers its length in bytes (at least 1) and sets `cp`
// (U+FFFD for a byte that starts no valid sequence).
std::size_t decode_one(std::string_view text, char32_t& cp) noexcept;
}  // namespace detail

template <class F>
void for_each_scalar(std::string_view text, F f) {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t n = detail::decode_one(text, cp);
    f(cp, text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace qv::core::deletion

#pragma once
// The one home of Unicode character data: decoding and encoding UTF-8 one scalar at a time, the
// simple and the full lower-case mappings, general categories and normalisation form C. Built
// on ICU; callers never include it themselves. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::unicode {

// Decodes the scalar value at the start of `text` into `cp` and answers its length in bytes;
// 0 when `text` is empty or does not start with a well-formed sequence (a stray or truncated
// byte, an over-long form, a surrogate, a value past U+10FFFF), `cp` then unchanged.
std::size_t decode_utf8(std::string_view text, char32_t& cp) noexcept;

// Appends the UTF-8 form of a scalar value; anything else is appended as U+FFFD.
void append_utf8(char32_t cp, std::string& out);

// The simple (one-to-one) lower-case mapping of one code point: Σ always becomes σ, İ becomes i.
char32_t simple_lower(char32_t cp) noexcept;

// True for the general categories of letters (Lu, Ll, Lt, Lm, Lo) and numbers (Nd, Nl, No).
bool is_letter_or_number(char32_t cp) noexcept;

// Full lower-casing of valid UTF-8 by the root locale's rules: one character may become several
// (İ becomes i and U+0307), and a final sigma becomes ς by its context.
std::string full_lower(std::string_view utf8);

// Normalisation form C (canonical composition) of valid UTF-8; the text unchanged should the
// normaliser be unavailable.
std::string nfc(std::string_view utf8);

}  // namespace qv::unicode

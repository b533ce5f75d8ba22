#pragma once
// UTF-8 checks shared by the JSON reader and writer and by the log writer.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::json {

// The length in bytes of the longest valid UTF-8 prefix of `text` (text.size() when the whole
// text is valid). Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t valid_utf8_prefix(std::string_view text) noexcept;

inline bool is_valid_utf8(std::string_view text) noexcept { return valid_utf8_prefix(text) == text.size(); }

// `text` with every invalid sequence replaced by U+FFFD: each maximal prefix of a valid
// sequence, or each lone invalid byte, becomes one replacement character.
std::string to_valid_utf8(std::string_view text);

// Appends the lossy conversion of `text` to `out` (as to_valid_utf8).
void append_valid_utf8(std::string& out, std::string_view text);

// The number of code points in valid UTF-8 `text`.
std::size_t count_code_points(std::string_view text) noexcept;

}  // namespace qv::json

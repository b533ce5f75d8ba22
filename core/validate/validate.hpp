#pragma once
// Checks of request texts from the page and of region names, run before the texts are used.
// Each accepts (an empty expected) or gives one InvalidInput with a fixed sentence. Lengths
// are in bytes of UTF-8. Nothing is trimmed or changed. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/error/core_error.hpp"

namespace qv::core {

inline constexpr std::size_t kMaxBucketNameBytes = 255;
inline constexpr std::size_t kMaxTextFieldBytes = 1024;
inline constexpr std::size_t kMaxRegionNameBytes = 64;

using Validation = std::expected<void, CoreError>;

// Field "bucket": 1 to 255 bytes of ASCII letters, digits, '.', '-', '_'; no ".." and not
// dots only. No further naming rule of the service is applied.
Validation validate_bucket_name(std::string_view name);

// Field `field`: at most 1024 bytes; no NUL, line feed or carriage return.
Validation validate_text_field(std::string_view field, std::string_view value);

// Field `field`: as validate_text_field, then empty (the bucket root) or ending in "/".
Validation validate_folder_prefix(std::string_view field, std::string_view prefix);

// Field "region": 1 to 64 bytes of lower-case ASCII letters, digits and '-'.
Validation validate_region_name(std::string_view name);

}  // namespace qv::core

/*
 * Checks request texts byte by byte and turns the first broken rule into an error tied to a field
 * name. The folder check builds on the text check and moves its error to the caller's field.
 * Lengths are tested before contents, so an overlong text is refused without being scanned.
 */
#include "core/validate/validate.hpp"

#include <fmt/format.h>

namespace qv::core {
namespace {

std::unexpected<CoreError> refuse(std::string_view field, std::string_view message) {
  return std::unexpected(invalid_input(field, message));
}

// Compares ranges directly, so the answer does not depend on the locale and a negative char is
// simply no match.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Validation validate_bucket_name(std::string_view name) {
  if (name.empty()) return refuse("bucket", "A bucket name is required.");
  if (name.size() > kMaxBucketNameBytes) {
    return refuse("bucket", fmt::format("A bucket name must be at most {} characters.", kMaxBucketNameBytes));
  }
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') {
      return refuse("bucket", "A bucket name may only contain letters, digits, '.', '-' and '_'.");
    }
  }
  if (name.find("..") != std::string_view::npos) {
    return refuse("bucket", "That is not a valid bucket name.");
  }
  // After the ".." test, a single "." is the one dots-only name that can still get here.
  if (name.find_first_not_of('.') == std::string_view::npos) {
    return refuse("bucket", "That is not a valid bucket name.");
  }
  return {};
}

Validation validate_text_field(std::string_view field, std::string_view value) {
  if (value.size() > kMaxTextFieldBytes) {
    return refuse(field, fmt::format("Must be at most {} bytes when UTF-8 encoded.", kMaxTextFieldBytes));
  }
  // The explicit length 3 keeps the leading NUL in the set; read as a plain C string the literal
  // would be empty and match nothing.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return refuse(field, "Must not contain NUL, carriage return or line feed characters.");
  }
  return {};
}

Validation validate_folder_prefix(std::string_view field, std::string_view prefix) {
  // The inner name "prefix" is dropped: only the message is kept and reported under `field`.
  if (auto inner = validate_text_field("prefix", prefix); !inner) {
    return refuse(field, inner.error().message());
  }
  if (!prefix.empty() && prefix.back() != '/') {
    return refuse(field, "A folder must end with '/', or be empty for the bucket root.");
  }
  return {};
}

Validation validate_region_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRegionNameBytes) {
    return refuse("region", fmt::format("A region name must be 1 to {} characters.", kMaxRegionNameBytes));
  }
  for (char c : name) {
    // Upper case is refused, not folded: "EU-west-1" fails at its first letter.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return refuse("region", "A region name may only contain lowercase letters, digits and '-'.");
    }
  }
  return {};
}

}  // namespace qv::core

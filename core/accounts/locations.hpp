#pragma once
// Saved bucket locations: the rules one location must pass and how its id is kept or issued.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/records.hpp"
#include "core/accounts/requests.hpp"
#include "core/error/core_error.hpp"

namespace qv::core::accounts {

inline constexpr std::size_t kMaxLocations = 100;

// "locations[<i>].<member>"
std::string location_field_path(std::size_t i, std::string_view member);
bool looks_like_ipv4_address(std::string_view text) noexcept;
// A UUID in one of the four standard forms (plain 32 hex digits, hyphenated, braced, URN).
bool is_uuid_text(std::string_view text) noexcept;

struct BucketInput {
  std::string bucket;
  std::optional<std::string> path;
};
std::expected<BucketInput, CoreError> split_bucket_input(std::size_t i, std::string_view text);
std::expected<void, CoreError> check_s3_bucket_name(std::size_t i, std::string_view name);
std::expected<std::string, CoreError> normalize_location_prefix(std::size_t i, std::string_view text);

// The whole new list, checked in request order; the first refusal wins.
std::expected<std::vector<ManualLocation>, CoreError> build_location_list(
    const std::vector<ManualLocationInput>& inputs, bool has_custom_endpoint);

}  // namespace qv::core::accounts

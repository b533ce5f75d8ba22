#pragma once
// Checks of what the user types into the add-account and locations dialogs. Each check takes
// the member as the request gives it and returns the value to keep, or InvalidInput whose
// field is the member's JSON path and whose message is the sentence shown beside the input.
// All are pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/records.hpp"
#include "core/error/core_error.hpp"
#include "platform/aws/endpoint.hpp"
#include "platform/credstore/secret_string.hpp"

namespace qv::core::accounts {

template <class T>
using Checked = std::expected<T, CoreError>;

// A Unicode scalar value in U+0000..U+001F or U+007F..U+009F anywhere in the text.
bool has_control_character(std::string_view text) noexcept;
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;
// The text without every '/' at its end.
std::string_view trim_trailing_slashes(std::string_view text) noexcept;

Checked<std::string> validate_display_name(std::string_view name);
// Null stays null; a given region must pass parse_account_region.
Checked<std::optional<std::string>> parse_optional_region(const std::optional<std::string>& region);
// 1 to 32 bytes of 'a'-'z', '0'-'9', '-', neither first nor last '-'; field "region".
Checked<std::string> parse_account_region(std::string_view region);
bool is_account_region(std::string_view region) noexcept;

// The endpoint rules, checked by the one endpoint parser that the storage clients also use
// (so what passes here is exactly what requests are sent to). The kept URL is the text as
// typed with trailing '/' removed; field "endpoint.url".
Checked<std::optional<EndpointConfig>> parse_endpoint_input(const std::optional<EndpointConfig>& endpoint);
// The stored endpoint URL parsed for use: the same parser and rules as parse_endpoint_input.
Checked<aws::Endpoint> validate_endpoint_url(std::string_view url);

Checked<std::string> validate_profile_name(std::string_view name);
// The trimmed texts are checked; the results are fresh SecretStrings.
Checked<credstore::SecretString> validate_access_key_id(std::string_view trimmed);
// An access key ID for a custom (S3-compatible) endpoint: such services choose their own keys
// ("minioadmin"), so any 1 to 128 visible ASCII characters, without white space, are taken.
Checked<credstore::SecretString> validate_custom_endpoint_access_key_id(std::string_view trimmed);
Checked<credstore::SecretString> validate_secret_access_key(std::string_view trimmed);
// Empty after trimming means no token.
Checked<std::optional<credstore::SecretString>> validate_session_token(std::string_view trimmed);
Checked<void> validate_external_id(std::string_view id);
Checked<std::optional<std::string>> validate_mfa_serial(const std::optional<std::string>& serial);
Checked<std::string> validate_role_arn(std::string_view arn);
Checked<std::string> validate_role_session_name(std::string_view name);
Checked<std::uint32_t> validate_duration_seconds(std::uint32_t seconds);
Checked<std::string> validate_account_id(std::string_view id);
Checked<std::string> validate_role_name(std::string_view name);
// The normalised start URL: host in lower case, "/" when it has no path; field "startUrl".
Checked<std::string> validate_start_url(std::string_view url);

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();
// "acct-" and new_uuid_v4().
AccountContextId new_account_context_id();

}  // namespace qv::core::accounts

#pragma once
// The input records of the account commands, read from the JSON value the dispatcher hands
// over under the key "request". A record that cannot be read gives the reader's message (for
// example "missing field `displayName`"), which the dispatcher reports in place of running the
// command; messages describe the offending value the way the page's error texts expect
// ("invalid type: integer `7`, expected a string").
//
// Secret members (the access key texts, the external ID, the MFA code) are moved out of the
// JSON value into SecretStrings and their text in the value is overwritten with zeros.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/accounts/records.hpp"
#include "platform/credstore/secret_string.hpp"
#include "platform/json/value.hpp"

namespace qv::core::accounts {

using credstore::SecretString;

struct AccessKeySecret {
  SecretString accessKeyId;
  SecretString secretAccessKey;
  std::optional<SecretString> sessionToken;
};

struct ProfileAccountRequest {
  std::string displayName;
  std::string profileName;
  std::optional<std::string> region;
  std::optional<EndpointConfig> endpoint;
};
struct AccessKeyAccountRequest {
  std::string displayName;
  AccessKeySecret credentials;
  std::string region;
  std::optional<EndpointConfig> endpoint;
};
struct AssumeRoleAccountRequest {
  std::string displayName;
  std::string sourceAccountContextId;
  std::string roleArn;
  std::optional<SecretString> externalId;
  std::optional<std::string> roleSessionName;
  std::optional<std::uint32_t> durationSeconds;
  std::optional<std::string> mfaSerial;
  std::optional<std::string> region;
};
struct SsoAccountRequest {
  std::string displayName;
  std::string startUrl;
  std::string ssoRegion;
  std::string accountId;
  std::string roleName;
  std::optional<std::string> region;
};
struct EnvironmentAccountRequest {
  std::string displayName;
  std::optional<std::string> region;
};

// Alternatives in the order of the source kinds: Profile, AccessKey, AssumeRole, Sso,
// Environment.
using AddAccountRequest = std::variant<ProfileAccountRequest, AccessKeyAccountRequest, AssumeRoleAccountRequest,
                                       SsoAccountRequest, EnvironmentAccountRequest>;

struct AccountRef {
  AccountContextId accountContextId;
};

struct SubmitMfaRequest {
  AccountContextId accountContextId;
  SecretString tokenCode;
};

struct ManualLocationInput {
  std::optional<std::string> locationId;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> region;
};

struct SetLocationsRequest {
  AccountContextId accountContextId;
  std::vector<ManualLocationInput> locations;
};

// Each takes the request value (it may wipe secret texts inside it) and returns the record or
// the reader's message.
std::expected<AddAccountRequest, std::string> deserialize_add_account_request(json::Value& request);
std::expected<AccountRef, std::string> deserialize_account_ref(const json::Value& request);
std::expected<SubmitMfaRequest, std::string> deserialize_submit_mfa_request(json::Value& request);
std::expected<SetLocationsRequest, std::string> deserialize_set_locations_request(const json::Value& request);

// How a reader message names a value it met: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const json::Value& value);

}  // namespace qv::core::accounts

#pragma once
// The stored records of account contexts and the file accounts.json that holds them.
//
// The writer always produces one fixed layout (write_accounts_file); the reader
// (parse_accounts_file) accepts a wider set: white space anywhere, unknown members, and two
// lenient members (confirmedAccountId, lastConnectedAt) that are dropped with a warning
// instead of refusing the file. No record here ever holds a secret.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::core::accounts {

// "acct-" and a random version-4 UUID in lower-case hyphenated form; otherwise opaque and
// compared byte for byte.
using AccountContextId = std::string;

struct EndpointConfig {
  std::string url;  // as entered, trailing '/' removed
  bool forcePathStyle = false;
  friend bool operator==(const EndpointConfig&, const EndpointConfig&) = default;
};

struct ManualLocation {
  std::string locationId;
  std::string bucket;
  std::string prefix;  // empty, or ends with '/'
  std::optional<std::string> region;
  friend bool operator==(const ManualLocation&, const ManualLocation&) = default;
};

struct ProfileSource {
  std::string profileName;
  friend bool operator==(const ProfileSource&, const ProfileSource&) = default;
};
struct AccessKeySource {
  friend bool operator==(const AccessKeySource&, const AccessKeySource&) = default;
};
struct AssumeRoleSource {
  std::string sourceAccountContextId;
  std::string roleArn;
  std::string roleSessionName;
  std::uint32_t durationSeconds = 3600;
  bool hasExternalId = false;
  std::optional<std::string> mfaSerial;
  friend bool operator==(const AssumeRoleSource&, const AssumeRoleSource&) = default;
};
struct SsoSource {
  std::string startUrl;
  std::string ssoRegion;
  std::string accountId;
  std::string roleName;
  friend bool operator==(const SsoSource&, const SsoSource&) = default;
};
struct EnvironmentSource {
  friend bool operator==(const EnvironmentSource&, const EnvironmentSource&) = default;
};

// Alternatives in declaration order: Profile, AccessKey, AssumeRole, Sso, Environment.
using SourceDef = std::variant<ProfileSource, AccessKeySource, AssumeRoleSource, SsoSource, EnvironmentSource>;

// "Profile", "AccessKey", "AssumeRole", "Sso" or "Environment".
std::string_view source_kind_name(const SourceDef& source) noexcept;

struct AccountDef {
  AccountContextId id;
  std::string displayName;
  std::optional<std::string> region;
  std::optional<EndpointConfig> endpoint;
  std::vector<ManualLocation> locations;
  std::optional<std::string> confirmedAccountId;
  std::optional<std::int64_t> lastConnectedAt;
  SourceDef source;
  friend bool operator==(const AccountDef&, const AccountDef&) = default;
};

struct AccountsFile {
  std::uint32_t version = 1;
  std::vector<AccountDef> accounts;
  friend bool operator==(const AccountsFile&, const AccountsFile&) = default;
};

// The account ID rule: exactly 12 bytes, each an ASCII digit.
bool is_account_id(std::string_view text) noexcept;

// The text of accounts.json: two-space indented JSON, no byte-order mark, no final newline.
// Fails only for a text that is not valid UTF-8 (nothing is written then).
struct EncodeError {};
std::expected<std::string, EncodeError> write_accounts_file(const AccountsFile& file);

// Reads accounts.json. The error text names the problem with its line and column; it goes to
// the log only. Logs the lenient-member warnings (target quorvane_core::accounts::config).
std::expected<AccountsFile, std::string> parse_accounts_file(std::string_view bytes);

// One location in its compact JSON form (page results and summaries):
// {"locationId":..,"bucket":..,"prefix":..,"region":..|null}
void append_location_json(std::string& out, const ManualLocation& location);
std::string locations_to_json(const std::vector<ManualLocation>& locations);

}  // namespace qv::core::accounts

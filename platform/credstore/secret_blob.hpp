#pragma once
// The secret record of one credential-store entry and its JSON forms.
//
// Stored form: one compact JSON object, UTF-8, keys in the order of the members below, each
// present member a JSON string with standard escaping; absent members are left out (never
// null); a record with no members is "{}".
// Read form: a JSON object with optional surrounding white space; keys compared exactly; a key
// at most once; unknown keys ignored whatever their value; a missing key or null gives an
// absent member; any other value type, a repeated key, text after the object or bytes that are
// not valid UTF-8 make the record unreadable.

#include <expected>
#include <optional>
#include <string_view>

#include "platform/credstore/secret_string.hpp"

namespace qv::credstore {

struct SecretBlob {
  std::optional<SecretString> accessKeyId;
  std::optional<SecretString> secretAccessKey;
  std::optional<SecretString> sessionToken;
  std::optional<SecretString> externalId;
  std::optional<SecretString> ssoRefreshToken;
  std::optional<SecretString> ssoClientId;
  std::optional<SecretString> ssoClientSecret;

  friend bool operator==(const SecretBlob&, const SecretBlob&) = default;
};

// The stored form. The buffer is sized exactly before it is filled, so it never reallocates.
SecretString serialize_secret_blob(const SecretBlob& blob);

// The read form; unexpected when the bytes are not a readable record. The error carries no
// part of the input.
struct BlobParseError {};
std::expected<SecretBlob, BlobParseError> parse_secret_blob(std::string_view bytes);

}  // namespace qv::credstore

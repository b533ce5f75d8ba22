#pragma once
// Readers and request bodies of the JSON APIs of IAM Identity Center: the portal
// (GetRoleCredentials, ListAccounts, ListAccountRoles) and OIDC (RegisterClient,
// StartDeviceAuthorization, CreateToken). Pure. Members the service left out stay empty; the
// callers decide which are required. A body that is not a JSON object, or a member of the wrong
// type, is a failure naming the member.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::aws {

struct JsonFailure {
  std::string detail;
};
template <class T>
using JsonResult = std::expected<T, JsonFailure>;

// The code and message of a failed JSON answer. The code comes from the x-amzn-ErrorType header
// (text before ':'), else the body's "__type" (text after '#'), "code" or "error" member; the
// message from "message", "Message" or "error_description".
struct JsonErrorBody {
  std::string code;
  std::string message;
};
JsonErrorBody parse_json_error(std::string_view body, std::optional<std::string_view> error_type_header);

namespace sso {

struct RoleCredentials {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::int64_t> expiration_ms;  // milliseconds since the epoch
};
struct GetRoleCredentialsResult {
  std::optional<RoleCredentials> role_credentials;
};

struct AccountInfo {
  std::string account_id;
  std::optional<std::string> account_name;
  std::optional<std::string> email_address;
};
struct ListAccountsResult {
  std::vector<AccountInfo> accounts;
  std::optional<std::string> next_token;
};

struct RoleInfo {
  std::string role_name;
  std::optional<std::string> account_id;
};
struct ListAccountRolesResult {
  std::vector<RoleInfo> roles;
  std::optional<std::string> next_token;
};

JsonResult<GetRoleCredentialsResult> parse_get_role_credentials(std::string_view body);
JsonResult<ListAccountsResult> parse_list_accounts(std::string_view body);
JsonResult<ListAccountRolesResult> parse_list_account_roles(std::string_view body);

}  // namespace sso

namespace oidc {

struct RegisterClientRequest {
  std::string client_name;
  std::string client_type;  // "public"
  std::vector<std::string> scopes;
  std::vector<std::string> grant_types;    // sent when not empty
  std::vector<std::string> redirect_uris;  // sent when not empty
  std::optional<std::string> issuer_url;
};
struct RegisterClientResult {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::int64_t> client_id_issued_at;
  std::optional<std::int64_t> client_secret_expires_at;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> token_endpoint;
};

struct StartDeviceAuthorizationRequest {
  std::string client_id;
  std::string client_secret;
  std::string start_url;
};
struct StartDeviceAuthorizationResult {
  std::optional<std::string> device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> interval;
};

// grant_type "urn:ietf:params:oauth:grant-type:device_code" with device_code,
// "authorization_code" with code, redirect_uri and code_verifier, or "refresh_token" with
// refresh_token. Members left empty are not sent.
struct CreateTokenRequest {
  std::string client_id;
  std::string client_secret;
  std::string grant_type;
  std::optional<std::string> device_code;
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;
  std::vector<std::string> scopes;
};
struct CreateTokenResult {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

std::string register_client_body(const RegisterClientRequest& r);
std::string start_device_authorization_body(const StartDeviceAuthorizationRequest& r);
std::string create_token_body(const CreateTokenRequest& r);

JsonResult<RegisterClientResult> parse_register_client(std::string_view body);
JsonResult<StartDeviceAuthorizationResult> parse_start_device_authorization(std::string_view body);
JsonResult<CreateTokenResult> parse_create_token(std::string_view body);

}  // namespace oidc
}  // namespace qv::aws

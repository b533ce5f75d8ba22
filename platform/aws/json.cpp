/*
 * Converts between JSON bodies and plain structs, keeping no state between calls. The result
 * parsers share one path: parse_object accepts the body, a Members reader copies fields out and
 * remembers the first type mismatch, and done() picks either the filled result or that failure.
 * Since a mismatch does not stop the reading, a result has to leave through done(), or the error
 * is lost. The error-body reader stands apart: it reports no failure and returns whatever it could
 * find. The request builders go the other way and leave out optional members that are unset.
 */
#include "platform/aws/json.hpp"

#include <nlohmann/json.hpp>

namespace qv::aws {
namespace {

using nlohmann::json;

// Parses with exceptions switched off, so bad syntax or an empty body yields a discarded value
// instead of a throw. Valid JSON of another kind, such as [] or 3, is refused as well.
std::optional<json> parse_object(std::string_view body) {
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Typed access to members, with the first error kept for done(). It holds only a reference to the
// parsed document, which must outlive it and the pointers array() returns.
class Members {
 public:
  explicit Members(const json& j) : j_(j) {}
  bool failed() const { return failure_.has_value(); }
  JsonFailure take() { return std::move(*failure_); }

  // Absent and null both give nullopt without an error; a wrong type gives nullopt and records
  // one, e.g. "answer.nextToken is not a string". Only failed() tells the cases apart.
  std::optional<std::string> text(const json& o, const char* name, const char* where) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      fail(std::string(where) + "." + name + " is not a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::optional<std::int64_t> integer(const json& o, const char* name, const char* where) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
      // Too large for a signed 64-bit value: treated as absent rather than wrapped.
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    // A quoted number such as "3600" and a floating-point one such as 3600.0 both end up here.
    fail(std::string(where) + "." + name + " is not a whole number");
    return std::nullopt;
  }
  // Returns a pointer into the document, not a copy. nullptr covers absent, null and wrong type
  // alike, so callers skip their loop and leave it to done() to report the last case.
  const json* array(const json& o, const char* name, const char* where) {
    auto it = o.find(name);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      fail(std::string(where) + "." + name + " is not an array");
      return nullptr;
    }
    return &*it;
  }
  void fail(std::string d) {
    // Later errors are dropped, so the report names the first bad member in reading order.
    if (!failure_) failure_ = JsonFailure{std::move(d)};
  }
  const json& root() const { return j_; }

 private:
  const json& j_;
  std::optional<JsonFailure> failure_;
};

// Discards the partly filled result if any read failed. Call it last, because take() moves the
// failure out of m.
template <class T>
JsonResult<T> done(Members& m, T v) {
  if (m.failed()) return std::unexpected(m.take());
  return v;
}

JsonFailure not_object() { return JsonFailure{"the answer is not a JSON object"}; }

}  // namespace

// A body that is not a JSON object leaves the message empty, but a code taken from the header
// survives.
JsonErrorBody parse_json_error(std::string_view body, std::optional<std::string_view> error_type_header) {
  JsonErrorBody e;
  if (error_type_header && !error_type_header->empty()) {
    std::string_view h = *error_type_header;
    // "Expired:x" gives "Expired"; without a ':' find() returns npos and the whole header is
    // taken. A header starting with ':' leaves the code empty, so the body is still searched.
    e.code = std::string(h.substr(0, h.find(':')));
  }
  if (auto j = parse_object(body)) {
    auto str = [&](const char* n) -> std::optional<std::string> {
      auto it = j->find(n);
      if (it != j->end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    };
    if (e.code.empty()) {
      if (auto t = str("__type")) {
        // Keeps what follows the last '#', so "a.b#Expired" becomes "Expired".
        const auto hash = t->rfind('#');
        e.code = hash == std::string::npos ? *t : t->substr(hash + 1);
      } else if (auto c = str("code")) {
        e.code = *c;
      } else if (auto c2 = str("error")) {
        e.code = *c2;
      }
    }
    if (auto m = str("message"))
      e.message = *m;
    else if (auto m2 = str("Message"))
      e.message = *m2;
    else if (auto m3 = str("error_description"))
      e.message = *m3;
  }
  return e;
}

namespace sso {

JsonResult<GetRoleCredentialsResult> parse_get_role_credentials(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  GetRoleCredentialsResult r;
  // Missing or null roleCredentials counts as success with role_credentials unset, so the caller
  // has to check for it.
  auto it = j->find("roleCredentials");
  if (it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(JsonFailure{"roleCredentials is not an object"});
    RoleCredentials c;
    c.access_key_id = m.text(*it, "accessKeyId", "roleCredentials");
    c.secret_access_key = m.text(*it, "secretAccessKey", "roleCredentials");
    c.session_token = m.text(*it, "sessionToken", "roleCredentials");
    c.expiration_ms = m.integer(*it, "expiration", "roleCredentials");
    r.role_credentials = std::move(c);
  }
  return done(m, std::move(r));
}

JsonResult<ListAccountsResult> parse_list_accounts(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  ListAccountsResult r;
  r.next_token = m.text(*j, "nextToken", "answer");
  if (const json* list = m.array(*j, "accountList", "answer")) {
    for (const json& a : *list) {
      if (!a.is_object()) {
        m.fail("accountList holds a member that is not an object");
        // One recorded failure is enough, since done() will discard the accounts gathered so far.
        break;
      }
      AccountInfo info;
      // An entry without an id is kept with an empty account_id rather than rejected.
      info.account_id = m.text(a, "accountId", "accountList[]").value_or("");
      info.account_name = m.text(a, "accountName", "accountList[]");
      info.email_address = m.text(a, "emailAddress", "accountList[]");
      r.accounts.push_back(std::move(info));
    }
  }
  return done(m, std::move(r));
}

JsonResult<ListAccountRolesResult> parse_list_account_roles(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  ListAccountRolesResult r;
  r.next_token = m.text(*j, "nextToken", "answer");
  if (const json* list = m.array(*j, "roleList", "answer")) {
    for (const json& a : *list) {
      if (!a.is_object()) {
        m.fail("roleList holds a member that is not an object");
        break;
      }
      RoleInfo info;
      // Likewise, a role without a name stays in the list with an empty role_name.
      info.role_name = m.text(a, "roleName", "roleList[]").value_or("");
      info.account_id = m.text(a, "accountId", "roleList[]");
      r.roles.push_back(std::move(info));
    }
  }
  return done(m, std::move(r));
}

}  // namespace sso

namespace oidc {

std::string register_client_body(const RegisterClientRequest& r) {
  json j = json::object();
  j["clientName"] = r.client_name;
  j["clientType"] = r.client_type;
  if (!r.scopes.empty()) j["scopes"] = r.scopes;
  if (!r.grant_types.empty()) j["grantTypes"] = r.grant_types;
  if (!r.redirect_uris.empty()) j["redirectUris"] = r.redirect_uris;
  if (r.issuer_url) j["issuerUrl"] = *r.issuer_url;
  // dump() throws on a string that is not valid UTF-8, so the request fields must hold UTF-8.
  return j.dump();
}

std::string start_device_authorization_body(const StartDeviceAuthorizationRequest& r) {
  json j = json::object();
  j["clientId"] = r.client_id;
  j["clientSecret"] = r.client_secret;
  j["startUrl"] = r.start_url;
  return j.dump();
}

// Nothing here checks that the fields set match grant_type; the caller fills in those its grant
// needs.
std::string create_token_body(const CreateTokenRequest& r) {
  json j = json::object();
  j["clientId"] = r.client_id;
  j["clientSecret"] = r.client_secret;
  j["grantType"] = r.grant_type;
  if (r.device_code) j["deviceCode"] = *r.device_code;
  if (r.code) j["code"] = *r.code;
  if (r.redirect_uri) j["redirectUri"] = *r.redirect_uri;
  if (r.code_verifier) j["codeVerifier"] = *r.code_verifier;
  if (r.refresh_token) j["refreshToken"] = *r.refresh_token;
  // Sent as an array under "scope", whereas registration uses "scopes".
  if (!r.scopes.empty()) j["scope"] = r.scopes;
  return j.dump();
}

JsonResult<RegisterClientResult> parse_register_client(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  RegisterClientResult r;
  r.client_id = m.text(*j, "clientId", "answer");
  r.client_secret = m.text(*j, "clientSecret", "answer");
  r.client_id_issued_at = m.integer(*j, "clientIdIssuedAt", "answer");
  r.client_secret_expires_at = m.integer(*j, "clientSecretExpiresAt", "answer");
  r.authorization_endpoint = m.text(*j, "authorizationEndpoint", "answer");
  r.token_endpoint = m.text(*j, "tokenEndpoint", "answer");
  return done(m, std::move(r));
}

JsonResult<StartDeviceAuthorizationResult> parse_start_device_authorization(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  StartDeviceAuthorizationResult r;
  r.device_code = m.text(*j, "deviceCode", "answer");
  r.user_code = m.text(*j, "userCode", "answer");
  r.verification_uri = m.text(*j, "verificationUri", "answer");
  r.verification_uri_complete = m.text(*j, "verificationUriComplete", "answer");
  // Zero and negative numbers pass through unchanged, so code that waits by these values must
  // check their range.
  r.expires_in = m.integer(*j, "expiresIn", "answer");
  r.interval = m.integer(*j, "interval", "answer");
  return done(m, std::move(r));
}

JsonResult<CreateTokenResult> parse_create_token(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(not_object());
  Members m(*j);
  CreateTokenResult r;
  r.access_token = m.text(*j, "accessToken", "answer");
  r.token_type = m.text(*j, "tokenType", "answer");
  r.expires_in = m.integer(*j, "expiresIn", "answer");
  r.refresh_token = m.text(*j, "refreshToken", "answer");
  r.id_token = m.text(*j, "idToken", "answer");
  return done(m, std::move(r));
}

}  // namespace oidc
}  // namespace qv::aws

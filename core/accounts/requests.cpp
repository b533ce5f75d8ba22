/*
 * Turns parsed JSON request values into typed requests, or into an error text for the first
 * problem found. Each reader sorts the members by name, converts those it knows into optional
 * slots with QV_TAKE, then names the first empty required slot with QV_REQUIRE; unknown members
 * are skipped. Because of the sorting, the reported error does not depend on the order in which
 * the members were sent. Adding an account first settles the kind from "source" and hands the
 * other members to the reader for that kind. Secret texts are taken out of the value and wiped
 * there, so those functions change their input.
 */
#include "core/accounts/requests.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

namespace qv::core::accounts {
namespace {

using json::Member;
using json::Value;
template <class T>
using Read = std::expected<T, std::string>;

// Gives, for instance, "invalid type: null, expected a string". The result converts to any Read
// type, so callers of every kind can return it directly.
std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe_found(v) + ", expected " + std::string(expected));
}
std::unexpected<std::string> missing(std::string_view name) {
  return std::unexpected("missing field `" + std::string(name) + "`");
}

// The members of an object in ascending byte order of their names; a name given twice is
// refused (the dispatcher hands on each name once, so this only guards direct callers).
Read<std::vector<Member*>> sorted_members(Value& object) {
  // The pointers lead into `object`, so it must outlive them and its member list must not change
  // while they are in use.
  std::vector<Member*> out;
  for (auto& m : object.as_object()) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  // After sorting, equal names are neighbours, so one pass over adjacent pairs finds them. Unknown
  // names count as well, unlike in the reader of accounts.json.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i]->name == out[i - 1]->name) return std::unexpected("duplicate field `" + out[i]->name + "`");
  return out;
}

Read<std::string> text(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}
// Null is a valid answer here and gives an empty optional; only other types are errors.
Read<std::optional<std::string>> optional_text(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.as_string());
}
// Moves a secret text out of the value; the text left in the value is wiped.
Read<SecretString> secret_text(Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  // The value is ours to change (it was handed over mutable); only its string is touched.
  auto& s = const_cast<std::string&>(v.as_string());
  // The copy has to be made before the wipe, which destroys the text it is made from.
  SecretString out(s);
  credstore::wipe_string(s);
  return out;
}
Read<std::optional<SecretString>> optional_secret_text(Value& v) {
  if (v.is_null()) return std::optional<SecretString>{};
  auto s = secret_text(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<SecretString>(std::move(*s));
}
Read<bool> boolean(const Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}
// Separates three failures by wording. 4294967295 is accepted; 4294967296 and -1 are whole numbers
// of the wrong size and give "invalid value"; 1.5 gives "invalid type".
Read<std::optional<std::uint32_t>> optional_u32(const Value& v) {
  if (v.is_null()) return std::optional<std::uint32_t>{};
  const std::string_view what = "u32";
  if (!v.is_number()) return invalid_type(v, what);
  const auto& n = v.as_number();
  if (!n.is_integer()) return invalid_type(v, what);
  if (auto u = n.to_u64()) {
    if (*u <= std::numeric_limits<std::uint32_t>::max())
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u));
  }
  // Reached by integers that fit in 64 bits, signed or unsigned, but not in 32 unsigned bits. The
  // number is quoted as it was written in the request.
  if (n.to_u64() || n.to_i64())
    return std::unexpected("invalid value: integer `" + n.text + "`, expected " + std::string(what));
  return invalid_type(v, what);  // beyond 64 bits: read as a floating point number
}

// Values are converted in name order, so a bad forcePathStyle is reported before a bad url; when
// both are absent, url is named first.
Read<EndpointConfig> endpoint_config(Value& v) {
  if (!v.is_object()) return invalid_type(v, "struct EndpointConfig");
  auto members = sorted_members(v);
  if (!members) return std::unexpected(members.error());
  std::optional<std::string> url;
  std::optional<bool> fps;
  for (Member* m : *members) {
    if (m->name == "forcePathStyle") {
      auto b = boolean(m->value);
      if (!b) return std::unexpected(b.error());
      fps = *b;
    } else if (m->name == "url") {
      auto t = text(m->value);
      if (!t) return std::unexpected(t.error());
      url = std::move(*t);
    }
  }
  if (!url) return missing("url");
  if (!fps) return missing("forcePathStyle");
  return EndpointConfig{std::move(*url), *fps};
}
// Null means no endpoint. Whether the member was there at all is tracked by the slot of the
// caller.
Read<std::optional<EndpointConfig>> optional_endpoint(Value& v) {
  if (v.is_null()) return std::optional<EndpointConfig>{};
  auto e = endpoint_config(v);
  if (!e) return std::unexpected(e.error());
  return std::optional<EndpointConfig>(std::move(*e));
}

// The three parts go straight into SecretString slots and are wiped in the request as they are
// read. A null sessionToken ends up the same as an absent one.
Read<AccessKeySecret> access_key_secret(Value& v) {
  if (!v.is_object()) return invalid_type(v, "struct AccessKeySecret");
  auto members = sorted_members(v);
  if (!members) return std::unexpected(members.error());
  std::optional<SecretString> id, secret;
  std::optional<SecretString> token;
  for (Member* m : *members) {
    if (m->name == "accessKeyId") {
      auto t = secret_text(m->value);
      if (!t) return std::unexpected(t.error());
      id = std::move(*t);
    } else if (m->name == "secretAccessKey") {
      auto t = secret_text(m->value);
      if (!t) return std::unexpected(t.error());
      secret = std::move(*t);
    } else if (m->name == "sessionToken") {
      auto t = optional_secret_text(m->value);
      if (!t) return std::unexpected(t.error());
      token = std::move(*t);
    }
  }
  if (!id) return missing("accessKeyId");
  if (!secret) return missing("secretAccessKey");
  return AccessKeySecret{std::move(*id), std::move(*secret), std::move(token)};
}

// Reads one member into `slot` with `convert`, recording that it was present.
template <class T, class F>
Read<bool> take(Member& m, std::string_view name, std::optional<T>& slot, F convert) {
  // False means the member has another name and the next QV_TAKE should try it; true means it was
  // stored. A failed conversion is an error and leaves the slot as it was.
  if (m.name != name) return false;
  auto r = convert(m.value);
  if (!r) return std::unexpected(r.error());
  // When T is itself an optional, a null member still fills the outer slot, with an empty optional
  // inside. This is how the readers tell "sent as null" from "not sent".
  slot = std::move(*r);
  return true;
}

// One statement, so that `continue` moves on to the next member of the enclosing loop.
#define QV_TAKE(member, name, slot, conv)                          \
  if (auto qv_taken_ = take(member, name, slot, conv); !qv_taken_) \
    return std::unexpected(qv_taken_.error());                     \
  else if (*qv_taken_)                                             \
  continue

// Returns from the enclosing function, so it only fits where the result type can hold an error
// text.
#define QV_REQUIRE(slot, name) \
  if (!(slot)) return missing(name)

Read<AddAccountRequest> read_profile(std::vector<Member*>& ms) {
  std::optional<std::string> display, profile;
  // Outer empty: the member was not sent. Inner empty: it was sent as null.
  std::optional<std::optional<std::string>> region;
  std::optional<std::optional<EndpointConfig>> endpoint;
  for (Member* m : ms) {
    // The order of these lines does not matter, as a member matches at most one name; the sorted
    // list decides what is converted first.
    QV_TAKE(*m, "displayName", display, text);
    QV_TAKE(*m, "endpoint", endpoint, optional_endpoint);
    QV_TAKE(*m, "profileName", profile, text);
    QV_TAKE(*m, "region", region, optional_text);
  }
  QV_REQUIRE(display, "displayName");
  QV_REQUIRE(profile, "profileName");
  ProfileAccountRequest r;
  r.displayName = std::move(*display);
  r.profileName = std::move(*profile);
  // Without the member, the request keeps the value it was created with.
  if (region) r.region = std::move(*region);
  if (endpoint) r.endpoint = std::move(*endpoint);
  return r;
}

// Here the region is a required text, so null is refused, whereas the other kinds accept null or
// no region.
Read<AddAccountRequest> read_access_key(std::vector<Member*>& ms) {
  std::optional<std::string> display, region;
  std::optional<AccessKeySecret> credentials;
  std::optional<std::optional<EndpointConfig>> endpoint;
  for (Member* m : ms) {
    // "credentials" sorts before the other three names, so the secrets have left the request even
    // when a later member turns out to be wrong.
    QV_TAKE(*m, "credentials", credentials, access_key_secret);
    QV_TAKE(*m, "displayName", display, text);
    QV_TAKE(*m, "endpoint", endpoint, optional_endpoint);
    QV_TAKE(*m, "region", region, text);
  }
  QV_REQUIRE(display, "displayName");
  QV_REQUIRE(credentials, "credentials");
  QV_REQUIRE(region, "region");
  AccessKeyAccountRequest r;
  r.displayName = std::move(*display);
  r.credentials = std::move(*credentials);
  r.region = std::move(*region);
  if (endpoint) r.endpoint = std::move(*endpoint);
  return r;
}

// Only the name, the source account and the role ARN are required, and they are named in that
// order when absent. The rest may be missing or null.
Read<AddAccountRequest> read_assume_role(std::vector<Member*>& ms) {
  std::optional<std::string> display, source, arn;
  std::optional<std::optional<SecretString>> external;
  std::optional<std::optional<std::string>> session, mfa, region;
  std::optional<std::optional<std::uint32_t>> duration;
  for (Member* m : ms) {
    QV_TAKE(*m, "displayName", display, text);
    QV_TAKE(*m, "durationSeconds", duration, optional_u32);
    // The external ID is treated as a secret: it is read into a SecretString and wiped in the
    // request.
    QV_TAKE(*m, "externalId", external, optional_secret_text);
    QV_TAKE(*m, "mfaSerial", mfa, optional_text);
    QV_TAKE(*m, "region", region, optional_text);
    QV_TAKE(*m, "roleArn", arn, text);
    QV_TAKE(*m, "roleSessionName", session, optional_text);
    QV_TAKE(*m, "sourceAccountContextId", source, text);
  }
  QV_REQUIRE(display, "displayName");
  QV_REQUIRE(source, "sourceAccountContextId");
  QV_REQUIRE(arn, "roleArn");
  AssumeRoleAccountRequest r;
  r.displayName = std::move(*display);
  r.sourceAccountContextId = std::move(*source);
  r.roleArn = std::move(*arn);
  if (external) r.externalId = std::move(*external);
  if (session) r.roleSessionName = std::move(*session);
  // Copies the inner optional, so an explicit null arrives as empty and not as zero.
  if (duration) r.durationSeconds = *duration;
  if (mfa) r.mfaSerial = std::move(*mfa);
  if (region) r.region = std::move(*region);
  return r;
}

// Five texts are required and only the region may be left out or null. This kind has no endpoint:
// such a member is skipped like any unknown one.
Read<AddAccountRequest> read_sso(std::vector<Member*>& ms) {
  std::optional<std::string> display, url, sso_region, account, role;
  std::optional<std::optional<std::string>> region;
  for (Member* m : ms) {
    QV_TAKE(*m, "accountId", account, text);
    QV_TAKE(*m, "displayName", display, text);
    QV_TAKE(*m, "region", region, optional_text);
    QV_TAKE(*m, "roleName", role, text);
    QV_TAKE(*m, "ssoRegion", sso_region, text);
    QV_TAKE(*m, "startUrl", url, text);
  }
  QV_REQUIRE(display, "displayName");
  QV_REQUIRE(url, "startUrl");
  QV_REQUIRE(sso_region, "ssoRegion");
  QV_REQUIRE(account, "accountId");
  QV_REQUIRE(role, "roleName");
  SsoAccountRequest r;
  r.displayName = std::move(*display);
  r.startUrl = std::move(*url);
  r.ssoRegion = std::move(*sso_region);
  r.accountId = std::move(*account);
  r.roleName = std::move(*role);
  if (region) r.region = std::move(*region);
  return r;
}

// The display name is the only required member.
Read<AddAccountRequest> read_environment(std::vector<Member*>& ms) {
  std::optional<std::string> display;
  std::optional<std::optional<std::string>> region;
  for (Member* m : ms) {
    QV_TAKE(*m, "displayName", display, text);
    QV_TAKE(*m, "region", region, optional_text);
  }
  QV_REQUIRE(display, "displayName");
  EnvironmentAccountRequest r;
  r.displayName = std::move(*display);
  if (region) r.region = std::move(*region);
  return r;
}

// The position of a name is the case number in deserialize_add_account_request, so the two must
// change together.
constexpr std::array<std::string_view, 5> kKinds = {"Profile", "AccessKey", "AssumeRole", "Sso", "Environment"};

}  // namespace

std::string describe_found(const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number: {
      const auto& n = v.as_number();
      // An integer is quoted in its own digits if it fits a signed or unsigned 64-bit type. A
      // larger one, such as 18446744073709551616, is described as a floating point number instead.
      if (n.is_integer() && (n.to_u64() || n.to_i64())) return "integer `" + n.text + "`";
      const double d = n.to_double();
      std::string t = fmt::format("{}", d);
      // Makes a whole value recognisable as floating point: "100" becomes "100.0". Text that
      // already has a point or an exponent stays as it is, and the finite check keeps "inf" from
      // becoming "inf.0".
      if (std::isfinite(d) && t.find_first_of(".eE") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
    case json::Kind::String:
      return "string " + json::to_quoted(v.as_string());
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  // Reached only if kind() gives a value that none of the cases names.
  return "null";
}

// The whole list is searched for "source" before any other member is converted, so a missing or
// unknown kind is reported ahead of mistakes in the fields.
std::expected<AddAccountRequest, std::string> deserialize_add_account_request(Value& request) {
  if (!request.is_object()) return invalid_type(request, "internally tagged enum AddAccountRequest");
  auto members = sorted_members(request);
  if (!members) return std::unexpected(members.error());
  std::optional<std::size_t> kind;
  std::vector<Member*> fields;
  for (Member* m : *members) {
    if (m->name != "source") {
      // Keeps the sorted order, which the readers for the kinds rely on for their choice of error.
      fields.push_back(m);
      continue;
    }
    if (!m->value.is_string()) return invalid_type(m->value, "variant identifier");
    const auto& name = m->value.as_string();
    for (std::size_t i = 0; i < kKinds.size(); ++i)
      if (kKinds[i] == name) kind = i;
    // Still empty means that no name matched. The text starts "unknown variant `Foo`, expected one
    // of `Profile`, `AccessKey`" for a source of "Foo".
    if (!kind) {
      std::string msg = "unknown variant `" + name + "`, expected one of ";
      for (std::size_t i = 0; i < kKinds.size(); ++i) msg += (i ? ", `" : "`") + std::string(kKinds[i]) + "`";
      return std::unexpected(msg);
    }
  }
  if (!kind) return missing("source");
  switch (*kind) {
    case 0:
      return read_profile(fields);
    case 1:
      return read_access_key(fields);
    case 2:
      return read_assume_role(fields);
    case 3:
      return read_sso(fields);
    // Stands for index 4, Environment. A sixth kind would land here too unless it gets its own
    // case.
    default:
      return read_environment(fields);
  }
}

std::expected<AccountRef, std::string> deserialize_account_ref(const Value& request) {
  if (!request.is_object()) return invalid_type(request, "struct AccountRef");
  // sorted_members needs a value it may hand out for changing, so a copy is used and the caller's
  // request stays untouched. It must live until the loop is done, since the members point into it.
  Value copy = request;
  auto members = sorted_members(copy);
  if (!members) return std::unexpected(members.error());
  std::optional<std::string> id;
  for (Member* m : *members) QV_TAKE(*m, "accountContextId", id, text);
  QV_REQUIRE(id, "accountContextId");
  return AccountRef{std::move(*id)};
}

// Works on the caller's value and not on a copy, so that the wipe of the token code reaches the
// original text.
std::expected<SubmitMfaRequest, std::string> deserialize_submit_mfa_request(Value& request) {
  if (!request.is_object()) return invalid_type(request, "struct SubmitMfaRequest");
  auto members = sorted_members(request);
  if (!members) return std::unexpected(members.error());
  std::optional<std::string> id;
  std::optional<SecretString> code;
  for (Member* m : *members) {
    QV_TAKE(*m, "accountContextId", id, text);
    QV_TAKE(*m, "tokenCode", code, secret_text);
  }
  QV_REQUIRE(id, "accountContextId");
  QV_REQUIRE(code, "tokenCode");
  return SubmitMfaRequest{std::move(*id), std::move(*code)};
}

namespace {
// Only the bucket is required, although a stored location has an id and a prefix as well; an
// absent member leaves the field of the result as it was created.
Read<ManualLocationInput> location_input(Value& v) {
  if (!v.is_object()) return invalid_type(v, "struct ManualLocationInput");
  auto members = sorted_members(v);
  if (!members) return std::unexpected(members.error());
  std::optional<std::optional<std::string>> id, region;
  std::optional<std::string> bucket, prefix;
  for (Member* m : *members) {
    QV_TAKE(*m, "bucket", bucket, text);
    QV_TAKE(*m, "locationId", id, optional_text);
    QV_TAKE(*m, "prefix", prefix, text);
    QV_TAKE(*m, "region", region, optional_text);
  }
  QV_REQUIRE(bucket, "bucket");
  ManualLocationInput out;
  if (id) out.locationId = std::move(*id);
  out.bucket = std::move(*bucket);
  if (prefix) out.prefix = std::move(*prefix);
  if (region) out.region = std::move(*region);
  return out;
}
// Keeps the order of the array, and one bad element fails the whole list. Null is refused, while
// an empty array gives an empty list.
Read<std::vector<ManualLocationInput>> location_inputs(Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<ManualLocationInput> out;
  for (Value& item : v.as_array()) {
    auto loc = location_input(item);
    if (!loc) return std::unexpected(loc.error());
    out.push_back(std::move(*loc));
  }
  return out;
}
}  // namespace

std::expected<SetLocationsRequest, std::string> deserialize_set_locations_request(const Value& request) {
  if (!request.is_object()) return invalid_type(request, "struct SetLocationsRequest");
  Value copy = request;
  auto members = sorted_members(copy);
  if (!members) return std::unexpected(members.error());
  std::optional<std::string> id;
  std::optional<std::vector<ManualLocationInput>> locations;
  for (Member* m : *members) {
    QV_TAKE(*m, "accountContextId", id, text);
    QV_TAKE(*m, "locations", locations, location_inputs);
  }
  QV_REQUIRE(id, "accountContextId");
  // Asks only that the member was sent. An empty array passes, because the slot is filled even
  // though the list in it is empty.
  QV_REQUIRE(locations, "locations");
  return SetLocationsRequest{std::move(*id), std::move(*locations)};
}

}  // namespace qv::core::accounts

/*
 * Turns account records into the text of accounts.json and back. Writing first checks that the
 * texts in every account are valid UTF-8, then walks the records and feeds a PrettyWriter, so a
 * failed check yields no text at all. Reading parses the bytes into a tree and descends through it
 * account by account; the first error stops the walk and refuses the whole file, apart from two
 * lenient members that are only dropped. Both directions share the kKinds table for the names of
 * the credential sources. The last two functions write locations in a separate compact form.
 */
#include "core/accounts/records.hpp"

#include <array>
#include <utility>

#include "platform/json/reader.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace qv::core::accounts {
namespace {

constexpr std::string_view kConfigTarget = "quorvane_core::accounts::config";

// ---- writing ---------------------------------------------------------------------------
//
// A pretty printer for the one fixed layout: every non-empty container opens where its value
// begins, each entry on its own line two spaces deeper, the closing bracket on its own line at
// the opening line's depth; an empty array is "[]".
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // The opening goes through before_value() before the push, so the comma and indent are worked
  // out for the enclosing container and not for the new one.
  void begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back(false);
  }
  void end_object() { close('}'); }
  void begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back(false);
  }
  void end_array() { close(']'); }
  // Must be followed by exactly one value, because after_key_ stays set until the next value takes
  // it up.
  void key(std::string_view name) {
    before_entry();
    json::append_quoted(out_, name);
    out_ += ": ";
    after_key_ = true;
  }
  void string(std::string_view s) {
    before_value();
    json::append_quoted(out_, s);
  }
  void null() {
    before_value();
    out_ += "null";
  }
  void boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
  }
  void integer(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
  }
  // Keeps the member in the output even when it is empty, as null. Members that should vanish when
  // unset are guarded by an if in write_account instead.
  void optional_string(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (v)
      string(*v);
    else
      null();
  }

 private:
  void newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }
  // Starts an entry, which is a key in an object or an element in an array. With the root object
  // open, stack_ holds one flag: the first key gets a new line and two spaces, the second gets a
  // comma first. With nothing open, as for the root value, it writes nothing.
  void before_entry() {
    if (!stack_.empty()) {
      if (stack_.back()) out_ += ',';
      stack_.back() = true;
      newline_indent(stack_.size());
    }
  }
  // A value after a key stays on the key's line, since key() has already started the entry; the
  // flag is cleared so that the next key or element starts its own.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    before_entry();  // an array element
  }
  // Needs an open container, since it reads the top flag. The pop comes before the indent so that
  // the bracket lands at the parent's depth; a container without entries gets no line break, which
  // is how "[]" comes out.
  void close(char bracket) {
    const bool had_entries = stack_.back();
    stack_.pop_back();
    if (had_entries) newline_indent(stack_.size());
    out_ += bracket;
  }

  std::string& out_;
  // One flag for each open container, innermost last: true once it has an entry, so that the next
  // one needs a comma. Its size is also the indent depth for entries.
  std::vector<bool> stack_;
  bool after_key_ = false;
};

// Writes the source flat into the account object that the caller has open, not as an object of its
// own. AccessKey and Environment have no fields in the record, so for them the tag is all that is
// written.
void write_source(PrettyWriter& w, const SourceDef& source) {
  w.key("source");
  w.string(source_kind_name(source));
  if (const auto* p = std::get_if<ProfileSource>(&source)) {
    w.key("profileName");
    w.string(p->profileName);
  } else if (const auto* r = std::get_if<AssumeRoleSource>(&source)) {
    w.key("sourceAccountContextId");
    w.string(r->sourceAccountContextId);
    w.key("roleArn");
    w.string(r->roleArn);
    w.key("roleSessionName");
    w.string(r->roleSessionName);
    w.key("durationSeconds");
    w.integer(r->durationSeconds);
    w.key("hasExternalId");
    w.boolean(r->hasExternalId);
    w.optional_string("mfaSerial", r->mfaSerial);
  } else if (const auto* s = std::get_if<SsoSource>(&source)) {
    w.key("startUrl");
    w.string(s->startUrl);
    w.key("ssoRegion");
    w.string(s->ssoRegion);
    w.key("accountId");
    w.string(s->accountId);
    w.key("roleName");
    w.string(s->roleName);
  }
}

// The order of the calls is the order of the members in the file. An unset region or endpoint is
// written as null, while empty locations, an unset confirmedAccountId and an unset lastConnectedAt
// are left out; read_account takes either form back to the same record.
void write_account(PrettyWriter& w, const AccountDef& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("displayName");
  w.string(a.displayName);
  w.optional_string("region", a.region);
  w.key("endpoint");
  if (a.endpoint) {
    w.begin_object();
    w.key("url");
    w.string(a.endpoint->url);
    w.key("forcePathStyle");
    w.boolean(a.endpoint->forcePathStyle);
    w.end_object();
  } else {
    w.null();
  }
  if (!a.locations.empty()) {
    w.key("locations");
    w.begin_array();
    for (const auto& l : a.locations) {
      w.begin_object();
      w.key("locationId");
      w.string(l.locationId);
      w.key("bucket");
      w.string(l.bucket);
      w.key("prefix");
      w.string(l.prefix);
      w.optional_string("region", l.region);
      w.end_object();
    }
    w.end_array();
  }
  if (a.confirmedAccountId) {
    w.key("confirmedAccountId");
    w.string(*a.confirmedAccountId);
  }
  if (a.lastConnectedAt) {
    w.key("lastConnectedAt");
    w.integer(*a.lastConnectedAt);
  }
  write_source(w, a.source);
  w.end_object();
}

// Covers each text that write_account would put out. A new text field in any of the records has to
// be added here too, or it would reach the writer unchecked.
bool all_valid_utf8(const AccountDef& a) {
  auto ok = [](std::string_view s) { return json::is_valid_utf8(s); };
  auto ok_opt = [&](const std::optional<std::string>& s) { return !s || ok(*s); };
  if (!ok(a.id) || !ok(a.displayName) || !ok_opt(a.region) || !ok_opt(a.confirmedAccountId)) return false;
  if (a.endpoint && !ok(a.endpoint->url)) return false;
  for (const auto& l : a.locations)
    if (!ok(l.locationId) || !ok(l.bucket) || !ok(l.prefix) || !ok_opt(l.region)) return false;
  return std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        // Picks the texts of the held alternative at compile time. The final else serves the two
        // sources without fields; a new source with texts needs its own branch, as it would
        // otherwise count as valid without being looked at.
        if constexpr (std::is_same_v<T, ProfileSource>)
          return ok(s.profileName);
        else if constexpr (std::is_same_v<T, AssumeRoleSource>)
          return ok(s.sourceAccountContextId) && ok(s.roleArn) && ok(s.roleSessionName) && ok_opt(s.mfaSerial);
        else if constexpr (std::is_same_v<T, SsoSource>)
          return ok(s.startUrl) && ok(s.ssoRegion) && ok(s.accountId) && ok(s.roleName);
        else
          return true;
      },
      a.source);
}

// ---- reading ---------------------------------------------------------------------------

using json::Error;
using json::Value;

// Used only by parse_accounts_file: the readers below it pass on an Error with its position, and
// it becomes plain text at this last step.
std::unexpected<std::string> fail(const Error& e) { return std::unexpected(e.describe()); }

// Refuses a second occurrence of any of the listed names.
std::expected<void, Error> refuse_duplicates(const Value& object, std::initializer_list<std::string_view> names) {
  // Members are compared in document order. Names outside the list are skipped, so an unknown
  // member may occur twice without refusing the file.
  const auto& members = object.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool known = false;
    for (auto n : names) known = known || n == members[i].name;
    if (!known) continue;
    // Looks only at earlier members, so the position reported is that of the repeat. With "id" at
    // indexes 0 and 3, the match is found at i = 3, j = 0, and the error points at index 3.
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].name == members[i].name) {
        Error e{"duplicate field `" + members[i].name + "`", members[i].position.line, members[i].position.column};
        return std::unexpected(e);
      }
    }
  }
  return {};
}

std::expected<std::optional<std::string>, Error> optional_text(const json::ObjectReader& o, std::string_view name) {
  return o.optional_string(name);
}

// Called only for a value that is not null; read_account has already taken null to mean no
// endpoint. The fields are checked one after the other and the first error is returned.
std::expected<EndpointConfig, Error> read_endpoint(const Value& v) {
  auto o = json::ObjectReader::open(v, "struct EndpointConfig", true);
  if (!o) return std::unexpected(o.error());
  if (auto d = refuse_duplicates(v, {"url", "forcePathStyle"}); !d) return std::unexpected(d.error());
  EndpointConfig e;
  auto url = o->string("url");
  if (!url) return std::unexpected(url.error());
  auto fps = o->boolean("forcePathStyle");
  if (!fps) return std::unexpected(fps.error());
  e.url = std::move(*url);
  e.forcePathStyle = *fps;
  return e;
}

// Reads one element of "locations". The record is filled only after all four fields have been
// read, so an error never leaves half a location behind.
std::expected<ManualLocation, Error> read_location(const Value& v) {
  auto o = json::ObjectReader::open(v, "struct ManualLocation", true);
  if (!o) return std::unexpected(o.error());
  if (auto d = refuse_duplicates(v, {"locationId", "bucket", "prefix", "region"}); !d)
    return std::unexpected(d.error());
  ManualLocation l;
  auto id = o->string("locationId");
  if (!id) return std::unexpected(id.error());
  auto bucket = o->string("bucket");
  if (!bucket) return std::unexpected(bucket.error());
  auto prefix = o->string("prefix");
  if (!prefix) return std::unexpected(prefix.error());
  auto region = optional_text(*o, "region");
  if (!region) return std::unexpected(region.error());
  l.locationId = std::move(*id);
  l.bucket = std::move(*bucket);
  l.prefix = std::move(*prefix);
  l.region = std::move(*region);
  return l;
}

// The order must match the alternatives of SourceDef, because source_kind_name uses the variant's
// index as the index here: SsoSource is alternative 3 and gives "Sso". The unknown-variant message
// lists the names in the same order.
constexpr std::array<std::string_view, 5> kKinds = {"Profile", "AccessKey", "AssumeRole", "Sso", "Environment"};

// Takes the account object twice: as a reader for looking up fields, and as the raw value for the
// duplicate check. The source's fields sit beside "id" and "displayName", so there is no inner
// object to open.
std::expected<SourceDef, Error> read_source(const json::ObjectReader& o, const Value& account) {
  auto tag_value = o.required("source");
  if (!tag_value) return std::unexpected(tag_value.error());
  // The first star unwraps the expected, the second follows the pointer it holds to the value in
  // the parsed tree.
  const Value& tag = **tag_value;
  if (!tag.is_string()) return std::unexpected(json::type_error(tag, "variant identifier"));
  const std::string& kind = tag.as_string();
  if (kind == "Profile") {
    // Only the fields of the chosen kind are checked for repeats. A Profile account with two
    // "roleArn" members is still read, since that name is unknown to this kind.
    if (auto d = refuse_duplicates(account, {"profileName"}); !d) return std::unexpected(d.error());
    auto name = o.string("profileName");
    if (!name) return std::unexpected(name.error());
    return ProfileSource{std::move(*name)};
  }
  if (kind == "AccessKey") return AccessKeySource{};
  if (kind == "Environment") return EnvironmentSource{};
  if (kind == "AssumeRole") {
    if (auto d = refuse_duplicates(account, {"sourceAccountContextId", "roleArn", "roleSessionName", "durationSeconds",
                                             "hasExternalId", "mfaSerial"});
        !d)
      return std::unexpected(d.error());
    AssumeRoleSource r;
    auto src = o.string("sourceAccountContextId");
    if (!src) return std::unexpected(src.error());
    auto arn = o.string("roleArn");
    if (!arn) return std::unexpected(arn.error());
    auto session = o.string("roleSessionName");
    if (!session) return std::unexpected(session.error());
    auto duration = o.u32("durationSeconds");
    if (!duration) return std::unexpected(duration.error());
    auto has_ext = o.boolean("hasExternalId");
    if (!has_ext) return std::unexpected(has_ext.error());
    auto mfa = o.optional_string("mfaSerial");
    if (!mfa) return std::unexpected(mfa.error());
    r.sourceAccountContextId = std::move(*src);
    r.roleArn = std::move(*arn);
    r.roleSessionName = std::move(*session);
    // Replaces the record's starting value of 3600, which therefore never stands in for a duration
    // here.
    r.durationSeconds = *duration;
    // Only the fact that an external ID exists is kept in the file. remove_account relies on this
    // flag to know that the credential store holds something for the account.
    r.hasExternalId = *has_ext;
    r.mfaSerial = std::move(*mfa);
    return r;
  }
  if (kind == "Sso") {
    if (auto d = refuse_duplicates(account, {"startUrl", "ssoRegion", "accountId", "roleName"}); !d)
      return std::unexpected(d.error());
    SsoSource s;
    auto url = o.string("startUrl");
    if (!url) return std::unexpected(url.error());
    auto region = o.string("ssoRegion");
    if (!region) return std::unexpected(region.error());
    auto account_id = o.string("accountId");
    if (!account_id) return std::unexpected(account_id.error());
    auto role = o.string("roleName");
    if (!role) return std::unexpected(role.error());
    s.startUrl = std::move(*url);
    s.ssoRegion = std::move(*region);
    s.accountId = std::move(*account_id);
    s.roleName = std::move(*role);
    return s;
  }
  // For a tag of "Foo" the text begins "unknown variant `Foo`, expected one of `Profile`,
  // `AccessKey`", and the error is placed at the tag's own position.
  std::string message = "unknown variant " + std::string("`") + kind + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i) message += ", ";
    message += "`" + std::string(kKinds[i]) + "`";
  }
  return std::unexpected(json::error_at(tag, std::move(message)));
}

// Checks the fields in a fixed order with the source last, so a file with several mistakes reports
// a bad endpoint or location before a bad source. Everything is strict except confirmedAccountId
// and lastConnectedAt, whose bad values are logged and left unset.
std::expected<AccountDef, Error> read_account(const Value& v) {
  auto o = json::ObjectReader::open(v, "struct AccountDef", true);
  if (!o) return std::unexpected(o.error());
  if (auto d = refuse_duplicates(v, {"id", "displayName", "region", "endpoint", "locations", "confirmedAccountId",
                                     "lastConnectedAt", "source"});
      !d)
    return std::unexpected(d.error());
  AccountDef a;
  auto id = o->string("id");
  if (!id) return std::unexpected(id.error());
  auto name = o->string("displayName");
  if (!name) return std::unexpected(name.error());
  auto region = o->optional_string("region");
  if (!region) return std::unexpected(region.error());
  a.id = std::move(*id);
  a.displayName = std::move(*name);
  a.region = std::move(*region);
  // An absent member and a null one both leave the endpoint unset, which matches the null that
  // write_account puts out.
  if (const Value* e = o->find("endpoint"); e != nullptr && !e->is_null()) {
    auto endpoint = read_endpoint(*e);
    if (!endpoint) return std::unexpected(endpoint.error());
    a.endpoint = std::move(*endpoint);
  }
  // Absent means no locations, matching the writer, which omits an empty list. Unlike the
  // endpoint, null gets no exception here and is refused as a wrong type.
  if (const Value* l = o->find("locations"); l != nullptr) {
    if (!l->is_array()) return std::unexpected(json::type_error(*l, "a sequence"));
    for (const Value& item : l->as_array()) {
      auto loc = read_location(item);
      if (!loc) return std::unexpected(loc.error());
      a.locations.push_back(std::move(*loc));
    }
  }
  // A value that breaks the rule is dropped instead of failing the file, so one bad detail does
  // not cost the user the whole account list. The next write then leaves the member out.
  if (const Value* c = o->find("confirmedAccountId"); c != nullptr && !c->is_null()) {
    if (c->is_string() && is_account_id(c->as_string())) {
      a.confirmedAccountId = c->as_string();
    } else {
      QV_WARN(kConfigTarget, "a stored account's confirmed account ID is not valid; ignoring it");
    }
  }
  if (const Value* t = o->find("lastConnectedAt"); t != nullptr && !t->is_null()) {
    if (t->is_number()) {
      // The conversion is tried only for an integer, so 1.5 gives an empty result and falls into
      // the same warning as a negative number. Zero is accepted.
      const auto n = t->as_number().is_integer() ? t->as_number().to_i64() : std::nullopt;
      if (n && *n >= 0) {
        a.lastConnectedAt = *n;
      } else {
        QV_WARN(kConfigTarget, "a stored account's last-connected time is out of range; ignoring");
      }
    } else {
      QV_WARN(kConfigTarget, "a stored account's last-connected time is not a number; ignoring it");
    }
  }
  auto source = read_source(*o, v);
  if (!source) return std::unexpected(source.error());
  a.source = std::move(*source);
  return a;
}

}  // namespace

// Needs a variant that holds a value, because the index goes into the table without a check.
std::string_view source_kind_name(const SourceDef& source) noexcept { return kKinds[source.index()]; }

// Compares against the character range directly, so the locale plays no part. Eleven digits fail
// on the size, and twelve bytes with a hyphen among them fail in the loop.
bool is_account_id(std::string_view text) noexcept {
  if (text.size() != 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// All accounts are checked before the first byte is produced, so a bad text in the last account
// fails just as early as one in the first. With no accounts the list is written as "accounts": []
// on one line.
std::expected<std::string, EncodeError> write_accounts_file(const AccountsFile& file) {
  for (const auto& a : file.accounts)
    if (!all_valid_utf8(a)) return std::unexpected(EncodeError{});
  std::string out;
  PrettyWriter w(out);
  w.begin_object();
  w.key("version");
  w.integer(file.version);
  w.key("accounts");
  w.begin_array();
  for (const auto& a : file.accounts) write_account(w, a);
  w.end_array();
  w.end_object();
  return out;
}

// Works from the outside in: syntax, the root object, repeated root members, then the version and
// the accounts. Each step relies on the one before it having passed.
std::expected<AccountsFile, std::string> parse_accounts_file(std::string_view bytes) {
  json::ParseOptions options;
  options.depth_limit = 128;  // 127 levels, the root counting as the first
  options.allow_bom = false;
  auto doc = json::parse(bytes, options);
  if (!doc) return fail(doc.error());
  auto root = json::ObjectReader::open(*doc, "struct AccountsFile", true);
  if (!root) return fail(root.error());
  if (auto d = refuse_duplicates(*doc, {"version", "accounts"}); !d) return fail(d.error());
  auto version = root->u32("version");
  if (!version) return fail(version.error());
  auto list = root->required("accounts");
  if (!list) return fail(list.error());
  if (!(*list)->is_array()) return fail(json::type_error(**list, "a sequence"));
  AccountsFile file;
  // The number is handed on as read; no version is turned away at this point.
  file.version = *version;
  // Accounts keep their file order, and a single unreadable account refuses the file, so the
  // caller never receives a shortened list.
  for (const Value& item : (*list)->as_array()) {
    auto account = read_account(item);
    if (!account) return fail(account.error());
    file.accounts.push_back(std::move(*account));
  }
  return file;
}

// Appends to whatever `out` already holds, which lets locations_to_json build a list in one
// string. The region is always present, as null when unset, so a consumer sees the same four
// members each time.
void append_location_json(std::string& out, const ManualLocation& l) {
  json::Writer w(out);
  w.begin_object();
  w.member("locationId", l.locationId);
  w.member("bucket", l.bucket);
  w.member("prefix", l.prefix);
  if (l.region)
    w.member("region", *l.region);
  else
    w.member_null("region");
  w.end_object();
}

// The comma goes before every element but the first, so no trailing comma can arise: two locations
// give [{..},{..}] and none give [].
std::string locations_to_json(const std::vector<ManualLocation>& locations) {
  std::string out = "[";
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (i) out += ',';
    append_location_json(out, locations[i]);
  }
  out += ']';
  return out;
}

}  // namespace qv::core::accounts

/*
 * Turns the page's JSON into typed request records before a delete or version-listing command sees
 * it. Each parser first pulls its fields out by name with record_fields, then converts them one at
 * a time in declaration order, and the first failure is answered as a plain message. The plan
 * request goes deepest: its selection picks a mode, and the mode decides whether keys and prefixes
 * or version references are read. Only shape and type are settled here, so empty strings and empty
 * lists pass through.
 */
#include "core/delete/requests.hpp"

#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace qv::core::deletion {

namespace {

// The error side is the bare message text, so a nested failure can be handed up unchanged by every
// caller.
template <class T>
using Read = std::expected<T, std::string>;

using json::record_fields;
using json::string_of;
using json::strings_of;

// The field pointers come back in the order of the names given, so index 0 is the key and index 1
// the version id. Both must be strings.
Read<ObjectVersionRef> version_ref_of(const json::Value& v) {
  auto fields = record_fields(v, "ObjectVersionRef", {"key", "versionId"});
  if (!fields) return std::unexpected(fields.error());
  ObjectVersionRef ref;
  auto key = string_of(*(*fields)[0]);
  if (!key) return std::unexpected(key.error());
  auto version = string_of(*(*fields)[1]);
  if (!version) return std::unexpected(version.error());
  ref.key = std::move(*key);
  ref.version_id = std::move(*version);
  return ref;
}

// Keys are converted before prefixes, so when both are malformed the message is about the keys.
Read<DeleteSelection> current_of(const json::Value& keys_value, const json::Value& prefixes_value) {
  auto keys = strings_of(keys_value);
  if (!keys) return std::unexpected(keys.error());
  auto prefixes = strings_of(prefixes_value);
  if (!prefixes) return std::unexpected(prefixes.error());
  return DeleteSelection{CurrentSelection{std::move(*keys), std::move(*prefixes)}};
}

// The array check must come before as_array. One bad element refuses the whole list, so a partly
// read selection never reaches planning; an empty array gives a selection with no versions.
Read<DeleteSelection> versions_of(const json::Value& versions_value) {
  if (!versions_value.is_array()) return std::unexpected(json::type_error(versions_value, "a sequence").message);
  VersionsSelection s;
  s.versions.reserve(versions_value.as_array().size());
  for (const auto& item : versions_value.as_array()) {
    auto ref = version_ref_of(item);
    if (!ref) return std::unexpected(ref.error());
    s.versions.push_back(std::move(*ref));
  }
  return DeleteSelection{std::move(s)};
}

// The comparison is exact, so "current" is refused with the name quoted back in the message.
Read<DeleteMode> mode_of(const json::Value& v) {
  auto name = string_of(v);
  if (!name) return std::unexpected(name.error());
  if (*name == "Current") return DeleteMode::Current;
  if (*name == "Versions") return DeleteMode::Versions;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Current` or `Versions`", *name));
}

Read<DeleteSelection> selection_of(const json::Value& v) {
  if (v.is_array()) {
    const auto& items = v.as_array();
    // Without this check items[0] below would read past the end of an empty array.
    if (items.empty()) return std::unexpected(std::string("invalid length 0, expected enum DeleteSelection"));
    auto mode = mode_of(items[0]);
    if (!mode) return std::unexpected(mode.error());
    // The count includes the mode itself: ["Current", keys, prefixes] has 3 elements and
    // ["Versions", versions] has 2. A "Versions" array with 3 elements is refused rather than its
    // last one being dropped.
    const std::size_t want = *mode == DeleteMode::Current ? 3 : 2;
    if (items.size() != want)
      return std::unexpected(fmt::format("invalid length {}, expected {} values for variant {}", items.size(), want,
                                         delete_mode_name(*mode)));
    if (*mode == DeleteMode::Current) return current_of(items[1], items[2]);
    return versions_of(items[1]);
  }
  auto object = json::ObjectReader::open(v, "internally tagged enum DeleteSelection");
  if (!object) return std::unexpected(object.error().message);
  // The mode is read first because it decides which other members are required.
  const json::Value* tag = object->find("mode");
  if (tag == nullptr) return std::unexpected(std::string("missing field `mode`"));
  auto mode = mode_of(*tag);
  if (!mode) return std::unexpected(mode.error());
  if (*mode == DeleteMode::Current) {
    // The same object is read a second time, now for the fields of the chosen variant.
    auto fields = record_fields(v, "Current", {"keys", "prefixes"});
    if (!fields) return std::unexpected(fields.error());
    return current_of(*(*fields)[0], *(*fields)[1]);
  }
  auto fields = record_fields(v, "Versions", {"versions"});
  if (!fields) return std::unexpected(fields.error());
  return versions_of(*(*fields)[0]);
}

}  // namespace

// Account and bucket are converted before the selection, so their errors win over any fault inside
// it.
std::expected<DeletePlanRequest, std::string> parse_delete_plan_request(const json::Value& request) {
  auto fields = record_fields(request, "DeletePlanRequest", {"accountContextId", "bucket", "selection"});
  if (!fields) return std::unexpected(fields.error());
  auto account = string_of(*(*fields)[0]);
  if (!account) return std::unexpected(account.error());
  auto bucket = string_of(*(*fields)[1]);
  if (!bucket) return std::unexpected(bucket.error());
  auto selection = selection_of(*(*fields)[2]);
  if (!selection) return std::unexpected(selection.error());
  return DeletePlanRequest{std::move(*account), std::move(*bucket), std::move(*selection)};
}

std::expected<DeleteExecuteRequest, std::string> parse_delete_execute_request(const json::Value& request) {
  auto fields = record_fields(request, "DeleteExecuteRequest", {"deletePlanId", "confirmation"}, 1);
  if (!fields) return std::unexpected(fields.error());
  DeleteExecuteRequest r;
  auto id = string_of(*(*fields)[0]);
  if (!id) return std::unexpected(id.error());
  r.delete_plan_id = std::move(*id);
  // The pointer is null when the member was left out, so it must be tested before is_null. Missing
  // and null both leave the confirmation unset, while an empty string counts as typed text and is
  // later compared with the phrase.
  if (const json::Value* typed = (*fields)[1]; typed != nullptr && !typed->is_null()) {
    auto text = string_of(*typed);
    if (!text) return std::unexpected(text.error());
    r.confirmation = std::move(*text);
  }
  return r;
}

std::expected<std::string, std::string> parse_cancel_delete_request(const json::Value& request) {
  auto fields = record_fields(request, "CancelDeleteRequest", {"deleteId"});
  if (!fields) return std::unexpected(fields.error());
  return string_of(*(*fields)[0]);
}

std::expected<ListVersionsRequest, std::string> parse_list_versions_request(const json::Value& request) {
  auto fields = record_fields(request, "ListVersionsRequest", {"accountContextId", "bucket", "key"});
  if (!fields) return std::unexpected(fields.error());
  ListVersionsRequest r;
  // Each index is tied to its output member, so these pairs must stay in step with the names
  // passed to record_fields above; swapping two would compile and silently mix up the strings.
  for (auto [i, out] : {std::pair{0, &r.account_context_id}, std::pair{1, &r.bucket}, std::pair{2, &r.key}}) {
    auto s = string_of(*(*fields)[static_cast<std::size_t>(i)]);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  return r;
}

}  // namespace qv::core::deletion

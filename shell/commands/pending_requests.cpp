/*
 * Checks a command's JSON request against constant field tables and returns either nothing or a
 * refusal text. The command name selects a record, check_object walks the record's fields in
 * order, and check_value tests one member, going back to check_object for nested objects.
 * Converted values are dropped, as only the verdict leaves this code. Checking stops at the first
 * failure, so the order of the fields in a table decides which error the page sees.
 */
#include "shell/commands/pending_requests.hpp"

#include <array>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "platform/json/reader.hpp"

namespace qv::shell {
namespace {

// Strings and Objects stand for arrays whose elements are each checked. Enum is a JSON string that
// must equal one of the field's listed values.
enum class Type { String, Bool, U32, U64, Strings, Object, Objects, Enum };

struct Field;

// One member of a record. `optional`: absent or null passes.
struct Field {
  // The name and the spans own nothing, so they must refer to constants that live as long as the
  // tables, as kDirection does.
  std::string_view name;
  Type type;
  bool optional = false;
  std::span<const std::string_view> values = {};  // Enum: the accepted names
  std::span<const Field> fields = {};             // Object, Objects: the members of each object
};

constexpr std::array<std::string_view, 3> kDirection{"Upload", "Download", "TwoWay"};
constexpr std::array<Field, 7> kCreateSyncJob{{{"accountContextId", Type::String},
                                               {"bucket", Type::String},
                                               {"prefix", Type::String},
                                               {"folder", Type::String},
                                               {"direction", Type::Enum, false, kDirection},
                                               {"intervalSecs", Type::U32},
                                               {"enabled", Type::Bool}}};
// Only jobId is required: {"jobId": "a"} passes, and so does {"jobId": "a", "bucket": null}.
constexpr std::array<Field, 7> kUpdateSyncJob{{{"jobId", Type::String},
                                               {"bucket", Type::String, true},
                                               {"prefix", Type::String, true},
                                               {"folder", Type::String, true},
                                               {"direction", Type::Enum, true, kDirection},
                                               {"intervalSecs", Type::U32, true},
                                               {"enabled", Type::Bool, true}}};
constexpr std::array<Field, 1> kSyncJobRef{{{"jobId", Type::String}}};
// beforeSeq may be left out or null, but limit has no default and must be given.
constexpr std::array<Field, 3> kSyncLog{
    {{"jobId", Type::String}, {"beforeSeq", Type::U64, true}, {"limit", Type::U32}}};
constexpr std::array<Field, 1> kInstallUpdate{{{"version", Type::String}}};

// Joins a command name to a field list. Commands can share a list, as the remove and run-now
// commands do.
struct Record {
  std::string_view command;
  std::string_view what;  // the record's name in refusals
  std::span<const Field> fields;
};

// The count is written by hand and has to match the entries: a larger one would append empty
// records, a smaller one would not compile.
constexpr std::array<Record, 6> kRecords{{
    {"sync_jobs_create", "struct CreateSyncJobRequest", kCreateSyncJob},
    {"sync_jobs_update", "struct UpdateSyncJobRequest", kUpdateSyncJob},
    {"sync_jobs_remove", "struct SyncJobRef", kSyncJobRef},
    {"sync_jobs_run_now", "struct SyncJobRef", kSyncJobRef},
    {"sync_log_get", "struct GetSyncLogRequest", kSyncLog},
    {"updates_install", "struct InstallUpdateRequest", kInstallUpdate},
}};

std::expected<void, std::string> refuse(const json::Error& e) { return std::unexpected(e.describe()); }

// Nothing when a conversion succeeded, its refusal otherwise.
template <class T>
std::expected<void, std::string> accepted(const std::expected<T, json::Error>& converted) {
  if (!converted) return refuse(converted.error());
  return {};
}

// Declared ahead because check_value and check_object call each other.
std::expected<void, std::string> check_object(const json::Value& value, std::string_view what,
                                              std::span<const Field> fields);

std::expected<void, std::string> check_value(const json::Value& v, const Field& f) {
  switch (f.type) {
    case Type::String:
      return accepted(json::get_string(v));
    case Type::Bool:
      return accepted(json::get_bool(v));
    case Type::U32:
      return accepted(json::get_u32(v));
    case Type::U64:
      return accepted(json::get_u64(v));
    case Type::Strings:
      // An empty array passes; otherwise the first element that is not a string ends the check
      // with its own error.
      if (!v.is_array()) return refuse(json::type_error(v, "a sequence"));
      for (const json::Value& item : v.as_array())
        if (auto r = accepted(json::get_string(item)); !r) return r;
      return {};
    case Type::Object:
      // The formatted name is a temporary that lives until check_object returns, long enough for
      // the string_view parameter.
      return check_object(v, fmt::format("struct {}", f.name), f.fields);
    case Type::Objects:
      if (!v.is_array()) return refuse(json::type_error(v, "a sequence"));
      for (const json::Value& item : v.as_array())
        if (auto r = check_object(item, fmt::format("struct {}", f.name), f.fields); !r) return r;
      return {};
    case Type::Enum: {
      if (!v.is_string()) return refuse(json::type_error(v, "a string"));
      // The comparison is exact, including case: "upload" is refused with "unknown variant
      // `upload`, expected one of `Upload`, `Download`, `TwoWay`".
      for (std::string_view name : f.values)
        if (v.as_string() == name) return {};
      std::string names;
      // The separator is left out while the text is still empty, which is true only for the first
      // name.
      for (std::string_view name : f.values) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
      return refuse(json::error_at(v, fmt::format("unknown variant `{}`, expected one of {}", v.as_string(), names)));
    }
  }
  // Every case above returns, so this is reached only by a value outside the enumeration.
  return {};
}

std::expected<void, std::string> check_object(const json::Value& value, std::string_view what,
                                              std::span<const Field> fields) {
  auto object = json::ObjectReader::open(value, what);
  if (!object) return refuse(object.error());
  for (const Field& f : fields) {
    const json::Value* member = object->find(f.name);
    // Null counts as absent only for an optional field. A required field set to null goes on to
    // check_value and is refused for its type, not as missing.
    if (member == nullptr || (f.optional && member->is_null())) {
      if (f.optional) continue;
      return refuse(object->error(fmt::format("missing field `{}`", f.name)));
    }
    if (auto checked = check_value(*member, f); !checked) return checked;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> read_pending_request(std::string_view command, const json::Value& request) {
  for (const Record& r : kRecords)
    if (r.command == command) return check_object(request, r.what, r.fields);
  return {};
}

}  // namespace qv::shell

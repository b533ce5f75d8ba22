/*
 * Separates the keys a caller knows from those it merely retains, and writes JSON values as
 * indented text. The split does not hand over the known values: the caller reads them from the
 * object itself. The writer calls itself for nested containers and passes every scalar to the
 * compact writer.
 */
#include "core/sync/json_form.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace qv::core::sync {

std::expected<void, std::string> split_known_keys(const qv::json::Value& object,
                                                  std::initializer_list<std::string_view> known,
                                                  RetainedKeys& retained) {
  std::vector<std::string_view> seen;
  for (const qv::json::Member& m : object.as_object()) {
    if (std::find(known.begin(), known.end(), m.name) != known.end()) {
      if (std::find(seen.begin(), seen.end(), m.name) != seen.end()) {
        qv::json::Error e = qv::json::error_at(m.value, fmt::format("duplicate field `{}`", m.name));
        // Keys retained before the duplicate stay in `retained`, so a refusal can leave it partly
        // filled.
        return std::unexpected(e.describe());
      }
      seen.push_back(m.name);
      continue;
    }
    retained.insert_or_assign(m.name, m.value);
  }
  return {};
}

void append_pretty(std::string& out, const qv::json::Value& v, int indent) {
  // The opening bracket goes wherever `out` already stands; `indent` is the column of the closing
  // one. At indent 2, items start at column 4 and the bracket at 2.
  const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
  const std::string outer(static_cast<std::size_t>(indent), ' ');
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += inner;
      append_pretty(out, items[i], indent + 2);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += outer + "]";
    return;
  }
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += inner;
      qv::json::append_quoted(out, members[i].name);
      out += ": ";
      append_pretty(out, members[i].value, indent + 2);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += outer + "}";
    return;
  }
  out += qv::json::to_text(v);
}

qv::json::Value number_value(std::int64_t n) { return qv::json::Value::number(qv::json::Number{std::to_string(n)}); }
qv::json::Value number_value(std::uint64_t n) { return qv::json::Value::number(qv::json::Number{std::to_string(n)}); }

}  // namespace qv::core::sync

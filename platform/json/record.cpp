/*
 * Accepts a record either as an object or as a plain array and hands back its fields in one fixed
 * order for both forms. record_fields finds the fields, and string_of and strings_of convert
 * single ones. Errors shrink to their message, so line and column are dropped here.
 */
#include "platform/json/record.hpp"

#include <fmt/format.h>

#include "platform/json/reader.hpp"

namespace qv::json {

// The pointers refer into v, which must outlive the result. A field that is present but null gives
// a pointer to a null value, not a null pointer.
std::expected<std::vector<const Value*>, std::string> record_fields(const Value& v, std::string_view record,
                                                                    std::initializer_list<std::string_view> names,
                                                                    std::size_t optional_from) {
  std::vector<const Value*> out;
  if (v.is_array()) {
    const auto& items = v.as_array();
    // The array form cannot leave a field out: optional_from plays no part here.
    if (items.size() != names.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", items.size(), record, names.size()));
    for (const auto& item : items) out.push_back(&item);
    return out;
  }
  auto object = ObjectReader::open(v, fmt::format("struct {}", record));
  if (!object) return std::unexpected(object.error().message);
  std::size_t i = 0;
  for (auto name : names) {
    const Value* member = object->find(name);
    // With three names and optional_from 2, a missing third field gives a null pointer, while a
    // missing second one is refused.
    if (member == nullptr && i < optional_from) return std::unexpected(fmt::format("missing field `{}`", name));
    out.push_back(member);
    ++i;
  }
  return out;
}

std::expected<std::string, std::string> string_of(const Value& v) {
  auto s = get_string(v);
  if (!s) return std::unexpected(s.error().message);
  return std::move(*s);
}

std::expected<std::vector<std::string>, std::string> strings_of(const Value& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence").message);
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    auto s = string_of(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace qv::json

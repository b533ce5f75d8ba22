#pragma once
// Reading the input records of commands: an object read by member name (exact case, other
// members ignored, a member given twice refused) or an array of the field values in declaration
// order with exactly that many elements. Refusals are the reader's message text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace qv::json {

// The values of a record's fields in declaration order. Fields from `optional_from` on may be
// missing from an object; they come back as null pointers. Refusals: "invalid length N,
// expected struct <record> with M elements", the object reader's type and duplicate refusals,
// "missing field `name`".
std::expected<std::vector<const Value*>, std::string> record_fields(const Value& v, std::string_view record,
                                                                    std::initializer_list<std::string_view> names,
                                                                    std::size_t optional_from = SIZE_MAX);

// A string value, or the type refusal.
std::expected<std::string, std::string> string_of(const Value& v);
// An array of strings, or the refusal of the array or of its first bad element.
std::expected<std::vector<std::string>, std::string> strings_of(const Value& v);

}  // namespace qv::json

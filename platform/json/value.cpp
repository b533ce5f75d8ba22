/*
 * Converts number literals on request, builds values with their position, and looks up, names and
 * compares them. A number stays text until to_u64, to_i64 or to_double is called, so no digits are
 * lost before that. The index of the alternative held in data_ serves as the kind, so the variant
 * and Kind must list their entries in the same order.
 */
#include "platform/json/value.hpp"

#include <charconv>
#include <cstdlib>

namespace qv::json {

std::string Error::describe() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool Number::is_integer() const noexcept { return text.find_first_of(".eE") == std::string::npos; }

std::optional<std::uint64_t> Number::to_u64() const noexcept {
  if (!is_integer() || text.empty()) return std::nullopt;
  // Has to come before the sign test, which would refuse it.
  if (text == "-0") return 0;
  if (text.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow shows in ec and leftover characters in p: 18446744073709551616 fails on the first,
  // `12x` on the second.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Number::to_i64() const noexcept {
  if (!is_integer() || text.empty()) return std::nullopt;
  std::int64_t v = 0;
  // For a signed type from_chars reads the minus sign itself, so `-0` needs no special case.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

double Number::to_double() const noexcept {
  // strtod accepts a superset of JSON numbers; the literal was checked by the parser.
  return std::strtod(text.c_str(), nullptr);
}

// Defaulted here and not in the class because the variant holds a vector of Member, which is still
// incomplete there.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A default-constructed variant holds its first alternative, monostate, which is the null kind.
Value Value::null(Position at) {
  Value v;
  v.pos_ = at;
  return v;
}
Value Value::boolean(bool b, Position at) {
  Value v;
  v.data_ = b;
  v.pos_ = at;
  return v;
}
Value Value::number(Number n, Position at) {
  Value v;
  v.data_ = std::move(n);
  v.pos_ = at;
  return v;
}
Value Value::string(std::string s, Position at) {
  Value v;
  v.data_ = std::move(s);
  v.pos_ = at;
  return v;
}
Value Value::array(Array items, Position at) {
  Value v;
  v.data_ = std::move(items);
  v.pos_ = at;
  return v;
}
Value Value::object(Object members, Position at) {
  Value v;
  v.data_ = std::move(members);
  v.pos_ = at;
  return v;
}

// Scans from the front, so the cost grows with the number of members. The kind test keeps std::get
// from throwing in a noexcept function.
const Value* Value::find(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  for (const Member& m : std::get<Object>(data_)) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::string_view Value::type_name() const noexcept {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Number:
      return as_number().is_integer() ? "an integer" : "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

// Numbers compare by their text, so `1` and `1.0` differ.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace qv::json

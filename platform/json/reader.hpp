#pragma once
// The strict JSON reader. parse() turns a whole document into a Value tree (value.hpp) and
// refuses anything that is not exactly one well-formed JSON value: invalid UTF-8 in strings,
// lone surrogate escapes, control characters in strings, trailing data, nesting too deep, and
// (unless allowed) a leading UTF-8 byte-order mark. Duplicate members are kept, in order, so
// each record reader decides about them; ObjectReader refuses them by default.
//
// Reading a record field by field:
//
//   auto doc = qv::json::parse(text);
//   if (!doc) return unexpected(doc.error());
//   auto obj = qv::json::ObjectReader::open(*doc, "a settings file");
//   if (!obj) ...;
//   auto version = obj->u32("version");              // required
//   auto region  = obj->optional_string("region");   // missing or null -> nullopt
//
// Every refusal is an Error naming what was wrong and the line and column of the value.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace qv::json {

struct ParseOptions {
  // Arrays and objects nested this many levels deep or deeper are refused; the top value is
  // level 1. 128 refuses the 128th level.
  std::uint32_t depth_limit = 128;
  // Skip a UTF-8 byte-order mark at the very start instead of refusing it.
  bool allow_bom = false;
};

// Parses one JSON value followed only by white space (space, tab, line feed, carriage return).
std::expected<Value, Error> parse(std::string_view document, const ParseOptions& options = {});

// Parses one JSON value at the start of `text` (leading white space skipped) and reports in
// `consumed` how many bytes it took; whatever follows is left to the caller.
std::expected<Value, Error> parse_prefix(std::string_view text, std::size_t& consumed,
                                         const ParseOptions& options = {});

// Refusal builders that carry the position of `at`.
Error error_at(const Value& at, std::string message);
// "invalid type: <found>, expected <expected>"
Error type_error(const Value& found, std::string_view expected);

// Conversions of one value. Integers refuse literals with fraction or exponent; u64/u32/i64
// refuse values out of range ("invalid value: ..., expected ...").
std::expected<std::string, Error> get_string(const Value& v);
std::expected<bool, Error> get_bool(const Value& v);
std::expected<std::uint64_t, Error> get_u64(const Value& v);
std::expected<std::uint32_t, Error> get_u32(const Value& v);
std::expected<std::int64_t, Error> get_i64(const Value& v);
std::expected<double, Error> get_f64(const Value& v);

// A view of one object for reading a record. Holds a pointer to the value: the Value must
// outlive the reader. Lookups take the first member of a name (duplicates are refused by
// open() unless allowed).
class ObjectReader {
 public:
  // Refuses a value that is not an object ("invalid type: X, expected <what>") and, unless
  // `allow_duplicates`, an object holding two members of one name ("duplicate field `x`").
  static std::expected<ObjectReader, Error> open(const Value& value, std::string_view what = "an object",
                                                 bool allow_duplicates = false);

  const Value& value() const noexcept { return *value_; }
  const Value::Object& members() const noexcept { return value_->as_object(); }
  bool has(std::string_view name) const noexcept { return value_->find(name) != nullptr; }
  // The member's value; null pointer when missing.
  const Value* find(std::string_view name) const noexcept { return value_->find(name); }
  // The member's value, or "missing field `name`" at the object's position.
  std::expected<const Value*, Error> required(std::string_view name) const;

  // Required members: missing -> "missing field `name`"; wrong type -> type error.
  std::expected<std::string, Error> string(std::string_view name) const;
  std::expected<bool, Error> boolean(std::string_view name) const;
  std::expected<std::uint64_t, Error> u64(std::string_view name) const;
  std::expected<std::uint32_t, Error> u32(std::string_view name) const;
  std::expected<std::int64_t, Error> i64(std::string_view name) const;
  std::expected<double, Error> f64(std::string_view name) const;
  std::expected<ObjectReader, Error> object(std::string_view name) const;
  std::expected<std::span<const Value>, Error> array(std::string_view name) const;

  // Optional members: missing or null -> nullopt; any other wrong type -> type error.
  std::expected<std::optional<std::string>, Error> optional_string(std::string_view name) const;
  std::expected<std::optional<bool>, Error> optional_boolean(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, Error> optional_u64(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, Error> optional_u32(std::string_view name) const;
  std::expected<std::optional<std::int64_t>, Error> optional_i64(std::string_view name) const;
  std::expected<std::optional<double>, Error> optional_f64(std::string_view name) const;

  // Refuses the first member whose name is not listed ("unknown field `x`, expected one of
  // `a`, `b`").
  std::expected<void, Error> deny_unknown(std::initializer_list<std::string_view> known) const;

  // A refusal at this object's position.
  Error error(std::string message) const { return error_at(*value_, std::move(message)); }

 private:
  explicit ObjectReader(const Value& v) : value_(&v) {}
  const Value* value_;
};

}  // namespace qv::json

#pragma once
// A parsed JSON document that keeps what the usual DOMs drop: the order of members, members
// that occur twice, the literal form of every number (integer or with fraction/exponent) and
// the line and column where each value starts. Produced by qv::json::parse (reader.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace qv::json {

// 1-based line and column (column counted in bytes) where a value starts. {0, 0} for values
// built in code.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

// A reader's refusal: what was wrong and where. `line` 0 means no position is known.
struct Error {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "message at line L column C", or the message alone when no position is known.
  std::string describe() const;
};

// A number as written in the document, e.g. "-12", "1.5", "1e3".
struct Number {
  std::string text;

  // True when the literal has neither fraction nor exponent.
  bool is_integer() const noexcept;
  // The value when the literal is an integer that fits; nothing otherwise (fractions,
  // exponents, out-of-range values, negative values for to_u64). "-0" reads as 0.
  std::optional<std::uint64_t> to_u64() const noexcept;
  std::optional<std::int64_t> to_i64() const noexcept;
  // The nearest double (infinite for literals beyond the double range).
  double to_double() const noexcept;
  bool operator==(const Number&) const = default;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null(Position at = {});
  static Value boolean(bool b, Position at = {});
  static Value number(Number n, Position at = {});
  static Value string(std::string s, Position at = {});
  static Value array(Array items, Position at = {});
  static Value object(Object members, Position at = {});

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  Position position() const noexcept { return pos_; }

  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind (checked by std::get).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The first member of that name (exact, case-sensitive); null when there is none or this
  // is not an object.
  const Value* find(std::string_view name) const noexcept;

  // What a refusal calls this value: "null", "a boolean", "an integer", "a number",
  // "a string", "an array", "an object".
  std::string_view type_name() const noexcept;

  // Compares kinds and contents (member order included), not positions.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  Position pos_;
};

struct Member {
  std::string name;
  Value value;
  Position position;  // where the member's name starts
  bool operator==(const Member& o) const { return name == o.name && value == o.value; }
};

}  // namespace qv::json

template <>
struct fmt::formatter<qv::json::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qv::json::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.describe(), ctx);
  }
};

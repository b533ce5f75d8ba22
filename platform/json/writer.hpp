#pragma once
// Byte-exact JSON writing: compact output (no white space between tokens), members in the
// order they are written, strings escaped by one fixed rule:
//   a double quote and a backslash get a backslash before them;
//   U+0008 \b, U+0009 \t, U+000A \n, U+000C \f, U+000D \r
//   other characters below U+0020 -> \u00xx (lower-case hex)
//   everything else, non-ASCII included, as UTF-8 unescaped ("/" and U+007F included).
// Bytes that are not valid UTF-8 are written as U+FFFD, so the output is always valid JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace qv::json {

// Appends `text` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);
// `text` as a quoted JSON string.
std::string to_quoted(std::string_view text);

// Streams one JSON value into a string. Commas and colons are placed by the writer; the
// caller only opens, names and closes. Misuse (a value without key inside an object, closing
// the wrong container) is a programming error and is not diagnosed.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next member.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& string(std::string_view s);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  // Shortest text that reads back as the same double; NaN and infinities are written as null.
  Writer& f64(double d);
  // A JSON text that the caller vouches for, inserted as one value.
  Writer& raw(std::string_view json_text);
  // A parsed value, re-written compactly with its members in order (numbers as written).
  Writer& value(const Value& v);

  // Shorthands for a member: key(name) then the value.
  Writer& member_null(std::string_view name) { return key(name).null(); }
  Writer& member(std::string_view name, std::string_view s) { return key(name).string(s); }
  Writer& member(std::string_view name, const char* s) { return key(name).string(s); }
  Writer& member(std::string_view name, const std::string& s) { return key(name).string(s); }
  Writer& member(std::string_view name, bool b) { return key(name).boolean(b); }
  Writer& member(std::string_view name, std::uint64_t n) { return key(name).u64(n); }
  Writer& member(std::string_view name, std::uint32_t n) { return key(name).u64(n); }
  Writer& member(std::string_view name, std::int64_t n) { return key(name).i64(n); }
  Writer& member(std::string_view name, std::int32_t n) { return key(name).i64(n); }
  Writer& member(std::string_view name, double d) { return key(name).f64(d); }

  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  std::string& out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

// The compact text of a value.
std::string to_text(const Value& v);

}  // namespace qv::json

/*
 * Turns text and parsed values into compact JSON, appended to a string the caller owns. Calls that
 * add a value first reach before_value, which uses a stack with one flag per open container to
 * decide whether a comma is due. A key takes that step for its whole member and leaves a mark, so
 * the value after it adds no comma. Begin and end calls must pair up, because each end pops the
 * flag its begin pushed.
 */
#include "platform/json/writer.hpp"

#include <cmath>

#include "platform/json/utf8.hpp"

namespace qv::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain bytes are copied in runs; the UTF-8 check covers each run.
    std::size_t j = i;
    // A run ends only at ASCII bytes, which never occur inside a multi-byte UTF-8 sequence, so
    // checking runs one by one cannot split a valid character.
    while (j < text.size()) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++j;
    }
    if (j > i) {
      const std::string_view run = text.substr(i, j - i);
      if (is_valid_utf8(run)) {
        out.append(run);
      } else {
        append_valid_utf8(out, run);
      }
      i = j;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

std::string to_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written. In [1,2] the first value finds false
  // and sets true; the second finds true and writes the comma.
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

Writer& Writer::begin_object() {
  // Must run before the push: the comma belongs to the enclosing container, not to the new one.
  before_value();
  out_.push_back('{');
  nonempty_.push_back(false);
  return *this;
}
Writer& Writer::end_object() {
  out_.push_back('}');
  nonempty_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  nonempty_.push_back(false);
  return *this;
}
Writer& Writer::end_array() {
  out_.push_back(']');
  nonempty_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}
Writer& Writer::u64(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}
Writer& Writer::i64(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}
Writer& Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
  } else {
    fmt::format_to(std::back_inserter(out_), "{}", d);
  }
  return *this;
}
Writer& Writer::raw(std::string_view json_text) {
  // Counts as one element whatever the text holds, so the text must be exactly one JSON value.
  before_value();
  out_.append(json_text);
  return *this;
}
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(v.as_bool());
    case Kind::Number:
      // Copies the stored digits instead of going through a double, so long numbers keep their
      // precision.
      return raw(v.as_number().text);
    case Kind::String:
      return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.name);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string to_text(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

}  // namespace qv::json

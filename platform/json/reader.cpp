/*
 * Turns JSON text into a tree of values by recursive descent, then reads typed fields out of that
 * tree. parse and parse_prefix each build a short-lived Parser whose cursor runs over the text
 * once; value() picks a routine by the next byte, and array() and object() call back into value()
 * one level deeper. Failures travel as Error values through std::expected, and the first one ends
 * the parse. The second half works on finished values: the get_ functions check kind and range,
 * and ObjectReader looks members up and hands them to those functions, so refusals there use
 * positions stored in the tree.
 */
#include "platform/json/reader.hpp"

#include <limits>
#include <unordered_set>

#include "platform/json/utf8.hpp"

namespace qv::json {
namespace {

// A recursive-descent parser over the bytes of one document. Recursion is bounded by the
// depth limit, so a hostile document cannot exhaust the stack.
class Parser {
 public:
  // Both arguments are held without a copy, so the text and the options must outlive the parser.
  // The values it yields own their strings and do not refer back to the text.
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  // Stops right after the value without judging what follows: `12abc` succeeds with consumed 2.
  // The count includes a byte-order mark and leading white space, so ` 12 x` gives 3, and consumed
  // is left untouched on failure.
  std::expected<Value, Error> run_prefix(std::size_t& consumed) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      if (!options_.allow_bom) return fail("byte-order mark at the start of the document");
      advance(3);
    }
    skip_ws();
    auto v = value(1);
    if (!v) return v;
    consumed = i_;
    return v;
  }

  std::expected<Value, Error> run_whole() {
    std::size_t consumed = 0;
    auto v = run_prefix(consumed);
    if (!v) return v;
    // White space after the value is allowed, so it has to go before the cursor is compared with
    // the end; `1 2` then fails at column 3.
    skip_ws();
    if (i_ != text_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::string_view text_;
  const ParseOptions& options_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of the current line. The column is i_ - line_start_ + 1, so offset 7
  // on a line that starts at 5 is column 3.
  std::size_t line_start_ = 0;

  Position here() const { return Position{line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  std::unexpected<Error> fail(std::string message) const {
    const Position p = here();
    return std::unexpected(Error{std::move(message), p.line, p.column});
  }
  std::unexpected<Error> fail_at(Position p, std::string message) const {
    return std::unexpected(Error{std::move(message), p.line, p.column});
  }
  bool at_end() const { return i_ >= text_.size(); }
  // Needs at_end() to be false, since the index is not checked here.
  char peek() const { return text_[i_]; }
  // Keeps line_ and line_start_ in step with the cursor, so code that moves i_ directly must not
  // cross a line feed. A carriage return alone does not start a new line, and a step past the end
  // stops at the end.
  void advance(std::size_t n = 1) {
    for (std::size_t k = 0; k < n && i_ < text_.size(); ++k) {
      if (text_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }
  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  // Expects white space to be skipped already. depth is the level of this value, and only arrays
  // and objects are measured against the limit.
  std::expected<Value, Error> value(std::uint32_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    const Position start = here();
    const char c = peek();
    switch (c) {
      case '{':
      case '[':
        // With a limit of 2, `[1]` passes because the inner number is not checked, while the
        // second bracket of `[[1]]` arrives with depth 2 and is refused.
        if (depth >= options_.depth_limit) return fail("recursion limit exceeded");
        return c == '{' ? object(depth, start) : array(depth, start);
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Value::string(std::move(*s), start);
      }
      case 't':
        return literal("true", Value::boolean(true, start));
      case 'f':
        return literal("false", Value::boolean(false, start));
      case 'n':
        return literal("null", Value::null(start));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(start);
        return fail("expected value");
    }
  }

  // The caller builds v in advance, and it is returned only if all of word matches. `tru` ends as
  // an EOF error and `trux` fails at the x; `truex` passes here, and the extra byte is left to
  // whoever reads next.
  std::expected<Value, Error> literal(std::string_view word, Value v) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != w) return fail("expected value");
      advance();
    }
    return v;
  }

  // Walks the number grammar only to find where the literal ends and keeps its text unconverted,
  // so size and precision do not matter until a getter asks for a C++ type.
  std::expected<Value, Error> number(Position start) {
    const std::size_t from = i_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') advance();
    if (!digit()) return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
    // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused.
    if (peek() == '0') {
      advance();
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return at_end() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit()) advance();
    }
    return Value::number(Number{std::string(text_.substr(from, i_ - from))}, start);
  }

  // Reads exactly four hex digits, in either case, and leaves the cursor behind them. Each digit
  // shifts the earlier ones up by four bits: `00e9` gives 0, 0, 14, then 14 * 16 + 9 = 233. Four
  // digits reach at most 0xFFFF, so v cannot overflow.
  std::expected<std::uint32_t, Error> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // Encodes one code point as one to four bytes, the lead byte taking the top bits and each later
  // byte six more. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. It checks nothing
  // itself: string() must have refused lone surrogates and joined pairs first.
  static void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote; returns the text with escapes resolved.
  std::expected<std::string, Error> string() {
    advance();  // "
    std::string out;
    while (true) {
      // Copy the longest run of plain bytes at once, checking its UTF-8.
      const std::size_t from = i_;
      while (!at_end()) {
        const auto b = static_cast<unsigned char>(peek());
        // All three stop conditions are ASCII bytes, which never occur inside a multi-byte UTF-8
        // sequence, so a valid character is never split between two runs.
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;  // no line breaks inside this run
      }
      const std::string_view run = text_.substr(from, i_ - from);
      const std::size_t good = valid_utf8_prefix(run);
      if (good != run.size()) {
        // Moves the cursor back to the first bad byte so the error column points there; the run
        // holds no line feed, so line_ is still right.
        i_ = from + good;
        return fail("invalid UTF-8 in a string");
      }
      out.append(run);
      // Tested after the UTF-8 check, so text cut off in the middle of a character is reported as
      // invalid UTF-8 and not as EOF.
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // What is left is a byte below 0x20: a line feed or tab inside a string has to be written as
      // an escape.
      if (c != '\\') return fail("control character in a string");
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          // A trailing half is valid only straight after a leading half, and the code below
          // consumes both together, so meeting one here is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // substr shortens itself near the end of the text, so a truncated pair simply fails
            // the comparison.
            if (text_.substr(i_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            advance(2);
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half gives ten bits. For D83D followed by DE00, 0x3D << 10 is 0xF400 and the
            // low part is 0x200, so the sum is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_code_point(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // start is the position of the bracket, taken by value() before the cursor moved. The first
  // element that fails ends the whole array, and its error is passed up unchanged.
  std::expected<Value, Error> array(std::uint32_t depth, Position start) {
    advance();  // [
    Value::Array items;
    skip_ws();
    // The empty array is settled before the loop, because the loop demands a value in each round.
    if (!at_end() && peek() == ']') {
      advance();
      return Value::array(std::move(items), start);
    }
    while (true) {
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        // value() would refuse the bracket too, but only as `expected value`. If the text ends
        // after the comma, the next round reports EOF.
        if (!at_end() && peek() == ']') return fail("trailing comma");
        continue;
      }
      if (peek() == ']') {
        advance();
        return Value::array(std::move(items), start);
      }
      return fail("expected `,` or `]`");
    }
  }

  std::expected<Value, Error> object(std::uint32_t depth, Position start) {
    advance();  // {
    Value::Object members;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      return Value::object(std::move(members), start);
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      // Taken before string() moves the cursor, so later refusals about this member can point at
      // the opening quote of its name.
      const Position key_at = here();
      auto name = string();
      if (!name) return std::unexpected(name.error());
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      advance();
      skip_ws();
      auto v = value(depth + 1);
      if (!v) return v;
      members.push_back(Member{std::move(*name), std::move(*v), key_at});
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma");
        continue;
      }
      if (peek() == '}') {
        advance();
        return Value::object(std::move(members), start);
      }
      return fail("expected `,` or `}`");
    }
  }
};

// out is empty only before the first name, since even an empty name adds its two backquotes, so
// commas land only between names.
std::string join_names(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", n);
  }
  return out;
}

template <class T>
using Opt = std::expected<std::optional<T>, Error>;

// Shared body of the optional_ methods. A missing member and an explicit null both give an empty
// optional; anything else goes through get, whose error is passed on, so a wrong type is not
// mistaken for absence.
template <class T, class Get>
Opt<T> optional_member(const Value& obj, std::string_view name, Get get) {
  const Value* v = obj.find(name);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = get(*v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>{std::move(*r)};
}

}  // namespace

std::expected<Value, Error> parse(std::string_view document, const ParseOptions& options) {
  return Parser(document, options).run_whole();
}

std::expected<Value, Error> parse_prefix(std::string_view text, std::size_t& consumed, const ParseOptions& options) {
  return Parser(text, options).run_prefix(consumed);
}

Error error_at(const Value& at, std::string message) {
  return Error{std::move(message), at.position().line, at.position().column};
}

Error type_error(const Value& found, std::string_view expected) {
  return error_at(found, fmt::format("invalid type: {}, expected {}", found.type_name(), expected));
}

std::expected<std::string, Error> get_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.as_string();
}

std::expected<bool, Error> get_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(type_error(v, "a boolean"));
  return v.as_bool();
}

// There are two kinds of refusal: `1.5` and `1e3` fail by form as an invalid type, while `-1` and
// 18446744073709551616 have the right form and fail as an invalid value.
std::expected<std::uint64_t, Error> get_u64(const Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) {
    return std::unexpected(type_error(v, "an unsigned 64-bit integer"));
  }
  auto n = v.as_number().to_u64();
  if (!n) {
    return std::unexpected(
        error_at(v, fmt::format("invalid value: {}, expected an unsigned 64-bit integer", v.as_number().text)));
  }
  return *n;
}

std::expected<std::uint32_t, Error> get_u32(const Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) {
    return std::unexpected(type_error(v, "an unsigned 32-bit integer"));
  }
  auto n = v.as_number().to_u64();
  // The value is read as 64 bits first so the range can be tested before the cast: 4294967295
  // passes, and 4294967296 is refused instead of wrapping to 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        error_at(v, fmt::format("invalid value: {}, expected an unsigned 32-bit integer", v.as_number().text)));
  }
  return static_cast<std::uint32_t>(*n);
}

std::expected<std::int64_t, Error> get_i64(const Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) {
    return std::unexpected(type_error(v, "a 64-bit integer"));
  }
  auto n = v.as_number().to_i64();
  if (!n) {
    return std::unexpected(
        error_at(v, fmt::format("invalid value: {}, expected a 64-bit integer", v.as_number().text)));
  }
  return *n;
}

// Accepts integer literals as well as fractions, and has no range refusal.
std::expected<double, Error> get_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(type_error(v, "a number"));
  return v.as_number().to_double();
}

std::expected<ObjectReader, Error> ObjectReader::open(const Value& value, std::string_view what,
                                                      bool allow_duplicates) {
  if (!value.is_object()) return std::unexpected(type_error(value, what));
  if (!allow_duplicates) {
    // A hash set keeps large maps (thousands of members) linear.
    const auto& ms = value.as_object();
    // The set holds views of the names inside value, not copies, so value must not change while
    // the set is in use.
    std::unordered_set<std::string_view> seen;
    seen.reserve(ms.size());
    for (const Member& m : ms) {
      if (!seen.insert(m.name).second) {
        // Reports the later of the two equal names, at that member's own position.
        return std::unexpected(Error{fmt::format("duplicate field `{}`", m.name), m.position.line, m.position.column});
      }
    }
  }
  return ObjectReader(value);
}

// On success the pointer is never null, which lets the callers below write `**v` without a further
// test: one step for the expected, one for the pointer.
std::expected<const Value*, Error> ObjectReader::required(std::string_view name) const {
  const Value* v = value_->find(name);
  if (v == nullptr) return std::unexpected(error(fmt::format("missing field `{}`", name)));
  return v;
}

// Stamps out the required getters, which differ only in type and conversion. A missing member is
// reported at the object's position, a bad one at the value's own.
#define QV_JSON_REQUIRED(method, type, getter)                                   \
  std::expected<type, Error> ObjectReader::method(std::string_view name) const { \
    auto v = required(name);                                                     \
    if (!v) return std::unexpected(v.error());                                   \
    return getter(**v);                                                          \
  }
QV_JSON_REQUIRED(string, std::string, get_string)
QV_JSON_REQUIRED(boolean, bool, get_bool)
QV_JSON_REQUIRED(u64, std::uint64_t, get_u64)
QV_JSON_REQUIRED(u32, std::uint32_t, get_u32)
QV_JSON_REQUIRED(i64, std::int64_t, get_i64)
QV_JSON_REQUIRED(f64, double, get_f64)
#undef QV_JSON_REQUIRED

std::expected<ObjectReader, Error> ObjectReader::object(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  // Opened with the defaults, so duplicate names are refused in the nested object even if this
  // reader was opened with them allowed.
  return ObjectReader::open(**v);
}

std::expected<std::span<const Value>, Error> ObjectReader::array(std::string_view name) const {
  auto v = required(name);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(type_error(**v, "an array"));
  // The span refers to elements inside the value tree, so it holds only as long as that tree lives
  // unchanged.
  return std::span<const Value>((*v)->as_array());
}

Opt<std::string> ObjectReader::optional_string(std::string_view name) const {
  return optional_member<std::string>(*value_, name, get_string);
}
Opt<bool> ObjectReader::optional_boolean(std::string_view name) const {
  return optional_member<bool>(*value_, name, get_bool);
}
Opt<std::uint64_t> ObjectReader::optional_u64(std::string_view name) const {
  return optional_member<std::uint64_t>(*value_, name, get_u64);
}
Opt<std::uint32_t> ObjectReader::optional_u32(std::string_view name) const {
  return optional_member<std::uint32_t>(*value_, name, get_u32);
}
Opt<std::int64_t> ObjectReader::optional_i64(std::string_view name) const {
  return optional_member<std::int64_t>(*value_, name, get_i64);
}
Opt<double> ObjectReader::optional_f64(std::string_view name) const {
  return optional_member<double>(*value_, name, get_f64);
}

std::expected<void, Error> ObjectReader::deny_unknown(std::initializer_list<std::string_view> known) const {
  for (const Member& m : members()) {
    bool ok = false;
    for (auto k : known) ok = ok || (m.name == k);
    if (!ok) {
      // The position is that of the member's name, not of its value.
      return std::unexpected(Error{fmt::format("unknown field `{}`, expected one of {}", m.name, join_names(known)),
                                   m.position.line, m.position.column});
    }
  }
  return {};
}

}  // namespace qv::json

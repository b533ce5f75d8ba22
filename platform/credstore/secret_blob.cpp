/*
 * Turns a secret blob into a compact JSON object and back, both directions driven by one table
 * that pairs JSON keys with blob members. Writing takes two passes, one to compute the exact
 * length and one to append. Reading is a single forward scan over the input, where the first
 * failed step fails the whole parse. Known keys accept a string or null, while values under
 * unknown keys are checked for form and dropped.
 */
#include "platform/credstore/secret_blob.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace qv::credstore {
namespace {

using Member = std::optional<SecretString> SecretBlob::*;

struct Field {
  std::string_view key;
  Member member;
};

// The order here is the order of the written members. Keys are written without escaping, so a new
// key must not contain quotes, backslashes or control characters.
constexpr std::array<Field, 7> kFields{{
    {"accessKeyId", &SecretBlob::accessKeyId},
    {"secretAccessKey", &SecretBlob::secretAccessKey},
    {"sessionToken", &SecretBlob::sessionToken},
    {"externalId", &SecretBlob::externalId},
    {"ssoRefreshToken", &SecretBlob::ssoRefreshToken},
    {"ssoClientId", &SecretBlob::ssoClientId},
    {"ssoClientSecret", &SecretBlob::ssoClientSecret},
}};

// Bytes the escaped form of one character takes.
std::size_t escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

void put_escaped(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fall
  // into the c < 0x20 branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(std::string_view(esc, 6));
        } else {
          const char ch = static_cast<char>(c);
          out.append(std::string_view(&ch, 1));
        }
    }
  }
}

// A small strict reader for the read form. It decodes strings straight into SecretStrings so
// that no unwiped copy of a secret is made on the way.
class Reader {
 public:
  // Only a view is kept, so the caller's bytes must outlive the reader.
  explicit Reader(std::string_view in) : in_(in) {}

  // Succeeds only if the whole input is one object with nothing but white space around it. On
  // failure, out may already hold some members, so the caller has to discard it.
  bool read(SecretBlob& out) {
    skip_ws();
    if (!eat('{')) return false;
    std::array<bool, kFields.size()> seen{};
    skip_ws();
    if (eat('}')) return finish();
    for (;;) {
      skip_ws();
      SecretString key;
      if (!read_string(key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      const Field* field = nullptr;
      std::size_t index = 0;
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].key == key.view()) {
          field = &kFields[i];
          index = i;
        }
      }
      if (field == nullptr) {
        // Unknown members are tolerated, even repeated ones, but their values must still be well
        // formed.
        if (!skip_value(0)) return false;
      } else {
        // A known key may appear once only, and a null counts as an appearance.
        if (seen[index]) return false;
        seen[index] = true;
        if (peek() == 'n') {
          // Null leaves the member untouched, which in a fresh blob reads the same as an absent
          // key.
          if (!eat_word("null")) return false;
        } else {
          SecretString value;
          if (!read_string(value)) return false;
          out.*(field->member) = std::move(value);
        }
      }
      skip_ws();
      // The next round demands a string, so a trailing comma before the closing brace fails.
      if (eat(',')) continue;
      if (eat('}')) return finish();
      return false;
    }
  }

 private:
  bool finish() {
    skip_ws();
    return pos_ == in_.size();
  }
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  bool eat(char c) {
    // At the end of input peek gives '\0', the same as a real NUL byte, so the position is tested
    // as well to keep pos_ from passing the end.
    if (peek() != c || pos_ >= in_.size()) return false;
    ++pos_;
    return true;
  }
  bool eat_word(std::string_view w) {
    // substr shortens itself near the end of input, so a cut-off word compares unequal instead of
    // reading too far.
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate, which read_string ensures. For
  // example, 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
  static void put_utf8(SecretString& out, std::uint32_t cp) {
    char b[4];
    std::size_t n = 0;
    if (cp < 0x80) {
      b[n++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      b[n++] = static_cast<char>(0xC0 | (cp >> 6));
      b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      b[n++] = static_cast<char>(0xE0 | (cp >> 12));
      b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      b[n++] = static_cast<char>(0xF0 | (cp >> 18));
      b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.append(std::string_view(b, n));
    // The buffer held a piece of a secret, so it is cleared before the stack space is reused.
    wipe_bytes(b, sizeof b);
  }

  bool read_hex4(std::uint32_t& v) {
    // This one test covers the four reads below. A bad digit leaves pos_ partway through, which is
    // harmless because the whole parse then fails.
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // One UTF-8 sequence starting at pos_, validated (no overlongs, no surrogates).
  bool copy_utf8(SecretString& out) {
    // The caller has checked that pos_ is inside the input.
    const auto b0 = static_cast<unsigned char>(in_[pos_]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else
      return false;
    if (pos_ + len > in_.size()) return false;
    for (std::size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(in_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, this is the smallest code point that needs that many bytes. C0
    // 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is
    // refused as a surrogate. The decoded value serves only this check, as the original bytes are
    // what gets appended.
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Appends to out, so callers pass an empty string. Input that ends before the closing quote
  // fails.
  bool read_string(SecretString& out) {
    if (!eat('"')) return false;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters must arrive escaped; a raw newline or tab inside a string is an error.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (!copy_utf8(out)) return false;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out.append("\"");
          break;
        case '\\':
          out.append("\\");
          break;
        case '/':
          out.append("/");
          break;
        case 'b':
          out.append("\b");
          break;
        case 'f':
          out.append("\f");
          break;
        case 'n':
          out.append("\n");
          break;
        case 'r':
          out.append("\r");
          break;
        case 't':
          out.append("\t");
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            // A high surrogate must be followed at once by an escaped low one. D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (!eat('\\') || !eat('u') || !read_hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool skip_number() {
    const std::size_t start = pos_;
    eat('-');
    // A leading zero ends the integer part. For 01 the scan stops at the 1, and the caller then
    // fails for want of a comma or closing bracket.
    if (eat('0')) {
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    return pos_ > start;
  }

  bool skip_value(int depth) {
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. A number inside 64
    // arrays is at depth 64 and passes; inside 65 it fails.
    if (depth > 64) return false;
    skip_ws();
    switch (peek()) {
      case '"': {
        SecretString ignored;
        return read_string(ignored);
      }
      case 't':
        return eat_word("true");
      case 'f':
        return eat_word("false");
      case 'n':
        return eat_word("null");
      case '[': {
        ++pos_;
        skip_ws();
        if (eat(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          // After a comma another value is required, so [1,] fails when skip_value meets the
          // bracket.
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case '{': {
        ++pos_;
        skip_ws();
        if (eat('}')) return true;
        for (;;) {
          skip_ws();
          SecretString ignored;
          if (!read_string(ignored)) return false;
          skip_ws();
          if (!eat(':')) return false;
          if (!skip_value(depth + 1)) return false;
          skip_ws();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      default:
        // End of input and stray characters land here too, and fail because no digit follows.
        return skip_number();
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Unset members are left out, while a set but empty one is written as "". With no members set the
// result is {}.
SecretString serialize_secret_blob(const SecretBlob& blob) {
  std::size_t size = 2;  // braces
  bool first = true;
  for (const auto& f : kFields) {
    const auto& v = blob.*(f.member);
    if (!v) continue;
    // With only accessKeyId set to AB the sum is 2 + 11 + 3 + 2 + 2 = 20, the length of
    // {"accessKeyId":"AB"}. Any change to the appends below must be matched here.
    size += (first ? 0 : 1) + f.key.size() + 3;  // comma, quotes and colon
    for (unsigned char c : v->view()) size += escaped_size(c);
    size += 2;
    first = false;
  }
  SecretString out;
  out.reserve(size);
  out.append("{");
  first = true;
  for (const auto& f : kFields) {
    const auto& v = blob.*(f.member);
    if (!v) continue;
    if (!first) out.append(",");
    out.append("\"");
    out.append(f.key);
    out.append("\":\"");
    put_escaped(out, v->view());
    out.append("\"");
    first = false;
  }
  out.append("}");
  return out;
}

std::expected<SecretBlob, BlobParseError> parse_secret_blob(std::string_view bytes) {
  SecretBlob blob;
  Reader reader(bytes);
  // A partly filled blob is dropped here, so callers get a complete result or an error. An empty
  // object is valid and gives a blob with no members set.
  if (!reader.read(blob)) return std::unexpected(BlobParseError{});
  return blob;
}

}  // namespace qv::credstore

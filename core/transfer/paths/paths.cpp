/*
 * Maps object keys to paths below a folder, and local relative paths back to keys. On the way down
 * a key is split at "/", each segment is mapped on its own to a plain name, the names are appended
 * to the folder, and the finished path is walked again to confirm that it still begins with the
 * folder. The way back only joins names and undoes no escapes, so a%3Ab enters a key as it stands.
 * Names are read through char_length, so cuts and escapes take a valid multi-byte character whole.
 */
#include "core/transfer/paths/paths.hpp"

#include <array>
#include <vector>

#include "core/transfer/common/ascii.hpp"
#include "core/validate/validate.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/encoding.hpp"
#include "platform/json/utf8.hpp"
#include "platform/unicode/unicode.hpp"

namespace qv::core::transfer {

namespace {

// The last six entries end in the superscript digits 1, 2 and 3 as UTF-8 bytes, which Windows also
// accepts as port numbers.
constexpr std::array<std::string_view, 32> kReservedDeviceNames = {
    "CON",  "PRN",  "AUX",         "NUL",         "CONIN$",      "CONOUT$",     "COM0",        "COM1",
    "COM2", "COM3", "COM4",        "COM5",        "COM6",        "COM7",        "COM8",        "COM9",
    "LPT0", "LPT1", "LPT2",        "LPT3",        "LPT4",        "LPT5",        "LPT6",        "LPT7",
    "LPT8", "LPT9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};

// The length of the character at the start of `text`: a whole valid UTF-8 sequence, or one
// byte that does not start one.
std::size_t char_length(std::string_view text) {
  // `text` must not be empty, since its first byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A sequence that is cut off or malformed counts as one byte, so E2 82 at the end of a name
  // gives 1. The result is never 0, which is what lets the callers' loops finish.
  if (n > text.size() || qv::json::valid_utf8_prefix(text.substr(0, n)) != n) return 1;
  return n;
}

bool in_escape_set(std::string_view character) {
  if (character.size() == 1) {
    const auto c = static_cast<unsigned char>(character[0]);
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        return true;
      default:
        // A stray byte such as FF ends up here too, so invalid UTF-8 is copied into the mapped
        // name unescaped.
        return false;
    }
  }
  // U+0080 to U+009F: C2 80 .. C2 9F.
  return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
         static_cast<unsigned char>(character[1]) <= 0x9F;
}

bool is_device_name(std::string_view segment) {
  // Only the part before the first dot counts, without its trailing spaces: "con.tar.gz" and "CON
  // .txt" both match CON, while "console" does not.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  for (std::string_view name : kReservedDeviceNames) {
    if (ascii_iequal(stem, name)) return true;
  }
  return false;
}

// True for an empty text as well, so shorten tests for that itself.
bool alphanumeric(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_length(text.substr(i));
    char32_t cp = 0;
    if (qv::unicode::decode_utf8(text.substr(i, n), cp) == 0 || !qv::unicode::is_letter_or_number(cp)) return false;
    i += n;
  }
  return true;
}

// Cuts an over-long mapped name to at most 255 bytes: a head, "~", 16 hex digits of the
// SHA-256 of the segment as written in the key, and a short alphanumeric extension if any.
std::string shorten(std::string_view original, std::string_view escaped) {
  // The digest covers the segment before escaping, and all of it, so two long names that agree in
  // the part kept still get different digests.
  const qv::crypto::Sha256Digest digest =
      qv::crypto::sha256(qv::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()));
  const std::string hex = qv::crypto::hex_encode(qv::crypto::ByteView(digest.data(), 8));

  std::string_view extension;
  if (const std::size_t dot = escaped.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = escaped.substr(dot + 1);
    // "%" is neither a letter nor a number, so an extension that holds an escape is dropped rather
    // than kept.
    if (!ext.empty() && ext.size() <= 16 && alphanumeric(ext)) extension = ext;
  }
  // The pieces add up to 255: 238 + "~" + 16 digits without an extension, and for "txt" a head of
  // 234, then 1 + 16 + 1 + 3.
  const std::size_t budget = extension.empty() ? 238 : 237 - extension.size();
  std::size_t head = 0;
  while (head < escaped.size()) {
    const std::size_t n = char_length(escaped.substr(head));
    // Stops before a character that would cross the budget, so the head can end up to three bytes
    // short of it.
    if (head + n > budget) break;
    head += n;
  }
  std::string out(escaped.substr(0, head));
  out += '~';
  out += hex;
  if (!extension.empty()) {
    out += '.';
    out += extension;
  }
  return out;
}

// Whether `segment` can stand as exactly one path component. It is applied to the names before
// they are joined and again to the components read back from the joined path.
bool plain_name(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string_view::npos &&
         segment.find('\0') == std::string_view::npos;
}

}  // namespace

CoreError path_rejected_error(std::string_view key, PathRejectReason reason, std::string_view message) {
  return errors::PathRejected{.key = std::string(key), .reason = reason, .message = std::string(message)};
}

void percent_escape_char(std::string_view character, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : character) {
    // Where char is signed, a byte such as C2 would be negative and index outside kHex without
    // this cast.
    const auto b = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

std::string escape_first_char(std::string_view name) {
  std::string out;
  if (name.empty()) return out;
  // Escaping the whole character, not just its first byte, keeps the remainder valid UTF-8.
  const std::size_t n = char_length(name);
  percent_escape_char(name.substr(0, n), out);
  out += name.substr(n);
  return out;
}

bool is_reserved_partial_name(std::string_view name) {
  // Nine is 4 + 5, so the prefix and the suffix cannot overlap, and the size test must come first
  // because size() - 5 would wrap on a shorter name.
  return name.size() >= 9 && ascii_iequal(name.substr(0, 4), ".qv-") &&
         ascii_iequal(name.substr(name.size() - 5), ".part");
}

// Each step works on the result of the one before. Shortening has to be last because escapes
// lengthen a name: 100 colons become 300 bytes. Its result ends in a hex digit or an alphanumeric
// extension, so no trailing dot or space comes back.
std::string map_key_segment(std::string_view segment) {
  // 1. Characters of the escape set.
  std::string mapped;
  mapped.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
    const std::size_t n = char_length(segment.substr(i));
    const std::string_view character = segment.substr(i, n);
    if (in_escape_set(character))
      percent_escape_char(character, mapped);
    else
      mapped += character;
    i += n;
  }
  // 2. The trailing run of dots and spaces.
  std::size_t keep = mapped.size();
  while (keep > 0 && (mapped[keep - 1] == '.' || mapped[keep - 1] == ' ')) --keep;
  // "a. ." keeps "a" and becomes "a%2E%20%2E". The tail is built before the resize because it
  // reads the characters that the resize drops.
  if (keep < mapped.size()) {
    std::string tail;
    for (std::size_t i = keep; i < mapped.size(); ++i) tail += mapped[i] == '.' ? "%2E" : "%20";
    mapped.resize(keep);
    mapped += tail;
  }
  // 3. Device names; 4. partial-download names.
  if (is_device_name(mapped) || is_reserved_partial_name(mapped)) mapped = escape_first_char(mapped);
  // 5. Long names.
  if (mapped.size() > kMaxSegmentBytes) mapped = shorten(segment, mapped);
  return mapped;
}

bool is_folder_marker(std::string_view key) noexcept { return key.ends_with('/'); }

std::expected<LocalPathForKey, CoreError> local_path_for_folder_marker(const std::filesystem::path& folder,
                                                                       std::string_view key) {
  // The whole key decides the path and every refusal (with the whole key in it); the key without
  // its marking "/" decides only whether the name changed, and only where it leads to the same path.
  auto whole = local_path_for_key(folder, key);
  if (!whole || !is_folder_marker(key)) return whole;
  // Without its last "/" the key loses one empty segment, which by itself would have marked the
  // name as changed.
  auto named = local_path_for_key(folder, key.substr(0, key.size() - 1));
  if (named && named->path == whole->path) return named;
  return whole;
}

std::expected<LocalPathForKey, CoreError> local_path_for_key(const std::filesystem::path& folder,
                                                             std::string_view key) {
  using R = PathRejectReason;
  if (key.empty()) return std::unexpected(path_rejected_error("", R::Empty, "The object key is empty."));
  if (key.size() > kMaxKeyBytes) {
    return std::unexpected(path_rejected_error(key, R::TooLong, "The object key is longer than S3 permits."));
  }
  // This has to precede the mapping, which would otherwise turn the NUL into %00 and accept the
  // key.
  if (key.find('\0') != std::string_view::npos) {
    return std::unexpected(path_rejected_error(key, R::InvalidCharacter, "The object key contains a NUL character."));
  }

  bool changed = false;
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty and "." segments are dropped, so a//b and a/./b both lead to a/b and count as changed.
    // ".." is not dropped: the trailing-dot rule maps it to %2E%2E, an ordinary name.
    if (segment.empty() || segment == ".") {
      changed = true;
    } else {
      std::string mapped = map_key_segment(segment);
      if (mapped != segment) changed = true;
      segments.push_back(std::move(mapped));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Reached by keys such as "/" or "./", which have only dropped segments.
  if (segments.empty()) {
    return std::unexpected(path_rejected_error(key, R::Empty, "The object key does not name a file."));
  }

  std::filesystem::path joined = folder;
  for (const std::string& segment : segments) {
    // Checked before appending, because appending an absolute path with /= would replace the
    // folder instead of extending it.
    if (!plain_name(segment)) {
      return std::unexpected(path_rejected_error(key, R::Traversal, "The object key cannot be used as a local path."));
    }
    joined /= segment;
  }
  // A guard: the folder's own components come first and exactly the segments follow.
  {
    auto j = joined.begin();
    for (const std::filesystem::path& f : folder) {
      // Appending puts a name where that empty component was, so comparing it would misalign the
      // two walks.
      if (f.empty()) continue;  // the empty last component of a folder ending in "/"
      if (j == joined.end() || f != *j++) {
        return std::unexpected(
            path_rejected_error(key, R::Traversal, "The object key would write outside the chosen folder."));
      }
    }
    std::size_t rest = 0;
    for (; j != joined.end(); ++j, ++rest) {
      if (!plain_name(j->native())) {
        return std::unexpected(
            path_rejected_error(key, R::Traversal, "The object key would write outside the chosen folder."));
      }
    }
    // Too few or too many components after the folder both mean that the join did not add one
    // component per segment.
    if (rest != segments.size()) {
      return std::unexpected(
          path_rejected_error(key, R::Traversal, "The object key would write outside the chosen folder."));
    }
  }
  // The folder's own length counts here, so the same key can fit under one folder and be refused
  // under another.
  if (joined.native().size() > kMaxLocalPathBytes) {
    return std::unexpected(path_rejected_error(
        key, R::TooLong, "The full path would be too long for this system. Choose a shorter destination folder."));
  }

  LocalPathForKey out{std::move(joined), std::nullopt};
  if (changed) {
    std::string name;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) name += '/';
      name += segments[i];
    }
    out.mapped_name = std::move(name);
  }
  return out;
}

std::expected<std::string, CoreError> key_from_local_path(std::string_view prefix,
                                                          const std::filesystem::path& relative) {
  using R = PathRejectReason;
  // Only the error texts use this repaired copy; the key is built from the original bytes.
  const std::string shown = qv::json::to_valid_utf8(relative.native());
  std::vector<std::string_view> names;
  // `names` holds views into this string, which belongs to `relative`, so they must not outlive
  // it.
  const std::string& text = relative.native();
  std::size_t start = 0;
  // Tested before the loop, which would drop the empty first component and turn /etc/x into the
  // key etc/x.
  if (!text.empty() && text[0] == '/') {
    return std::unexpected(path_rejected_error(shown, R::Traversal, "That file is not inside the folder you chose."));
  }
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view component =
        std::string_view(text).substr(start, slash == std::string::npos ? std::string_view::npos : slash - start);
    // Refused wherever it occurs, even in a/../b, because components are not resolved against each
    // other.
    if (component == "..") {
      return std::unexpected(path_rejected_error(shown, R::Traversal, "That file is not inside the folder you chose."));
    }
    if (!component.empty() && component != ".") {
      if (!qv::json::is_valid_utf8(component)) {
        return std::unexpected(path_rejected_error(
            shown, R::InvalidCharacter, "That file name is not valid UTF-8 and cannot become an object key."));
      }
      names.push_back(component);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (names.empty()) return std::unexpected(path_rejected_error(shown, R::Empty, "That file name is empty."));

  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A prefix of "photos//" with the names a and b gives photos/a/b; a prefix of only slashes
  // becomes empty and adds no leading "/".
  std::string key(prefix);
  if (!key.empty()) key += '/';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key += '/';
    key += names[i];
  }
  // Checks the finished key, so the prefix is covered along with the names.
  if (auto valid = validate_text_field("key", key); !valid) return std::unexpected(std::move(valid.error()));
  return key;
}

}  // namespace qv::core::transfer

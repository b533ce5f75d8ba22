#include "core/updater/verify/manifest.hpp"

#include <array>
#include <span>

#include "platform/json/reader.hpp"

namespace qv::core::updater {
namespace {

using json::Value;

std::string where(const Value& v, std::string message) { return json::error_at(v, std::move(message)).describe(); }

// The members named in `known`, each at most once; other members ignored.
std::expected<std::array<const Value*, 4>, std::string> known_members(const Value& object,
                                                                      std::span<const std::string_view> known) {
  std::array<const Value*, 4> found{};
  for (const json::Member& m : object.as_object()) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (m.name != known[i]) continue;
      if (found[i] != nullptr) return std::unexpected(where(m.value, "duplicate field `" + m.name + "`"));
      found[i] = &m.value;
    }
  }
  return found;
}

std::expected<std::string, std::string> text_of(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::type_error(v, "a string").describe());
  return v.as_string();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto text = text_of(*v);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<PlatformEntry, std::string> read_entry(const Value& v) {
  std::array<const Value*, 4> fields{};
  if (v.is_object()) {
    static constexpr std::array<std::string_view, 2> kKnown{"url", "signature"};
    auto found = known_members(v, kKnown);
    if (!found) return std::unexpected(found.error());
    fields = *found;
    if (fields[0] == nullptr) return std::unexpected(where(v, "missing field `url`"));
    if (fields[1] == nullptr) return std::unexpected(where(v, "missing field `signature`"));
  } else if (v.is_array()) {
    if (v.as_array().size() != 2)
      return std::unexpected(where(v, "invalid length " + std::to_string(v.as_array().size()) +
                                          ", expected struct PlatformEntry with 2 elements"));
    fields = {&v.as_array()[0], &v.as_array()[1], nullptr, nullptr};
  } else {
    return std::unexpected(json::type_error(v, "struct PlatformEntry").describe());
  }
  auto url = text_of(*fields[0]);
  if (!url) return std::unexpected(url.error());
  auto signature = text_of(*fields[1]);
  if (!signature) return std::unexpected(signature.error());
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

std::expected<std::map<std::string, PlatformEntry>, std::string> read_platforms(const Value* v) {
  std::map<std::string, PlatformEntry> out;
  if (v == nullptr) return out;
  if (!v->is_object()) return std::unexpected(json::type_error(*v, "a map").describe());
  for (const json::Member& m : v->as_object()) {
    auto entry = read_entry(m.value);
    if (!entry) return std::unexpected(entry.error());
    out.insert_or_assign(m.name, std::move(*entry));
  }
  return out;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_white_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return (b >= 0x09 && b <= 0x0d) || b == 0x20;
  }
  std::uint32_t cp = 0;
  if ((b & 0xe0) == 0xc0 && i + 1 < s.size()) {
    len = 2;
    cp = ((b & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
  } else if ((b & 0xf0) == 0xe0 && i + 2 < s.size()) {
    len = 3;
    cp = ((b & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
  } else {
    len = (b & 0xf8) == 0xf0 ? 4 : 1;
    return false;
  }
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::unexpected(doc.error().describe());
  std::array<const Value*, 4> fields{};
  if (doc->is_object()) {
    static constexpr std::array<std::string_view, 4> kKnown{"version", "notes", "pub_date", "platforms"};
    auto found = known_members(*doc, kKnown);
    if (!found) return std::unexpected(found.error());
    fields = *found;
    if (fields[0] == nullptr) return std::unexpected(where(*doc, "missing field `version`"));
  } else if (doc->is_array()) {
    const auto& items = doc->as_array();
    if (items.empty() || items.size() > 4)
      return std::unexpected(where(
          *doc, "invalid length " + std::to_string(items.size()) + ", expected struct Manifest with 1 to 4 elements"));
    for (std::size_t i = 0; i < items.size(); ++i) fields[i] = &items[i];
    // Trailing values left out take their defaults; given as null they are refused below
    // like null in an object, except notes and pub_date.
  } else {
    return std::unexpected(json::type_error(*doc, "struct Manifest").describe());
  }
  Manifest out;
  auto version = text_of(*fields[0]);
  if (!version) return std::unexpected(version.error());
  out.version = std::move(*version);
  auto notes = optional_text(fields[1]);
  if (!notes) return std::unexpected(notes.error());
  out.notes = std::move(*notes);
  auto pub_date = optional_text(fields[2]);
  if (!pub_date) return std::unexpected(pub_date.error());
  out.pub_date = std::move(*pub_date);
  auto platforms = read_platforms(fields[3]);
  if (!platforms) return std::unexpected(platforms.error());
  out.platforms = std::move(*platforms);
  return out;
}

std::optional<std::int64_t> rfc3339_to_ms(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // The separator at 10 may be any single character, but one byte of UTF-8 only.
  if (static_cast<unsigned char>(s[10]) >= 0x80) return std::nullopt;
  static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

std::optional<std::string> signed_file_name(std::string_view comment) {
  std::size_t i = 0;
  while (i < comment.size()) {
    std::size_t len = 1;
    if (is_white_space_at(comment, i, len)) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < comment.size() && !is_white_space_at(comment, i, len)) i += len;
    const std::string_view piece = comment.substr(start, std::min(i, comment.size()) - start);
    if (piece.starts_with("file:")) {
      if (piece.size() == 5) return std::nullopt;
      return std::string(piece.substr(5));
    }
  }
  return std::nullopt;
}

bool names_release(std::string_view file_name, std::string_view version) {
  const std::string needle = "_" + std::string(version) + "_";
  return file_name.find(needle) != std::string_view::npos;
}

}  // namespace qv::core::updater

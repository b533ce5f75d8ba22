/*
 * Reads a comma-separated filter text into directives and decides from them whether an event is
 * written. parse splits and trims the pieces, parse_directive turns each into a target and a
 * threshold, and the constructor removes duplicates, sorts by target length and records the
 * highest threshold. enabled depends on that order, because it stops at the first directive that
 * matches.
 */
#include "platform/log/filter.hpp"

#include <algorithm>

#include "platform/json/utf8.hpp"

namespace qv::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lowers ASCII letters only, so the result does not depend on the locale. An unknown word gives
// nullopt, which lets parse_directive go on to try it as a target.
std::optional<LevelFilter> parse_level(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off" || lower == "0") return LevelFilter::Off;
  if (lower == "error" || lower == "1") return LevelFilter::Error;
  if (lower == "warn" || lower == "2") return LevelFilter::Warn;
  if (lower == "info" || lower == "3") return LevelFilter::Info;
  if (lower == "debug" || lower == "4") return LevelFilter::Debug;
  if (lower == "trace" || lower == "5") return LevelFilter::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

std::optional<Directive> parse_directive(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried first, so a bare "info" or "3" is a level for every target and not a target
    // of that name.
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), LevelFilter::Trace};
    return std::nullopt;
  }
  const std::string_view target = trim(piece.substr(0, eq));
  // Splitting at the first '=' leaves a second one in the level, so "a=b=info" fails on the level
  // "b=info".
  const std::string_view level = trim(piece.substr(eq + 1));
  // An empty target is refused here, so "=info" is malformed; only a bare level yields the empty
  // target.
  if (!valid_target(target)) return std::nullopt;
  auto lf = parse_level(level);
  if (!lf) return std::nullopt;
  return Directive{std::string(target), *lf};
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "?";
}

Filter::Filter(std::vector<Directive> ds) : directives_(std::move(ds)) {
  // Later directives for the same target replace earlier ones.
  std::vector<Directive> unique;
  // Walking backwards meets the last directive for a target first: "a=info,a=debug" keeps debug.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // Puts the empty target last, as the fallback. Different targets of equal length cannot both be
  // prefixes of one name, so their relative order does not affect enabled.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  directives_ = std::move(unique);
  for (const Directive& d : directives_) max_ = std::max(max_, d.threshold);
}

// Dereferenced without a test, so kDefaultSpec must stay a text that parse accepts.
Filter Filter::default_filter() { return *parse(kDefaultSpec); }

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> ds;
  while (true) {
    const auto comma = spec.find(',');
    const std::string_view piece = trim(spec.substr(0, comma));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      ds.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return Filter(std::move(ds));
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return default_filter();
  const std::string_view v(value);
  if (!qv::json::is_valid_utf8(v)) return default_filter();
  if (auto f = parse(v)) return std::move(*f);
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto l = static_cast<std::uint8_t>(level);
  // With no directives max_ is Off, which is 0, so every level is refused here.
  if (l > static_cast<std::uint8_t>(max_)) return false;
  for (const Directive& d : directives_) {
    // The first match is final even when it refuses: with "info,ab=off" an error from "ab::c" is
    // dropped, although the bare level would pass it. The prefix is compared as plain text, so
    // "ab" also matches "abc".
    if (target.starts_with(d.target)) return l <= static_cast<std::uint8_t>(d.threshold);
  }
  return false;
}

}  // namespace qv::log

#pragma once
// Which events are written: a list of directives, each a level alone (every target) or a
// target prefix with a level ("quorvane_core=info"), read from a comma-separated text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::log {

// Event levels, from the least to the most verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A directive's threshold: events at this level or a less verbose one pass. Off passes none.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level) noexcept;

struct Directive {
  std::string target;  // empty: every target
  LevelFilter threshold = LevelFilter::Trace;
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // A filter without directives: enables nothing.
  Filter() = default;

  // "warn,quorvane_core=info,quorvane_lib=info"
  static constexpr std::string_view kDefaultSpec = "warn,quorvane_core=info,quorvane_lib=info";
  static Filter default_filter();

  // Parses comma-separated directives; empty pieces are dropped. Nothing when any piece is
  // malformed. A piece is `level`, `target` (all levels of that target) or `target=level`;
  // levels are trace, debug, info, warn, error, off (any case) or 0 (off) to 5 (trace);
  // targets use letters, digits, '_', ':', '-', '.'.
  static std::optional<Filter> parse(std::string_view spec);

  // The filter for a value of the QV_LOG variable: unset (null) or not valid UTF-8 -> the
  // default; empty -> no directives (nothing is written); malformed -> the default, silently.
  static Filter from_env_value(const char* value);

  // Whether an event passes: the directive with the longest target that is a prefix of the
  // event's target decides (a later one wins a tie); without one, nothing passes.
  bool enabled(Level level, std::string_view target) const noexcept;

  // The most verbose level any directive lets through (Off for none): a quick first test.
  LevelFilter max_threshold() const noexcept { return max_; }

  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  explicit Filter(std::vector<Directive> ds);
  std::vector<Directive> directives_;  // sorted: longest target first
  LevelFilter max_ = LevelFilter::Off;
};

}  // namespace qv::log

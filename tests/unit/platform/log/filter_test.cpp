/*
 * Checks how a log filter is built from an environment value and which events it lets through.
 * Each case builds one filter and puts its probes to it, a probe being a level, a target and the
 * expected decision. Broken values are expected to behave like an unset one, so those cases share
 * a list of probes.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace qv::log {
namespace {

struct Probe {
  Level level;
  std::string target;
  bool expected;
};

struct FilterCase {
  std::string name;
  // Null and the empty string differ: unset gives the default filter, while empty logs nothing.
  const char* env;  // null: unset
  std::vector<Probe> probes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class EnvFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(EnvFilter, DecidesPerTargetAndLevel) {
  const Filter f = Filter::from_env_value(GetParam().env);
  for (const Probe& p : GetParam().probes) {
    EXPECT_EQ(f.enabled(p.level, p.target), p.expected) << level_name(p.level) << " " << p.target;
  }
}

// Tells the default filter from a partly applied value: if the leading debug of
// "debug,quorvane_core=trace,=info" survived, the second probe would be let through.
const std::vector<Probe> kDefaultProbes = {
    {Level::Info, "quorvane_core::instance", true}, {Level::Debug, "quorvane_core::aws::errors", false},
    {Level::Info, "quorvane_lib::tray", true},      {Level::Warn, "aws_sdk_s3::client", true},
    {Level::Info, "aws_sdk_s3::client", false},     {Level::Error, "hyper", true},
};

// In longest_prefix_wins, quorvane_core::sync::engine matches two directives and takes trace from
// the longer one, quorvane_core::accounts gets info, and other falls back to the bare warn.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvFilter,
    ::testing::Values(
        FilterCase{"unset_is_default", nullptr, kDefaultProbes},
        FilterCase{"malformed_piece_discards_all", "debug,quorvane_core=trace,=info", kDefaultProbes},
        FilterCase{"bad_level_discards_all", "quorvane_core=loud,info", kDefaultProbes},
        FilterCase{"invalid_utf8_is_default", "\xFF", kDefaultProbes},
        FilterCase{"span_form_is_not_supported", "quorvane_core[run]=debug", kDefaultProbes},
        FilterCase{
            "empty_logs_nothing", "", {{Level::Error, "quorvane_core::instance", false}, {Level::Error, "x", false}}},
        FilterCase{"commas_only_log_nothing", ",,", {{Level::Error, "quorvane_core", false}}},
        FilterCase{"debug_alone_enables_everyone",
                   "debug",
                   {{Level::Debug, "aws_sdk_s3::client", true},
                    {Level::Debug, "quorvane_core::x", true},
                    {Level::Trace, "quorvane_core::x", false}}},
        FilterCase{"longest_prefix_wins",
                   "warn,quorvane_core=info,quorvane_core::sync=trace",
                   {{Level::Trace, "quorvane_core::sync::engine", true},
                    {Level::Debug, "quorvane_core::accounts", false},
                    {Level::Info, "quorvane_core::accounts", true},
                    {Level::Info, "other", false}}},
        FilterCase{"target_alone_means_all_levels",
                   "quorvane_lib",
                   {{Level::Trace, "quorvane_lib::tray", true}, {Level::Error, "other", false}}},
        FilterCase{"off_and_case_and_spaces",
                   " INFO , quorvane_core = OFF ",
                   {{Level::Error, "quorvane_core::instance", false}, {Level::Info, "other", true}}},
        FilterCase{"later_directive_replaces_earlier", "x=error,x=debug", {{Level::Debug, "x::y", true}}}),
    [](const auto& info) { return info.param.name; });

TEST(Filter, MaxThresholdAllowsAQuickReject) {
  // The maximum is the most verbose level that any directive allows. The default lets some targets
  // log at Info, so Info is the answer although others stop at Warn.
  EXPECT_EQ(Filter::default_filter().max_threshold(), LevelFilter::Info);
  EXPECT_EQ(Filter::from_env_value("").max_threshold(), LevelFilter::Off);
}

}  // namespace
}  // namespace qv::log

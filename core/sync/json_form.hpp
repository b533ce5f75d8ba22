#pragma once
// Helpers the sync files share: reading an object whose unknown keys are retained, and the
// two-space pretty form of a value.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/sync/job.hpp"
#include "platform/json/value.hpp"

namespace qv::core::sync {

// Refuses a known key given twice; fills `retained` with every other key (a repeated one keeps
// its last value). The refusal is the reader's text.
std::expected<void, std::string> split_known_keys(const qv::json::Value& object,
                                                  std::initializer_list<std::string_view> known,
                                                  RetainedKeys& retained);

// Pretty JSON with two spaces per level: "[]" and "{}" for empty containers, `"key": value`.
void append_pretty(std::string& out, const qv::json::Value& v, int indent = 0);

// A number value holding the decimal text of `n`.
qv::json::Value number_value(std::int64_t n);
qv::json::Value number_value(std::uint64_t n);

}  // namespace qv::core::sync

#pragma once
// Reading CoreError records back from stored files (a retry table's lastError, a sync log
// line's error). Lenient on member order and unknown members, strict on the kind, on every
// field's type and on required fields. Refusals are JSON reader errors with a position; they
// are for the log, never for the user.

#include <expected>
#include <optional>
#include <string_view>

#include "core/error/core_error.hpp"
#include "platform/json/reader.hpp"

namespace qv::core {

// Reads one record from a value of a parsed document. Refuses anything but an object (null
// included), a missing or repeated "kind", an unknown kind name, a repeated field of the
// kind, a missing required field (the first in declared order is named) and a field of the
// wrong type. Members of other names are skipped whatever they hold. The array form is not
// admitted.
std::expected<CoreError, qv::json::Error> deserialize_core_error(const qv::json::Value& value);

// As deserialize_core_error, but null gives no error.
std::expected<std::optional<CoreError>, qv::json::Error> deserialize_optional_core_error(const qv::json::Value& value);

// The same over a whole document holding one record (parsed strictly: UTF-8, depth 128,
// nothing but white space after the value).
std::expected<CoreError, qv::json::Error> deserialize_core_error(std::string_view document);
std::expected<std::optional<CoreError>, qv::json::Error> deserialize_optional_core_error(std::string_view document);

}  // namespace qv::core

#pragma once
// Reading of environment variables through a replaceable lookup, so that configuration code
// can be tested without touching the process environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::aws {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv). An empty value counts as unset.
EnvLookup process_environment();

}  // namespace qv::aws

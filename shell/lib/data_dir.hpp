#pragma once
// The per-user data directory: $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::shell {

// Fails (with a description) when neither an absolute XDG_DATA_HOME nor a home directory is
// known. Creates nothing.
std::expected<std::filesystem::path, std::string> resolve_data_dir(std::string_view identifier);

}  // namespace qv::shell

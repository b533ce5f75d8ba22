#pragma once
// The application configuration: identity, the window "main", the page's content-security
// policy and the embedded page. Fixed at build time; nothing here is read from the user's
// machine.

#include <string_view>

#include "platform/desktop/app.hpp"

namespace qv::shell {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kVersion = "0.4.1";
// Reverse-domain identifier; names the per-user data folder.
inline constexpr std::string_view kIdentifier = "com.quorvane.objectbrowse";
// The page is served at quorvane://localhost/; the http form of the asset host would be
// quorvane.localhost.
inline constexpr std::string_view kAssetScheme = "quorvane";
inline constexpr std::string_view kMainWindowLabel = "main";

// The release content-security policy.
desktop::ContentSecurityPolicy release_policy();

// The generated table of the embedded page (see cmake/Assets.cmake).
desktop::AssetTable embedded_assets();

// The whole configuration, as the desktop layer takes it. Cannot fail.
desktop::AppConfig build_app_context();

}  // namespace qv::shell

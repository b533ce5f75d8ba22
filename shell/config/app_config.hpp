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

// A development build (the dev preset): it can load the page from the development server.
inline constexpr bool kDevelopmentBuild = QV_DEV_PAGE_BUILD != 0;
// The development server of the page (ui/, `npm run dev`) and its WebSocket endpoint.
inline constexpr std::string_view kDevelopmentPageOrigin = "http://localhost:1420";
inline constexpr std::string_view kDevelopmentSocket = "ws://localhost:1420";
// The environment variable that, set to "1", makes a development build load its page from the
// development server. Other builds do not read it.
inline constexpr std::string_view kDevelopmentPageVariable = "QV_DEV_PAGE";

// The release content-security policy.
desktop::ContentSecurityPolicy release_policy();
// The development policy: the release policy with inline styles (the development server injects
// the style sheets as style elements) and the development server's WebSocket endpoint.
desktop::ContentSecurityPolicy development_policy();

// The configuration as a build with the given page source has it: `development_page` true gives
// the development server's page under the development policy, false the embedded page under
// the release policy.
desktop::AppConfig build_app_context(bool development_page);

// The generated table of the embedded page (see cmake/Assets.cmake).
desktop::AssetTable embedded_assets();

// The one switch for the development page, read from the environment on each call: true only
// in a development build started with QV_DEV_PAGE=1. The page source of the configuration and
// the window's navigation rule both follow it.
bool development_page_requested();

// The whole configuration, as the desktop layer takes it: the development page only when
// development_page_requested(). Cannot fail.
desktop::AppConfig build_app_context();

}  // namespace qv::shell

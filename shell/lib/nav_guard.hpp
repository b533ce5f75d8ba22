#pragma once
// The window's navigation rule: only the application's own page.

#include <string_view>

#include "platform/desktop/url.hpp"

namespace qv::shell {

// True for http(s)://<asset scheme>.localhost/... and <asset scheme>://localhost/...; false for
// every other URL (another host, an IP address, a capitalised host of the asset scheme, any
// other scheme). Port, user, path, query and fragment are not looked at.
bool allow_navigation(const desktop::Url& url);

}  // namespace qv::shell

#pragma once
// The window's navigation rule: only the application's own page.

#include <string_view>

#include "platform/desktop/url.hpp"

namespace qv::shell {

// True for http(s)://<asset scheme>.localhost/... and <asset scheme>://localhost/...; false for
// every other URL (another host, an IP address, a capitalised host of the asset scheme, any
// other scheme). Port, user, path, query and fragment are not looked at.
// When the development page is asked for (a development build started with QV_DEV_PAGE=1, the
// switch that also picks the page's source), pages of the development server's origin
// (http://localhost:1420) are admitted as well; otherwise they are not.
bool allow_navigation(const desktop::Url& url);

// The rule itself, with the development server's origin admitted or not.
bool allow_navigation(const desktop::Url& url, bool admit_development_page);

}  // namespace qv::shell

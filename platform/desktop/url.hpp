#pragma once
// The window's navigation decisions read addresses with the shared URL parser.

#include "platform/url/url.hpp"

namespace qv::desktop {

using url::Url;
using url::parse_url;
using url::is_special_scheme;

}  // namespace qv::desktop

#pragma once
// The window's navigation decisions read addresses with the shared URL parser.

#include "platform/url/url.hpp"

namespace qv::desktop {

using url::is_special_scheme;
using url::parse_url;
using url::Url;

}  // namespace qv::desktop

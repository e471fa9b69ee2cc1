#pragma once

#include <string_view>

namespace korvel {

// Whether `url` is an absolute URL (RFC 3986 syntax, ASCII only, percent-escapes well formed)
// whose scheme is exactly "https", compared case-sensitively, and that names a host. A link the
// catalogue shows must open a page, so "https:terms" without a host is refused too.
bool isHTTPSTermsLinkURL(std::string_view url);

}  // namespace korvel

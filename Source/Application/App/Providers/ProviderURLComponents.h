#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A URL split into its RFC 3986 components (the split of its Appendix B), each checked against
// the characters its grammar allows. An empty query or fragment ("…?", "…#") is present and
// empty, unlike an absent one. Plain value; any thread.
struct ProviderURLComponents {
    std::optional<std::string> scheme;    // as written; not lower-cased
    std::optional<std::string> userInfo;  // everything before the last "@" of the authority
    std::optional<std::string> host;      // present with an authority; an IP literal keeps its brackets
    std::optional<std::string> port;      // digits only, possibly empty ("h:")
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // None for text the grammar does not allow: spaces, controls, non-ASCII, "%" without two
    // hexadecimal digits, a malformed scheme, port or IP literal, or a bracket outside the host.
    static std::optional<ProviderURLComponents> parse(std::string_view text);

    // The URL these components spell; none when they cannot spell one that parses back to them
    // (a relative path after an authority, a path starting "//" without one, a bad component).
    std::optional<std::string> string() const;

    friend bool operator==(const ProviderURLComponents&, const ProviderURLComponents&) = default;
};

}  // namespace korvel

/*
 * Judges a URL by cutting it from left to right: the scheme, the authority, the path with its
 * query, then the fragment. Each piece is checked against its own set of characters, and the first
 * failure refuses the whole URL. Nothing is decoded or rewritten on the way.
 */
#include "KORVELCore/Catalogue/TermsLinkURL.h"

#include <algorithm>
#include <string>

namespace korvel {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is one of `allowed` or starts a two-digit percent-escape.
template <class Allowed>
bool onlyAllowed(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text. For "%41" the test is 2 >= 3 and passes; for
            // "%4" it is 2 >= 2 and refuses.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/'; }

bool hostValid(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // The size test refuses "[]", which has nothing between its brackets. Percent-escapes are
        // not accepted inside a literal.
        if (host.size() < 3 || host.back() != ']') return false;
        const auto literal = host.substr(1, host.size() - 2);
        return std::all_of(literal.begin(), literal.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
    }
    return onlyAllowed(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); });
}

bool authorityValid(std::string_view authority) {
    // Splitting at the last '@' leaves any earlier one in the user info, where it is not an
    // allowed character, so "a@b@host" is refused.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userInfo = authority.substr(0, at);
        if (!onlyAllowed(userInfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) return false;
        authority.remove_prefix(at + 1);
    }
    // The port starts at the last ':' after any bracketed literal.
    const auto literalEnd = authority.rfind(']');
    const auto colon = authority.rfind(':');
    std::string_view host = authority;
    // In "[::1]:443" the last ':' is at 5, after the ']' at 4, so "443" is the port. In "[::1]" it
    // is at 2, inside the brackets, so the whole text is the host. An empty port, as in "host:",
    // is accepted.
    if (colon != std::string_view::npos && (literalEnd == std::string_view::npos || colon > literalEnd)) {
        const auto port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), isDigit)) return false;
        host = authority.substr(0, colon);
    }
    return hostValid(host);
}

}  // namespace

bool isHTTPSTermsLinkURL(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto scheme = url.substr(0, colon);
    if (!isAlpha(scheme.front())) return false;
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
        return false;
    }
    if (scheme != "https") return false;

    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // With no delimiter the search gives npos; the minimum turns that into the full length, which
    // keeps remove_prefix in range.
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    if (!authorityValid(rest.substr(0, authorityEnd))) return false;
    rest.remove_prefix(authorityEnd);

    std::string_view fragment;
    // The fragment is cut off at the first '#', so a second '#' lands in the fragment and is
    // refused there.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    const auto pathOrQuery = [](char c) { return isPathCharacter(c) || c == '?'; };
    return onlyAllowed(rest, pathOrQuery) && onlyAllowed(fragment, pathOrQuery);
}

}  // namespace korvel

/*
 * Splits a URL reference into its components and joins them again, without decoding or normalising
 * anything. `parse` consumes the text from left to right, checks each part against its permitted
 * characters and gives up on the first bad one. `string` proves its result by parsing it again. An
 * absent part stays distinct from an empty one, so "p?" has an empty query and "p" has none.
 */
#include "Providers/ProviderURLComponents.h"

namespace korvel {
namespace {

// Explicit ASCII ranges do not depend on the locale. Bytes outside ASCII match none of these
// classes, so such text must arrive percent-encoded.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Whether every character is unreserved, a sub-delimiter, one of `extra`, or a "%" with two
// hexadecimal digits.
bool consistsOf(std::string_view text, std::string_view extra) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (c == '%') {
            if (index + 2 >= text.size() || !isHexDigit(text[index + 1]) || !isHexDigit(text[index + 2])) return false;
            // Skips the two digits, and the loop then steps past the last of them. In "a%2Fb" the
            // next character examined is "b"; "%4" is refused because a digit is missing.
            index += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (const char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// An IP literal between brackets: an IPv6 address (hexadecimal digits, ":" and a dotted tail)
// or an "IPvFuture" form.
bool validIPLiteral(std::string_view literal) {
    // The minimum of three characters guarantees that `inside` is not empty, which
    // `inside.front()` below relies on.
    if (literal.size() < 3 || literal.front() != '[' || literal.back() != ']') return false;
    const std::string_view inside = literal.substr(1, literal.size() - 2);
    if (inside.front() == 'v' || inside.front() == 'V') {
        const std::size_t dot = inside.find('.');
        // Needs at least one digit between "v" and the dot and one character after it: "v1.a" has
        // its dot at 2 and passes, "v.a" has it at 1 and fails.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size()) return false;
        for (const char c : inside.substr(1, dot - 1)) {
            if (!isHexDigit(c)) return false;
        }
        const std::string_view rest = inside.substr(dot + 1);
        for (const char c : rest) {
            if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
        }
        return true;
    }
    if (inside.find(':') == std::string_view::npos) return false;
    for (const char c : inside) {
        if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') return validIPLiteral(host);
    return consistsOf(host, "");
}

// Accepts an empty port, as in "host:", and sets no upper bound on the number.
bool validPort(std::string_view port) {
    for (const char c : port) {
        if (!isDigit(c)) return false;
    }
    return true;
}

constexpr std::string_view pathExtra = ":@/";
constexpr std::string_view queryExtra = ":@/?";

}  // namespace

std::optional<ProviderURLComponents> ProviderURLComponents::parse(std::string_view text) {
    ProviderURLComponents parts;
    std::string_view rest = text;

    // ^(([^:/?#]+):)?
    const std::size_t schemeEnd = rest.find_first_of(":/?#");
    // A colon counts only when it comes before any "/", "?" or "#". "a/b:c" is therefore all path,
    // while "localhost:8080" gives the scheme "localhost" and the path "8080".
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 && rest[schemeEnd] == ':') {
        const std::string_view scheme = rest.substr(0, schemeEnd);
        if (!validScheme(scheme)) return std::nullopt;
        parts.scheme = std::string(scheme);
        rest.remove_prefix(schemeEnd + 1);
    }
    // (//([^/?#]*))?
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t authorityEnd = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authorityEnd);
        rest.remove_prefix(authority.size());
        // Splits at the last "@". An earlier one lands in the user information, where it is not
        // permitted, so "a@b@h" is refused.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            if (!consistsOf(userInfo, ":")) return std::nullopt;
            parts.userInfo = std::string(userInfo);
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        if (authority.starts_with("[")) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // The port is sought only after the bracket, because the address has colons of its
            // own: "[::1]:8080" gives the host "[::1]" and the port "8080".
            host = authority.substr(0, close + 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                parts.port = std::string(after.substr(1));
            }
        } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            // With several colons the earlier ones stay in the host and fail its check, so
            // "a:b:80" is refused.
            host = authority.substr(0, colon);
            parts.port = std::string(authority.substr(colon + 1));
        }
        if (!validHost(host) || (parts.port && !validPort(*parts.port))) return std::nullopt;
        parts.host = std::string(host);
    }
    // ([^?#]*)(\?([^#]*))?(#(.*))?
    const std::size_t pathEnd = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, pathEnd);
    if (!consistsOf(path, pathExtra)) return std::nullopt;
    parts.path = std::string(path);
    rest.remove_prefix(path.size());
    if (rest.starts_with("?")) {
        const std::size_t hash = rest.find('#');
        // The length leaves out the "?" itself: in "?a=b#c" the hash is at 4, so three characters
        // are taken, "a=b".
        const std::string_view query = rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
        if (!consistsOf(query, queryExtra)) return std::nullopt;
        parts.query = std::string(query);
        rest.remove_prefix(1 + query.size());
    }
    if (rest.starts_with("#")) {
        const std::string_view fragment = rest.substr(1);
        if (!consistsOf(fragment, queryExtra)) return std::nullopt;
        parts.fragment = std::string(fragment);
    }
    return parts;
}

std::optional<std::string> ProviderURLComponents::string() const {
    // These three refusals cover parts that would change meaning when joined: the host "h" and the
    // path "x" would run together as "//hx", a path starting with "//" would be read as an
    // authority, and user information or a port has no place without a host.
    if (host && !path.empty() && path.front() != '/') return std::nullopt;
    if (!host && path.starts_with("//")) return std::nullopt;
    if (!host && (userInfo || port)) return std::nullopt;
    std::string text;
    if (scheme) text += *scheme + ":";
    if (host) {
        text += "//";
        if (userInfo) text += *userInfo + "@";
        text += *host;
        if (port) text += ":" + *port;
    }
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    // Catches what the checks above do not, including characters a part may not hold. Without a
    // scheme, the path "a:b" would come back as the scheme "a" and the path "b", so there is no
    // string for it.
    if (parse(text) != *this) return std::nullopt;
    return text;
}

}  // namespace korvel

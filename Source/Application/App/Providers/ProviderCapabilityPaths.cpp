// The two paths discovery builds from outside text: the connection's optional metadata path and
// a model ID as one path component. Both refuse anything that could climb out of the API base.

#include "Providers/ProviderCapabilities.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string_view>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Providers/ProviderClientError.h"

namespace korvel {
namespace {

constexpr std::size_t maximumPathBytes = 160;
constexpr std::size_t maximumModelIDBytes = 512;

bool isASCIIAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether splitting at every "/" gives an empty, "." or ".." segment.
bool hasUnsafeSegment(std::string_view text) {
    // "a//b", "/a", "a/" and an empty text all produce an empty segment and count as unsafe. Only
    // whole segments are compared, so "a..b" and "..." pass.
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view segment = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

void ProviderCapabilities::validatePath(const std::optional<std::string>& path) {
    // Returning on an empty path also protects `front()` and `back()` below, which need at least
    // one character.
    if (!path || path->empty()) return;
    const std::string_view text = *path;
    const bool allowedCharacters = std::all_of(text.begin(), text.end(), [](char c) {
        return isASCIIAlphanumeric(c) || c == '-' || c == '_' || c == '/' || c == '.';
    });
    // "%" is not among the allowed characters, so a ".." cannot be slipped in percent-encoded; ":"
    // and "?" keep out schemes and queries. "v1/capabilities" passes, "../models" does not.
    if (text.size() > maximumPathBytes || text.front() == '/' || text.back() == '/' || !allowedCharacters || hasUnsafeSegment(text)) {
        throw ProviderClientError::invalid(
            "The optional capability path must be relative to the API base, such as capabilities. URLs, queries and parent paths are not "
            "allowed.");
    }
}

std::optional<std::string> ProviderCapabilities::modelPathComponent(std::string_view modelID) {
    // Segments are checked on the raw ID, because after encoding every "/" has become "%2F" and
    // the segments can no longer be seen.
    if (modelID.empty() || modelID.size() > maximumModelIDBytes || hasUnsafeSegment(modelID)) return std::nullopt;
    std::size_t offset = 0;
    while (offset < modelID.size()) {
        // `decodeNext` moves `offset` forward, which is what ends the loop. Working by code point
        // rather than byte also finds format characters outside ASCII, such as a zero-width
        // joiner.
        const int category = unicode::generalCategory(unicode::decodeNext(modelID, offset));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return std::nullopt;
    }
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(modelID.size());
    for (const char c : modelID) {
        if (isASCIIAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(c);
        } else {
            // Without the unsigned cast, a byte from 0x80 up could be negative and index outside
            // the digits. "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            encoded.push_back('%');
            encoded.push_back(hexDigits[byte >> 4]);
            encoded.push_back(hexDigits[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace korvel

/*
 * Parses dotted versions, prints them and orders them. Parsing keeps trailing zero components, so
 * description gives back as many as were written, while the comparison pads the shorter version
 * with zeros. Equality goes through the same comparison.
 */
#include "KORVELAnnouncements/AppVersion.h"

#include <algorithm>
#include <limits>

namespace korvel {

std::optional<AppVersion> AppVersion::parse(std::string_view text) {
    AppVersion version;
    std::size_t start = 0;
    while (true) {
        // With no further dot, npos is cut to the text's size. A trailing dot, as in "1.", leaves
        // start at the size, so the empty piece is refused.
        const std::size_t end = std::min(text.find('.', start), text.size());
        if (end == start || version.components.size() == maximumComponents) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = start; i < end; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') return std::nullopt;
            const std::int64_t digit = c - '0';
            // Tested before multiplying, so the next line cannot overflow: after
            // 922337203685477580 a digit 7 still fits and an 8 is refused.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        version.components.push_back(value);
        if (end == text.size()) return version;
        start = end + 1;
    }
}

std::string AppVersion::description() const {
    std::string text;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(components[i]);
    }
    return text;
}

std::strong_ordering operator<=>(const AppVersion& a, const AppVersion& b) {
    const std::size_t length = std::max(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t left = i < a.components.size() ? a.components[i] : 0;
        const std::int64_t right = i < b.components.size() ? b.components[i] : 0;
        if (left != right) return left <=> right;
    }
    return std::strong_ordering::equal;
}

}  // namespace korvel

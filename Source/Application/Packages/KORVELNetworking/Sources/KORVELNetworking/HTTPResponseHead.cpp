/*
 * Looks up a header by name across all received fields and merges repeats into one value.
 */
#include "KORVELNetworking/HTTPResponseHead.h"

namespace korvel {

namespace {

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z alone, independent of the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> HTTPResponseHead::headerValue(std::string_view name) const {
    std::optional<std::string> joined;
    for (const HTTPHeaderField& field : headerFields) {
        // Fields "Vary: Accept" and "vary: Origin" give "Accept, Origin". A header present with an
        // empty value gives an empty string, not none.
        if (!equalIgnoringASCIICase(field.name, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += field.value;
        } else {
            joined = field.value;
        }
    }
    return joined;
}

}  // namespace korvel

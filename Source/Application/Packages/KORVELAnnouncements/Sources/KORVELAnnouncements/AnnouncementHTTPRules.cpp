/*
 * Checks and tidies two HTTP header values by plain byte operations: an entity tag is refused or
 * loses its weak mark, and a content type is cut down to its lower-case type.
 */
#include "KORVELAnnouncements/AnnouncementHTTPRules.h"

namespace korvel {

bool isAnnouncementEntityTagSendable(std::string_view tag) {
    return tag.size() <= announcementMaximumEntityTagBytes && tag.find_first_of("\r\n") == std::string_view::npos;
}

std::optional<std::string> cleanedAnnouncementEntityTag(const std::optional<std::string>& etag) {
    if (!etag || !isAnnouncementEntityTagSendable(*etag)) return std::nullopt;
    // The check above sees the tag as received, so a weak tag of 513 bytes is dropped although its
    // stripped form would have only 511.
    if (etag->starts_with("W/")) return etag->substr(2);
    return etag;
}

std::string announcementMediaTypeEssence(std::string_view contentType) {
    std::string_view first;
    // Empty pieces are skipped, but a piece of spaces counts as found: ";;Text/HTML; q=1" gives
    // "text/html", while " ;text/html" gives an empty result.
    while (!contentType.empty()) {
        const std::size_t semicolon = contentType.find(';');
        const std::string_view piece = contentType.substr(0, semicolon);
        if (!piece.empty()) {
            first = piece;
            break;
        }
        if (semicolon == std::string_view::npos) break;
        contentType.remove_prefix(semicolon + 1);
    }
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t start = first.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    first = first.substr(start, first.find_last_not_of(space) - start + 1);
    std::string essence(first);
    for (char& c : essence) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return essence;
}

}  // namespace korvel

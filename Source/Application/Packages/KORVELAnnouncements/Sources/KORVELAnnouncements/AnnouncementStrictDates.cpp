/*
 * Reads a strict date from a JSON object or throws a decoding error that names the key. Both
 * readers share one helper and differ only in accepting absence.
 */
#include "KORVELAnnouncements/AnnouncementStrictDates.h"

#include <string>

#include "KORVELCore/Foundation/DateStrictISO8601.h"

namespace korvel {

namespace {

Date strictDate(const JSONObjectReader& reader, std::string_view key) {
    const auto text = reader.required<std::string>(key);
    const auto date = parseStrictISO8601(text);
    if (!date) {
        DecodingError error(DecodingError::Kind::dataCorrupted, "not a whole-second UTC date \"" + text + "\"");
        // The text was already read successfully, so this later failure has to add the key itself.
        error.prependPath(std::string(key));
        throw error;
    }
    return *date;
}

}  // namespace

Date requiredStrictDate(const JSONObjectReader& reader, std::string_view key) { return strictDate(reader, key); }

std::optional<Date> optionalStrictDate(const JSONObjectReader& reader, std::string_view key) {
    if (!reader.contains(key)) return std::nullopt;
    return strictDate(reader, key);
}

}  // namespace korvel

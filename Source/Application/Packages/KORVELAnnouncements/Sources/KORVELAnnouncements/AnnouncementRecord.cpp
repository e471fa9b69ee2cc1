/*
 * Converts one announcement record to and from a JSON object, with its dates as text that is
 * parsed strictly on the way back.
 */
#include "KORVELAnnouncements/AnnouncementRecord.h"

#include "KORVELAnnouncements/AnnouncementStrictDates.h"

namespace korvel {

namespace {

// Passes absence through, so that the writer leaves the key out.
std::optional<std::string> dateText(const std::optional<Date>& date) {
    return date ? std::optional<std::string>(date->iso8601()) : std::nullopt;
}

}  // namespace

JSON toJSON(const AnnouncementRecord& record) {
    return JSONObjectWriter()
        .field("identity", record.identity)
        .field("publishedAt", record.publishedAt.iso8601())
        .field("firstReceivedAt", record.firstReceivedAt.iso8601())
        .optional("firstShownAt", dateText(record.firstShownAt))
        .optional("lastShownAt", dateText(record.lastShownAt))
        .optional("readAt", dateText(record.readAt))
        .optional("suppressedAt", dateText(record.suppressedAt))
        .take();
}

void fromJSON(const JSON& json, AnnouncementRecord& record) {
    const JSONObjectReader reader(json);
    // Values are matched to fields by position, and neighbouring dates share a type, so a swapped
    // pair would still compile. Braces evaluate left to right, so the first bad member in this
    // order is the one reported, before the record is assigned.
    record = {reader.required<AnnouncementIdentity>("identity"),
              requiredStrictDate(reader, "publishedAt"),
              requiredStrictDate(reader, "firstReceivedAt"),
              optionalStrictDate(reader, "firstShownAt"),
              optionalStrictDate(reader, "lastShownAt"),
              optionalStrictDate(reader, "readAt"),
              optionalStrictDate(reader, "suppressedAt")};
}

}  // namespace korvel

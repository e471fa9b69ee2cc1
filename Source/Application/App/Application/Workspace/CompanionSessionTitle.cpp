/*
 * Writes companion titles as name, separator and local time, and recognises such titles later by
 * taking them apart again. The title stores no time zone, so recognition reads its time as UTC and
 * checks whether the distance to the Session's activity could be a zone offset. Titles that carry
 * an offset are compared by exact second instead. Both paths share one strict ICU formatter, so
 * writing and parsing follow the same calendar and locale.
 */
#include "Application/Workspace/CompanionSessionTitle.h"

#include <cmath>
#include <memory>
#include <optional>

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace korvel::CompanionSessionTitle {

namespace {

constexpr std::string_view separator = " \xC2\xB7 ";  // " · "

std::unique_ptr<icu::SimpleDateFormat> formatter(const char* pattern, const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return nullptr;
    // The format takes ownership of the calendar. Zone and leniency are settings of that calendar,
    // so they must come after this call or they would be lost with the old one.
    format->adoptCalendar(new icu::GregorianCalendar(zone, icu::Locale("en_US_POSIX"), status));
    format->setTimeZone(zone);
    // Strict parsing rejects impossible dates such as 2024-02-30, which would otherwise roll over
    // into March.
    format->setLenient(false);
    return U_SUCCESS(status) ? std::move(format) : nullptr;
}

// The whole date text must parse; the result in seconds since 1970.
std::optional<double> parse(std::string_view text, const char* pattern) {
    std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone("UTC"));
    auto format = formatter(pattern, *utc);
    if (!format) return std::nullopt;
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition position(0);
    const UDate parsed = format->parse(unicode, position);
    // ICU stops quietly at the first character it cannot use, so the end position is compared with
    // the length to refuse trailing text.
    if (position.getErrorIndex() >= 0 || position.getIndex() != unicode.length()) return std::nullopt;
    return parsed / 1000.0;
}

// The text after "<name> · ", when the title has that prefix.
std::optional<std::string_view> dateText(std::string_view title, std::string_view displayName) {
    // The length check keeps the substr calls below within range, which would otherwise throw on a
    // short title.
    if (title.size() < displayName.size() + separator.size()) return std::nullopt;
    if (title.substr(0, displayName.size()) != displayName) return std::nullopt;
    if (title.substr(displayName.size(), separator.size()) != separator) return std::nullopt;
    return title.substr(displayName.size() + separator.size());
}

std::int64_t wholeSecond(double seconds) { return static_cast<std::int64_t>(std::floor(seconds)); }

}  // namespace

Date lastAcceptedActivity(const KORVELSession& session) {
    for (auto turn = session.turns.rbegin(); turn != session.turns.rend(); ++turn) {
        if (turn->role == KORVELTurnRole::user) return turn->createdAt;
    }
    return session.createdAt;
}

std::string currentTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string result;
    id.toUTF8String(result);
    return result;
}

std::string make(Date activeAt, KORVELCompanionCharacter character, const std::string& timeZoneID) {
    // ICU answers an unknown identifier with a zone that behaves like GMT, so the title then shows
    // GMT time.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZoneID)));
    auto format = formatter("yyyy-MM-dd HH:mm:ss", *zone);
    icu::UnicodeString text;
    // ICU counts milliseconds, Date seconds. Without a formatter the text stays empty and the
    // title ends after the separator.
    if (format) format->format(activeAt.unixTime() * 1000.0, text);
    std::string date;
    text.toUTF8String(date);
    return std::string(displayName(character)) + std::string(separator) + date;
}

std::vector<std::string> automaticNames(KORVELCompanionCharacter character) {
    switch (character) {
        // Two names count for this character, so titles beginning with either one are recognised.
        case KORVELCompanionCharacter::oska: return {"NYLA", "OSKA"};
        case KORVELCompanionCharacter::korvel: return {"KORVEL"};
        case KORVELCompanionCharacter::tarin: return {"TARIN"};
    }
    return {};
}

bool isLegacyAutomaticTitle(std::string_view title, const KORVELSession& session, std::string_view displayName) {
    const auto text = dateText(title, displayName);
    if (!text) return false;
    const auto parsed = parse(*text, "yyyy-MM-dd HH:mm:ss ZZZZZ");
    if (!parsed) return false;
    const std::int64_t second = wholeSecond(*parsed);
    for (const KORVELTurn& turn : session.turns) {
        if (turn.role == KORVELTurnRole::user) {
            if (wholeSecond(turn.createdAt.unixTime()) == second) return true;
            // Only the first user turn is compared; later ones must not match, and the Session's
            // creation time remains as the last chance.
            break;
        }
    }
    return wholeSecond(session.createdAt.unixTime()) == second;
}

bool isAutomaticLocalTitle(std::string_view title, Date activeAt, std::string_view displayName) {
    const auto text = dateText(title, displayName);
    if (!text || text->size() != 19) return false;
    const auto parsed = parse(*text, "yyyy-MM-dd HH:mm:ss");
    if (!parsed) return false;
    const std::int64_t difference = wholeSecond(*parsed) - wholeSecond(activeAt.unixTime());
    // For activity at 12:00:00 UTC, a title reading 14:00:00 differs by 7200 seconds, or 8 quarter
    // hours, and matches; 12:10:00 differs by 600 and does not. The bounds are -12 and +14 hours
    // in seconds.
    return difference % 900 == 0 && difference >= -43200 && difference <= 50400;
}

bool isAutomaticTitle(const KORVELSession& session, KORVELCompanionCharacter character) {
    const Date activity = lastAcceptedActivity(session);
    for (const std::string& name : automaticNames(character)) {
        // The local form is tested against the last user turn, the legacy form against the first
        // one or the creation time, so the whole Session is passed there.
        if (isAutomaticLocalTitle(session.title, activity, name) || isLegacyAutomaticTitle(session.title, session, name)) return true;
    }
    return false;
}

}  // namespace korvel::CompanionSessionTitle

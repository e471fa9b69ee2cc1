/*
 * Turns a turn and its presentation into the strings a message card shows, speaks and uses as
 * identifiers. The timing label joins the results of the timestamp and duration formatters; the
 * other functions stand alone. Nearly everything is computed afresh from the arguments and the
 * current default locale. The exception is the date format, which each thread caches between
 * calls.
 */
#include "Views/Workspace/SessionMessageTexts.h"

#include <QLocale>
#include <QString>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace korvel {

namespace {
constexpr const char* separator = " \u00B7 ";
}

MessageModelLabel messageModelLabel(const SessionMessagePresentation& presentation) {
    // The disclosure is app text and not a model's reply, so its help and spoken label say that no
    // request was sent. The ordinary label below gives the exact id and revision in its help.
    if (presentation.isAppModelDisclosure) {
        return MessageModelLabel{
            "Selected model \u00B7 " + presentation.modelDisplayName, "info.circle",
            "KORVEL app information from the selected model configuration; no inference request was sent.",
            "App information. Selected model " + presentation.modelDisplayName + ". No model request sent."};
    }
    return MessageModelLabel{presentation.modelDisplayName, "shippingbox",
                             "Exact model: " + presentation.modelID + " @ " + presentation.modelRevision,
                             "Model " + presentation.modelDisplayName};
}

MessageTimingLabel messageTimingLabel(const SessionMessagePresentation& presentation) {
    std::string text = presentation.timestampVerb + " " + localizedMessageTimestamp(presentation.timestampDate);
    // The duration is tested for presence and not for zero: a stored 0 still adds "Duration 0 ms",
    // while a missing one leaves the verb and time alone.
    if (presentation.durationSeconds) text += separator + std::string("Duration ") + localizedMessageDuration(*presentation.durationSeconds);
    return MessageTimingLabel{text, presentation.timestampVerb + " " + presentation.timestampDate.iso8601()};
}

std::string localizedMessageDuration(double seconds) {
    const QLocale locale;
    // The unit is chosen before rounding. In an English locale 0.25 gives "250 ms", 0.9996 rounds
    // to 1000 and reads "1,000 ms", and 12.34 gives "12.3 sec".
    if (seconds < 1) {
        // std::round rounds halves away from zero.
        const auto milliseconds = static_cast<qlonglong>(std::round(seconds * 1000));
        return (locale.toString(milliseconds) + QStringLiteral(" ms")).toStdString();
    }
    return (locale.toString(seconds, 'f', 1) + QStringLiteral(" sec")).toStdString();
}

std::string localizedMessageTimestamp(Date date) {
    // Making the format is many times dearer than using it: one per thread, made again only when
    // the locale changes (a format is not safe to share between threads).
    thread_local std::string formatLocale;
    thread_local std::unique_ptr<icu::DateFormat> format;
    const std::string localeName = QLocale().name().toStdString();
    if (!format || formatLocale != localeName) {
        const icu::Locale locale(localeName.c_str());
        // ICU returns null when it cannot make the format. The reset then leaves the cache empty,
        // so this call falls back to ISO 8601 and the next one tries again.
        format.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, locale));
        formatLocale = localeName;
    }
    if (!format) return date.iso8601();
    // The format keeps the time zone it was made in; the default one may have changed since.
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // setTimeZone() copies the zone, so the local pointer still owns and frees its own. The
    // comparison is by value, as createDefault() returns a new object on each call.
    if (zone && format->getTimeZone() != *zone) format->setTimeZone(*zone);
    icu::UnicodeString formatted;
    // UDate counts milliseconds since the Unix epoch, hence the factor: 1.5 seconds becomes 1500.
    format->format(static_cast<UDate>(date.unixTime() * 1000.0), formatted);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string displayedMessageText(const KORVELTurn& turn) {
    std::string answer = turn.finalAnswerText();
    // The placeholders are for streaming turns alone. A turn in another state with no answer
    // returns the empty string.
    if (turn.state != KORVELTurnState::streaming || !answer.empty()) return answer;
    return turn.reasoningText() ? "Waiting for final answer\u2026" : "Thinking\u2026";
}

std::string messageSourceID(const UUID& turnID) {
    std::string text = turnID.uuidString();
    // Changes ASCII letters only, independent of the locale; digits and hyphens pass through, so
    // "3f-a1" would become "3F-A1".
    for (char& character : text) {
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    return text;
}

bool showsTheSameMessage(const KORVELTurn& a, const KORVELTurn& b) {
    // A turn field that starts to affect the card must be added here, or two turns differing only
    // in that field will count as the same message.
    return a.id == b.id && a.text == b.text && a.state == b.state && a.completedAt == b.completedAt && a.errorMessage == b.errorMessage &&
           a.reasoningSegments == b.reasoningSegments && a.rawModelOutput == b.rawModelOutput &&
           a.reasoningPresentation == b.reasoningPresentation && a.origin == b.origin && a.modelID == b.modelID &&
           a.modelRevision == b.modelRevision && a.createdAt == b.createdAt && a.requestID == b.requestID &&
           a.requestSnapshot.has_value() == b.requestSnapshot.has_value();
}

std::string assistantDisplayName(std::optional<KORVELCompanionCharacter> character) {
    return std::string(displayName(character.value_or(KORVELCompanionCharacter::korvel)));
}

}  // namespace korvel

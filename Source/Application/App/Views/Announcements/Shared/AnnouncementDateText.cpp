/*
 * Turns a date into text in three ICU steps: the Qt locale becomes an ICU locale, the skeleton
 * becomes that locale's best pattern, and the pattern formats the date. The public functions
 * differ only in their skeleton, and a failing setup step gives an empty string.
 */
#include "Views/Announcements/Shared/AnnouncementDateText.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace korvel {

namespace {

QString formatted(Date date, const QLocale& locale, const char* skeleton) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
    if (U_FAILURE(status)) return {};
    const std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    if (U_FAILURE(status)) return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat format(pattern, icuLocale, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // ICU counts in milliseconds, so a unixTime of 1.5 seconds is passed as 1500.
    format.format(date.unixTime() * 1000.0, text);
    // Both string types hold UTF-16. The length is passed because the buffer need not end in a
    // null.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

QString announcementLongDate(Date date, const QLocale& locale) { return formatted(date, locale, "yMMMMd"); }
QString announcementMediumDate(Date date, const QLocale& locale) { return formatted(date, locale, "yMMMd"); }
QString announcementDayAndMonth(Date date, const QLocale& locale) { return formatted(date, locale, "MMMd"); }

}  // namespace korvel

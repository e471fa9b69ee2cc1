/*
 * Turns one history row into the strings a list draws and a screen reader speaks. The title, the
 * detail parts and the spoken label are built from the row's item and its optional record, with
 * fixed words passed through one translation context. A row without a record comes out as unread
 * and not hidden.
 */
#include "Views/Announcements/Shared/AnnouncementHistoryRowPresentation.h"

#include <QCoreApplication>

#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Views/Announcements/Shared/AnnouncementDateText.h"
#include "Views/Shell/QtText.h"

namespace korvel {

namespace {

constexpr std::size_t messageTitleCharacters = 80;

QString translated(const char* text) { return QCoreApplication::translate("AnnouncementHistoryListView", text); }

std::string leadingGraphemes(std::string_view text, std::size_t count) {
    std::string result;
    std::size_t taken = 0;
    // Counting graphemes keeps an emoji or an accented letter whole at the cut. The limit is
    // tested before appending, so with a count of 80 the 81st grapheme ends the walk, and a
    // shorter text is returned entire.
    unicode::forEachGraphemeWhile(text, [&](std::string_view grapheme) {
        if (taken == count) return false;
        result.append(grapheme);
        ++taken;
        return true;
    });
    return result;
}

}  // namespace

AnnouncementHistoryRowPresentation presentAnnouncementHistoryRow(const AnnouncementHistoryRow& row, const QLocale& locale) {
    const AnnouncementItem& item = row.item;
    AnnouncementHistoryRowPresentation presentation;
    // A title that is present but empty still wins over the message.
    if (item.title) {
        presentation.title = qt(*item.title);
    } else if (item.message) {
        presentation.title = qt(leadingGraphemes(*item.message, messageTitleCharacters));
    } else {
        presentation.title = translated("Announcement");
    }
    const bool isRead = row.record && row.record->isRead();
    const bool isSuppressed = row.record && row.record->isSuppressed();
    presentation.isUnread = !isRead;
    presentation.detailParts << announcementMediumDate(item.publishedAt, locale);
    if (row.record && row.record->firstShownAt) {
        // The separator and the trailing space belong to the translated text, so a translation has
        // to keep them.
        presentation.detailParts << translated("· seen ") + announcementDayAndMonth(*row.record->firstShownAt, locale);
    }
    if (isSuppressed) presentation.detailParts << translated("· hidden");
    if (row.ineligibility) presentation.detailParts << QStringLiteral("· ") + qt(row.ineligibility->description());

    QStringList label;
    label << (isRead ? translated("Read") : translated("Unread"));
    label << (item.title ? qt(*item.title) : translated("Announcement"));
    if (isSuppressed) label << translated("hidden");
    presentation.accessibleLabel = label.join(QStringLiteral(", "));
    return presentation;
}

}  // namespace korvel

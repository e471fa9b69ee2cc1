#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include "KORVELAnnouncements/AnnouncementHistoryRow.h"

namespace korvel {

// What one row of the announcement history shows and says.
struct AnnouncementHistoryRowPresentation {
    // The item's title, else the first 80 user-perceived characters of its message, else
    // "Announcement".
    QString title;
    // No record, or a record not read: the accent dot and a semibold title.
    bool isUnread = true;
    // The detail line's parts in order: the publication date (day, abbreviated month, year);
    // "· seen <day and month>" once shown; "· hidden" when suppressed; "· <ineligibility>".
    QStringList detailParts;
    // "Read" or "Unread", the title (or "Announcement": never the message), and "hidden" when
    // suppressed, joined with ", ".
    QString accessibleLabel;

    friend bool operator==(const AnnouncementHistoryRowPresentation&, const AnnouncementHistoryRowPresentation&) = default;
};

AnnouncementHistoryRowPresentation presentAnnouncementHistoryRow(const AnnouncementHistoryRow& row, const QLocale& locale = QLocale());

}  // namespace korvel

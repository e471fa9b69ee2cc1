#pragma once

#include <QLocale>
#include <QString>

#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Dates as the announcement views show them, with the parts fixed and their order, separators and
// month names the locale's (ICU's best pattern for a skeleton), in the process's time zone.
// The day, the full month name and the year: "December 18, 2026" in en_US.
QString announcementLongDate(Date date, const QLocale& locale = QLocale());
// The day, the abbreviated month name and the year: "Dec 18, 2026".
QString announcementMediumDate(Date date, const QLocale& locale = QLocale());
// The day and the abbreviated month name: "Dec 18".
QString announcementDayAndMonth(Date date, const QLocale& locale = QLocale());

}  // namespace korvel

/*
 * Decides whether a history row is listed under a chosen filter, going by the read and suppressed
 * marks of its record.
 */
#include "KORVELAnnouncements/AnnouncementHistoryFilter.h"

namespace korvel {

bool keeps(AnnouncementHistoryFilter filter, const AnnouncementHistoryRow& row) {
    switch (filter) {
        case AnnouncementHistoryFilter::all:
            return true;
        case AnnouncementHistoryFilter::unread:
            return !row.record || (!row.record->isRead() && !row.record->isSuppressed());
        case AnnouncementHistoryFilter::hidden:
            return row.record && row.record->isSuppressed();
    }
    // Reached only by a value outside the three cases, which then shows nothing.
    return false;
}

}  // namespace korvel

#pragma once

#include <utility>
#include <vector>

#include "KORVELAnnouncements/AnnouncementItem.h"

namespace korvel {

// What the announcements window shows: the pending items it was opened for, one at a time in the
// given order, or the history. Equal when the kind and the items are.
struct KORVELAnnouncementsMode {
    enum class Kind { pending, history };
    Kind kind = Kind::history;
    std::vector<AnnouncementItem> items;

    static KORVELAnnouncementsMode pending(std::vector<AnnouncementItem> items) { return {Kind::pending, std::move(items)}; }
    static KORVELAnnouncementsMode history() { return {Kind::history, {}}; }

    // Pending with no items shows the history as well.
    bool showsHistory() const { return kind == Kind::history || items.empty(); }

    friend bool operator==(const KORVELAnnouncementsMode&, const KORVELAnnouncementsMode&) = default;
};

}  // namespace korvel

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KORVELAnnouncements/AnnouncementItem.h"

namespace korvel {

// One announcement as the shell hands it to the announcements window: its storage key and the
// text it is listed by.
struct AnnouncementShellItem {
    std::string id;
    std::string title;

    // The item's storage key with its title, else its message.
    static AnnouncementShellItem of(const AnnouncementItem& item) { return {item.id(), item.title.value_or(item.message.value_or(""))}; }

    friend bool operator==(const AnnouncementShellItem&, const AnnouncementShellItem&) = default;
};

// What the announcements window shows: the pending items it was opened for, or the history.
struct KORVELAnnouncementsMode {
    enum class Kind { pending, history };
    Kind kind = Kind::history;
    std::vector<AnnouncementShellItem> items;

    static KORVELAnnouncementsMode pending(std::vector<AnnouncementShellItem> items) { return {Kind::pending, std::move(items)}; }
    static KORVELAnnouncementsMode pending(const std::vector<AnnouncementItem>& items) {
        std::vector<AnnouncementShellItem> rows;
        rows.reserve(items.size());
        for (const AnnouncementItem& item : items) rows.push_back(AnnouncementShellItem::of(item));
        return pending(std::move(rows));
    }
    static KORVELAnnouncementsMode history() { return {Kind::history, {}}; }
};

}  // namespace korvel

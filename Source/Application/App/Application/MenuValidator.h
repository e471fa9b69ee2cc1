#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Application/MainMenuLayout.h"

namespace korvel {

// What an item of the menu bar shows at one moment: its title, its key chord as the shortcut
// column shows it (empty for none), whether it is enabled and, for the two View toggles, whether
// it carries a check mark.
struct MenuItemState {
    std::string title;
    std::string shortcutText;
    bool enabled = true;
    std::optional<bool> checked;

    friend bool operator==(const MenuItemState&, const MenuItemState&) = default;
};

// Everything validation reads, taken at that moment: the key window, the Session it shows (the one
// its window state selects, looked up again in the workspace model), the global shortcuts'
// registration, whether the primary window is on screen (exists, visible, not minimised), the
// companion preference and the unread announcements.
struct MenuValidationContext {
    struct KeySession {
        bool isPinned = false;
        bool isArchived = false;
    };

    bool hasKeyWindow = false;
    std::optional<KeySession> keySession;
    bool isSessionShortcutRegistered = false;
    bool isCompanionShortcutRegistered = false;
    bool isPrimaryWindowOnScreen = false;
    bool isCompanionEnabled = false;
    std::int64_t unreadAnnouncements = 0;
};

// Decides every item's title, shortcut text, enabled state and check mark. Pure.
//
// The Session items follow the key window's Session: without one "Detach This Session",
// "Attach Files…", "Pin Session", "Archive Session" and "Export Session…" are disabled; an archived
// Session can be restored, detached and exported but not pinned or given files. The View toggles
// are always enabled; while a global shortcut is registered its chord stands in the shortcut
// column, and while it is not, the title says so and the column is empty. The window commands
// need a key window; everything else is always enabled.
namespace MenuValidator {

MenuItemState validate(const MainMenuItem& item, const MenuValidationContext& context);

// "Show Session Window" or "Show Session Window (Ctrl+Alt+S unavailable)".
std::string sessionWindowTitle(bool isRegistered);
// "Show Companion" or "Show Companion (Ctrl+Alt+C unavailable)".
std::string companionTitle(bool isRegistered);
// "News & Announcements…", with " (N)" after it from one unread item on.
std::string announcementsTitle(std::int64_t unreadCount);

}  // namespace MenuValidator

}  // namespace korvel

/*
 * Computes the state of one menu item from a context captured beforehand. validate starts from the
 * item's own title and key, enabled and without a check state, and each case overrides only what
 * depends on the context; the title helpers supply the wording for items whose text varies with
 * registration or the unread count.
 */
#include "Application/MenuValidator.h"

namespace korvel::MenuValidator {

std::string sessionWindowTitle(bool isRegistered) {
    if (isRegistered) return "Show Session Window";
    return "Show Session Window (" + std::string(MainMenuLayout::sessionWindowShortcut) + " unavailable)";
}

std::string companionTitle(bool isRegistered) {
    if (isRegistered) return "Show Companion";
    return "Show Companion (" + std::string(MainMenuLayout::companionShortcut) + " unavailable)";
}

// Zero and negative counts both show the plain title; 3 gives a title ending in (3).
std::string announcementsTitle(std::int64_t unreadCount) {
    if (unreadCount < 1) return "News & Announcements…";
    return "News & Announcements… (" + std::to_string(unreadCount) + ")";
}

MenuItemState validate(const MainMenuItem& item, const MenuValidationContext& context) {
    using A = MainMenuAction;
    // An action without a case below returns this state unchanged. An empty checked means the item
    // has no check state at all, which differs from the false of an unchecked toggle.
    MenuItemState state{item.title, item.key, true, std::nullopt};
    const auto& session = context.keySession;
    switch (item.action) {
        case A::toggleSessionWindowFromViewMenu:
            state.title = sessionWindowTitle(context.isSessionShortcutRegistered);
            state.shortcutText = context.isSessionShortcutRegistered ? item.key : "";
            state.checked = context.isPrimaryWindowOnScreen;
            break;
        case A::toggleCompanionFromViewMenu:
            state.title = companionTitle(context.isCompanionShortcutRegistered);
            state.shortcutText = context.isCompanionShortcutRegistered ? item.key : "";
            state.checked = context.isCompanionEnabled;
            break;
        case A::togglePinnedSelectedSession:
            // && binds tighter than ?:, so a missing Session falls to the second title. A pinned
            // Session that is archived reads "Unpin Session" but stays disabled.
            state.title = session && session->isPinned ? "Unpin Session" : "Pin Session";
            state.enabled = session && !session->isArchived;
            break;
        case A::toggleArchivedSelectedSession:
            state.title = session && session->isArchived ? "Restore Session" : "Archive Session";
            state.enabled = session.has_value();
            break;
        case A::attachFilesToSelectedSession:
            state.enabled = session && !session->isArchived;
            break;
        case A::detachSelectedSession:
        case A::exportSelectedSession:
            state.enabled = session.has_value();
            break;
        case A::showAnnouncements:
            state.title = announcementsTitle(context.unreadAnnouncements);
            break;
        case A::performClose:
        case A::performMiniaturize:
        case A::performZoom:
        case A::toggleFullScreen:
        case A::toggleSidebar:
            state.enabled = context.hasKeyWindow;
            break;
        default:
            break;
    }
    return state;
}

}  // namespace korvel::MenuValidator

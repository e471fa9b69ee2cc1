/*
 * Checks the title, shortcut, enabled state and tick that MenuValidator derives for a menu item
 * from a context describing the application. The items are looked up in the real menu layout, so a
 * test also fails when an action has no entry there. Contexts start from their defaults and each
 * test sets just the fields it is about. The cases cover Session commands, the two view toggles,
 * the announcements count and commands that need a key window.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/MainMenuLayout.h"
#include "Application/MenuValidator.h"

using namespace korvel;

namespace {

// Returns the first entry with this action. ASSERT cannot be used in a function that returns a
// value, so a missing entry is recorded as a failure and the test goes on with a default item.
MainMenuItem item(MainMenuAction action) {
    for (const MainMenuSection& section : MainMenuLayout::sections()) {
        for (const MainMenuItem& entry : section.items) {
            if (entry.action == action) return entry;
        }
    }
    ADD_FAILURE() << "no item for " << mainMenuActionName(action);
    return {};
}

using Session = MenuValidationContext::KeySession;

// There is a key window even when the Session is empty, as with a window that has no selection.
MenuValidationContext withSession(std::optional<Session> session) {
    MenuValidationContext context;
    context.hasKeyWindow = true;
    context.keySession = session;
    return context;
}

}  // namespace

// Each Session item for each kind of key window: none (no window, an unregistered window such as
// Settings, a window without a selection all give none), a plain, a pinned and an archived Session.
TEST(MenuValidator, TheSessionItemsFollowTheKeyWindowsSession) {
    struct Case {
        const char* name;
        std::optional<Session> session;
        MainMenuAction action;
        std::string title;
        bool enabled;
    };
    using A = MainMenuAction;
    // The first flag is pinned, the second archived.
    const Session plain{false, false};
    const Session pinned{true, false};
    const Session archived{false, true};
    const Session pinnedAndArchived{true, true};
    // Title and enabled state are decided separately. An archived Session cannot be pinned or take
    // files, yet it can still be detached, exported and restored. When it is pinned as well, the
    // item keeps the title "Unpin Session" although it is disabled.
    const std::vector<Case> cases{
        {"none", std::nullopt, A::detachSelectedSession, "Detach This Session", false},
        {"none", std::nullopt, A::attachFilesToSelectedSession, "Attach Files…", false},
        {"none", std::nullopt, A::togglePinnedSelectedSession, "Pin Session", false},
        {"none", std::nullopt, A::toggleArchivedSelectedSession, "Archive Session", false},
        {"none", std::nullopt, A::exportSelectedSession, "Export Session…", false},
        {"none", std::nullopt, A::createSession, "New Session", true},
        {"none", std::nullopt, A::showSettings, "Settings…", true},
        {"plain", plain, A::detachSelectedSession, "Detach This Session", true},
        {"plain", plain, A::attachFilesToSelectedSession, "Attach Files…", true},
        {"plain", plain, A::togglePinnedSelectedSession, "Pin Session", true},
        {"plain", plain, A::toggleArchivedSelectedSession, "Archive Session", true},
        {"plain", plain, A::exportSelectedSession, "Export Session…", true},
        {"pinned", pinned, A::togglePinnedSelectedSession, "Unpin Session", true},
        {"archived", archived, A::toggleArchivedSelectedSession, "Restore Session", true},
        {"archived", archived, A::togglePinnedSelectedSession, "Pin Session", false},
        {"archived", archived, A::attachFilesToSelectedSession, "Attach Files…", false},
        {"archived", archived, A::detachSelectedSession, "Detach This Session", true},
        {"archived", archived, A::exportSelectedSession, "Export Session…", true},
        {"pinned and archived", pinnedAndArchived, A::togglePinnedSelectedSession, "Unpin Session", false},
    };
    for (const Case& c : cases) {
        const MenuItemState state = MenuValidator::validate(item(c.action), withSession(c.session));
        EXPECT_EQ(state.title, c.title) << c.name << " " << mainMenuActionName(c.action);
        EXPECT_EQ(state.enabled, c.enabled) << c.name << " " << mainMenuActionName(c.action);
        // No tick state at all, which is not the same as an unticked item: the view toggles below
        // carry true or false.
        EXPECT_FALSE(state.checked.has_value()) << c.name << " " << mainMenuActionName(c.action);
    }
}

TEST(MenuValidator, TheViewTogglesShowTheGlobalChordOnlyWhileItIsRegistered) {
    MenuValidationContext context;
    context.isSessionShortcutRegistered = true;
    context.isCompanionShortcutRegistered = true;
    // The two states are set to opposite values and swapped in the second half, so a toggle that
    // read the other one's state would fail. The title says "Show" whether or not the item is
    // ticked.
    context.isPrimaryWindowOnScreen = true;
    context.isCompanionEnabled = false;
    const MenuItemState session = MenuValidator::validate(item(MainMenuAction::toggleSessionWindowFromViewMenu), context);
    const MenuItemState companion = MenuValidator::validate(item(MainMenuAction::toggleCompanionFromViewMenu), context);
    // The fields are title, shortcut, enabled and checked. No key window is set, and the toggles
    // are enabled all the same.
    EXPECT_EQ(session, (MenuItemState{"Show Session Window", "Ctrl+Alt+S", true, true}));
    EXPECT_EQ(companion, (MenuItemState{"Show Companion", "Ctrl+Alt+C", true, false}));

    // Unregistered, the chord moves into the title; the item still works.
    context.isSessionShortcutRegistered = false;
    context.isCompanionShortcutRegistered = false;
    context.isPrimaryWindowOnScreen = false;
    context.isCompanionEnabled = true;
    EXPECT_EQ(MenuValidator::validate(item(MainMenuAction::toggleSessionWindowFromViewMenu), context),
              (MenuItemState{"Show Session Window (Ctrl+Alt+S unavailable)", "", true, false}));
    EXPECT_EQ(MenuValidator::validate(item(MainMenuAction::toggleCompanionFromViewMenu), context),
              (MenuItemState{"Show Companion (Ctrl+Alt+C unavailable)", "", true, true}));
}

TEST(MenuValidator, TheAnnouncementsTitleCarriesTheUnreadCountFromOne) {
    // Zero and a negative count both leave the plain title. Large counts are written in full,
    // without a cap or a thousands separator.
    for (const auto& [count, title] : std::vector<std::pair<std::int64_t, std::string>>{
             {-1, "News & Announcements…"}, {0, "News & Announcements…"}, {1, "News & Announcements… (1)"},
             {3, "News & Announcements… (3)"}, {1200, "News & Announcements… (1200)"}}) {
        MenuValidationContext context;
        context.unreadAnnouncements = count;
        const MenuItemState state = MenuValidator::validate(item(MainMenuAction::showAnnouncements), context);
        EXPECT_EQ(state.title, title) << count;
        EXPECT_TRUE(state.enabled);
    }
}

TEST(MenuValidator, WindowCommandsNeedAKeyWindowAndEditingAlwaysStaysOn) {
    using A = MainMenuAction;
    // Neither context has a Session, so the difference between the two comes from the key window
    // alone.
    MenuValidationContext none;
    MenuValidationContext some;
    some.hasKeyWindow = true;
    for (const A action : {A::performClose, A::performMiniaturize, A::performZoom, A::toggleFullScreen, A::toggleSidebar}) {
        EXPECT_FALSE(MenuValidator::validate(item(action), none).enabled) << mainMenuActionName(action);
        EXPECT_TRUE(MenuValidator::validate(item(action), some).enabled) << mainMenuActionName(action);
    }
    // Checked with the stricter context, the one without a key window.
    for (const A action : {A::undo, A::copy, A::arrangeInFront, A::terminate, A::exportRedactedDiagnostics, A::showThirdPartyNotices}) {
        EXPECT_TRUE(MenuValidator::validate(item(action), none).enabled) << mainMenuActionName(action);
    }
}

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Every command the application's menu bar carries: the shell's own and the standard window and
// editing commands, which act on the focus widget or the key window.
enum class MainMenuAction {
    separator,
    showAboutKORVEL,
    showSettings,
    terminate,
    createSession,
    createIndependentSessionWindow,
    detachSelectedSession,
    attachFilesToSelectedSession,
    togglePinnedSelectedSession,
    toggleArchivedSelectedSession,
    exportSelectedSession,
    performClose,
    undo,
    redo,
    cut,
    copy,
    paste,
    deleteSelection,
    selectAll,
    toggleSessionWindowFromViewMenu,
    toggleCompanionFromViewMenu,
    toggleSidebar,
    toggleFullScreen,
    performMiniaturize,
    performZoom,
    arrangeInFront,
    showSetupAssistant,
    showAboutInstalledModels,
    showAnnouncements,
    showEndUserLicenceAgreement,
    showPrivacyNotice,
    showThirdPartyNotices,
    exportRedactedDiagnostics,
};

// The action's name as the menu's tests and logs write it ("createSession", "performClose", …).
std::string_view mainMenuActionName(MainMenuAction action);

// One row of a menu: a separator, or a command with its first title and its key chord in the
// portable text form of a key sequence ("Ctrl+Shift+N"; empty for none). Titles of state-dependent
// items are rewritten by validation.
struct MainMenuItem {
    MainMenuAction action = MainMenuAction::separator;
    std::string title;
    std::string key;

    bool isSeparator() const { return action == MainMenuAction::separator; }
    friend bool operator==(const MainMenuItem&, const MainMenuItem&) = default;
};

struct MainMenuSection {
    std::string title;
    std::vector<MainMenuItem> items;

    friend bool operator==(const MainMenuSection&, const MainMenuSection&) = default;
};

namespace MainMenuLayout {

// The chord of the global Session-window and companion shortcuts as the menu shows them. The
// companion chord is the fixed default (Control, Option and the key labelled "C"), never one the
// user recorded.
inline constexpr std::string_view sessionWindowShortcut = "Ctrl+Alt+S";
inline constexpr std::string_view companionShortcut = "Ctrl+Alt+C";

// The menu bar in order: "KORVEL", "File", "Edit", "View", "Window", "Help". The two View items
// appear with the titles they have while their shortcuts are registered; the Window menu lists the
// open windows after its last row when it opens. "Enter Full Screen" uses the platform's
// full-screen key, F11 where the platform names none.
const std::vector<MainMenuSection>& sections();

// The key chord the menu gives `action`, in the same portable text form; empty for none. Other
// places that name a command's shortcut (tooltips) read it here, so they always say what works.
std::string_view keyOf(MainMenuAction action);

}  // namespace MainMenuLayout

}  // namespace korvel

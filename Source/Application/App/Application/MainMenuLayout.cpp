/*
 * Holds the whole menu bar as one constant table and answers two lookups on the actions: a stable
 * text name and the key chord. The names come from a switch that does not touch the table, while
 * the chord lookup walks the table itself, so a chord changed in a row is at once what the other
 * callers read. A new command therefore needs an enumerator, a case in the switch and a row in a
 * section. Nothing here runs a command or tracks whether it is enabled.
 */
#include "Application/MainMenuLayout.h"

namespace korvel {

// The switch has no default label, which lets a compiler warn when a new enumerator lacks a case.
// The returned views refer to string literals and stay valid for the whole run.
std::string_view mainMenuActionName(MainMenuAction action) {
    switch (action) {
        case MainMenuAction::separator: return "separator";
        case MainMenuAction::showAboutKORVEL: return "showAboutKORVEL";
        case MainMenuAction::showSettings: return "showSettings";
        case MainMenuAction::terminate: return "terminate";
        case MainMenuAction::createSession: return "createSession";
        case MainMenuAction::createIndependentSessionWindow: return "createIndependentSessionWindow";
        case MainMenuAction::detachSelectedSession: return "detachSelectedSession";
        case MainMenuAction::attachFilesToSelectedSession: return "attachFilesToSelectedSession";
        case MainMenuAction::togglePinnedSelectedSession: return "togglePinnedSelectedSession";
        case MainMenuAction::toggleArchivedSelectedSession: return "toggleArchivedSelectedSession";
        case MainMenuAction::exportSelectedSession: return "exportSelectedSession";
        case MainMenuAction::performClose: return "performClose";
        case MainMenuAction::undo: return "undo";
        case MainMenuAction::redo: return "redo";
        case MainMenuAction::cut: return "cut";
        case MainMenuAction::copy: return "copy";
        case MainMenuAction::paste: return "paste";
        // The one name that differs from its enumerator: `delete` is a C++ keyword and cannot be
        // used as an identifier.
        case MainMenuAction::deleteSelection: return "delete";
        case MainMenuAction::selectAll: return "selectAll";
        case MainMenuAction::toggleSessionWindowFromViewMenu: return "toggleSessionWindowFromViewMenu";
        case MainMenuAction::toggleCompanionFromViewMenu: return "toggleCompanionFromViewMenu";
        case MainMenuAction::toggleSidebar: return "toggleSidebar";
        case MainMenuAction::toggleFullScreen: return "toggleFullScreen";
        case MainMenuAction::performMiniaturize: return "performMiniaturize";
        case MainMenuAction::performZoom: return "performZoom";
        case MainMenuAction::arrangeInFront: return "arrangeInFront";
        case MainMenuAction::showSetupAssistant: return "showSetupAssistant";
        case MainMenuAction::showAboutInstalledModels: return "showAboutInstalledModels";
        case MainMenuAction::showAnnouncements: return "showAnnouncements";
        case MainMenuAction::showEndUserLicenceAgreement: return "showEndUserLicenceAgreement";
        case MainMenuAction::showPrivacyNotice: return "showPrivacyNotice";
        case MainMenuAction::showThirdPartyNotices: return "showThirdPartyNotices";
        case MainMenuAction::exportRedactedDiagnostics: return "exportRedactedDiagnostics";
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer, since
    // each enumerator returns above.
    return "unknown";
}

namespace MainMenuLayout {

// Callers get a reference to the shared table, not a copy. It is constant and lives until the
// program ends, so references and views into it may be kept during normal running.
const std::vector<MainMenuSection>& sections() {
    using A = MainMenuAction;
    // A default item already is a separator with empty title and key. The table stores copies of
    // it, so this local may go out of scope after the call.
    const MainMenuItem separator{};
    // Built on the first call only, and the language guarantees that concurrent first calls
    // initialise it once. Titles and chords are therefore fixed from then on; a title that follows
    // the application's state has to be changed in the built menu, not here. The shortcut
    // constants are string views, hence their explicit conversion to strings.
    static const std::vector<MainMenuSection> layout{
        {"KORVEL",
         {
             {A::showAboutKORVEL, "About KORVEL", ""},
             separator,
             {A::showSettings, "Settings…", "Ctrl+,"},
             separator,
             {A::terminate, "Quit KORVEL", "Ctrl+Q"},
         }},
        {"File",
         {
             {A::createSession, "New Session", "Ctrl+Shift+N"},
             {A::createIndependentSessionWindow, "New Independent Session Window", ""},
             separator,
             {A::detachSelectedSession, "Detach This Session", ""},
             {A::attachFilesToSelectedSession, "Attach Files…", "Ctrl+Shift+A"},
             separator,
             {A::togglePinnedSelectedSession, "Pin Session", ""},
             {A::toggleArchivedSelectedSession, "Archive Session", ""},
             separator,
             {A::exportSelectedSession, "Export Session…", "Ctrl+Shift+E"},
             separator,
             {A::performClose, "Close Window", "Ctrl+W"},
         }},
        {"Edit",
         {
             {A::undo, "Undo", "Ctrl+Z"},
             {A::redo, "Redo", "Ctrl+Shift+Z"},
             separator,
             {A::cut, "Cut", "Ctrl+X"},
             {A::copy, "Copy", "Ctrl+C"},
             {A::paste, "Paste", "Ctrl+V"},
             {A::deleteSelection, "Delete", ""},
             separator,
             {A::selectAll, "Select All", "Ctrl+A"},
         }},
        {"View",
         {
             {A::toggleSessionWindowFromViewMenu, "Show Session Window", std::string(sessionWindowShortcut)},
             {A::toggleCompanionFromViewMenu, "Show Companion", std::string(companionShortcut)},
             separator,
             {A::toggleSidebar, "Toggle Sidebar", "F9"},
             separator,
             {A::toggleFullScreen, "Enter Full Screen", "F11"},
         }},
        {"Window",
         {
             {A::performMiniaturize, "Minimize", "Ctrl+M"},
             {A::performZoom, "Zoom", ""},
             separator,
             {A::arrangeInFront, "Bring All to Front", ""},
         }},
        {"Help",
         {
             {A::showSetupAssistant, "KORVEL Setup Assistant…", ""},
             {A::showAboutInstalledModels, "About Installed Models…", ""},
             {A::showAnnouncements, "News & Announcements…", ""},
             separator,
             {A::showEndUserLicenceAgreement, "End User Licence Agreement…", ""},
             {A::showPrivacyNotice, "Privacy Notice…", ""},
             {A::showThirdPartyNotices, "Third-Party Notices…", ""},
             separator,
             {A::exportRedactedDiagnostics, "Export Redacted Diagnostics…", ""},
         }},
    };
    return layout;
}

// Searches in menu order and returns the first match; createSession, for example, yields
// "Ctrl+Shift+N" from the File section. Each command has a single row, so order makes no
// difference now, but a second row for the same action would have its chord ignored.
std::string_view keyOf(MainMenuAction action) {
    for (const MainMenuSection& section : sections()) {
        for (const MainMenuItem& item : section.items) {
            // The view points into the static table's string, so it outlives this call.
            if (item.action == action) return item.key;
        }
    }
    // An action without a row gives the same empty result as a row without a chord, so callers
    // cannot tell the two apart.
    return {};
}

}  // namespace MainMenuLayout

}  // namespace korvel

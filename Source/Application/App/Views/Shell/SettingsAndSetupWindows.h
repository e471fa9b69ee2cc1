#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Application/Setup/KORVELSetupStep.h"
#include "Views/Settings/CompanionSettingsEnvironment.h"

class QMainWindow;
class QWidget;

namespace korvel {

class Executor;
class KORVELPersonalisationPreferences;
class KORVELLaunchPreferences;
class KORVELAnnouncementCoordinator;
class UserDefaults;
class FolderChooser;
class KORVELAlertPresenting;
class KORVELMaintenanceCoordinator;
class ReaderService;
class MaintenancePageModel;
class KORVELAppearanceCoordinator;
class KORVELSetupAssistantCoordinator;
class KORVELSetupAssistantView;
class PrivateModePreferences;
class ProviderConnectionStore;
class SettingsView;
class SettingsWindowChrome;
class WorkspaceModel;

// The application's one Settings window and one setup assistant window: each is made on first use
// and kept when closed. Opening Settings rebuilds its content on the requested category and sizes
// and centres the window anew; opening the assistant brings an open (or minimised) one to the
// front as it is, and otherwise rebuilds it on the requested step, else the last recorded one.
// Closing an unfinished set-up asks first (`confirmSetupAssistantClose`).
//
// What belongs to the application delegate comes in as callbacks. Main thread only; everything
// given must outlive this object.
class SettingsAndSetupWindows final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* settingsTitle = "KORVEL Settings";
    static constexpr const char* setupTitle = "KORVEL Setup Assistant";

    struct Callbacks {
        // The main executor the Settings view's state and memory refresh run on.
        Executor* mainExecutor = nullptr;
        // The standard user defaults the Settings pages store their preferences in.
        std::shared_ptr<UserDefaults> defaults;
        // The application's announcements, for the About page's News tab; none when absent.
        std::function<KORVELAnnouncementCoordinator*()> announcements;
        // The start-up destination the General page chooses.
        std::function<KORVELLaunchPreferences*()> launchPreferences;
        // The friendly-name preference of the Personalisation page; none: the workspace's.
        std::function<KORVELPersonalisationPreferences*()> personalisationPreferences;
        // Gives up the start-up's pending presentation before any window the user asked for.
        std::function<void()> invalidateStartupPresentation;
        // Shows the primary workspace window (not as a start-up presentation).
        std::function<void()> showPrimaryWorkspace;
        // The primary workspace window, when there is one.
        std::function<QWidget*()> primaryWindow;
        // Passed to the Settings view: forgets consent after a factory reset.
        std::function<void()> resetFirstRunConsent;
        // Passed to the Settings view: the workspace's Client connections.
        std::function<ProviderConnectionStore*()> providerConnections;
        // Passed to the Settings view: the Private Mode preference the connection editor follows.
        std::function<PrivateModePreferences*()> privateModePreferences;
        // Whether the application is quitting.
        std::function<bool()> isTerminating;
        // Before the hand-over: makes sure a Session is there to show (prepareSetupHandOver).
        std::function<void()> prepareHandOver;
        // The application's one maintenance coordinator, which the Maintenance page shows.
        std::function<KORVELMaintenanceCoordinator*()> maintenanceCoordinator;
        // The workspace the Maintenance page works on, its folder chooser and the file manager.
        std::function<WorkspaceModel*()> workspace;
        std::function<FolderChooser*()> folderChooser;
        std::function<void(const std::filesystem::path&)> revealInFileManager;
        // Gives a new Maintenance page the places its System Settings live.
        std::function<void(MaintenancePageModel&)> configureMaintenancePage;
        // Passed to the Settings view: the application's Reader.
        std::function<ReaderService*()> reader;
        // What the Companion page reads from the desktop.
        CompanionSettingsEnvironment companion;
        // The visible frame of the screen a window goes to; none without a screen. Defaults to
        // the primary window's screen, else the window's own, else the primary screen.
        std::function<std::optional<QRect>(QWidget& window)> visibleScreenFrame;
    };

    SettingsAndSetupWindows(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant,
                            SettingsWindowChrome& settingsChrome, KORVELAlertPresenting& alerts, Callbacks callbacks,
                            QObject* parent = nullptr);
    ~SettingsAndSetupWindows() override;

    void openSettings(std::string_view initialCategory);
    void openSetupAssistant(std::optional<KORVELSetupStep> initialStep = std::nullopt);
    // True when the assistant may close: while quitting, once set-up is complete, or when the
    // user chose "Close Setup" (whose check box then sets the suppression flag).
    bool confirmSetupAssistantClose();

    // The windows, none before their first opening.
    QMainWindow* settingsWindow() const { return settingsWindow_; }
    QWidget* setupAssistantWindow() const;
    SettingsView* settingsView() const;
    KORVELSetupAssistantView* setupAssistantView() const;

private:
    void restoreSettingsWindowFrame();
    std::optional<QRect> screenFrameFor(QWidget& window) const;
    void closeSetupAssistant();
    void handOverFromSetup();

    KORVELAppearanceCoordinator& appearance_;
    KORVELSetupAssistantCoordinator& setupAssistant_;
    SettingsWindowChrome& settingsChrome_;
    KORVELAlertPresenting& alerts_;
    Callbacks callbacks_;
    QMainWindow* settingsWindow_ = nullptr;
    class SetupAssistantWindow;
    SetupAssistantWindow* setupWindow_ = nullptr;
    QPointer<SettingsView> settingsView_;
    QPointer<KORVELSetupAssistantView> setupView_;
};

}  // namespace korvel

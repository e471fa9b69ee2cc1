#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/AnnouncementGate.h"
#include "Application/KORVELAlert.h"
#include "Application/KORVELAnnouncementsMode.h"
#include "Application/MainMenuLayout.h"
#include "Application/MenuValidator.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowCommandRouter.h"
#include "Application/Workspace/WorkspaceWindowRestorationStore.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELPlatform/Async/SharedTask.h"
#include "KORVELPlatform/UserDefaults.h"
#include "Views/Workspace/SessionExportActions.h"

class QAction;
class QMainWindow;
class QWidget;

namespace korvel {

class CompanionDesktopController;
class DetachedSessionWindow;
class FileRevealer;
class FolderChooser;
class KORVELDiagnosticBundleService;
class KORVELSessionExportOptionsPanel;
class KORVELSessionExportService;
class LegalWindows;
class MainMenu;
class ObservationBridge;
class CompanionDesktopState;
class CompanionPrivacyBoundarySource;
class CompanionShortcutManager;
class KORVELMaintenanceCoordinator;
class InspectorWindowSizingCoordinator;
class KORVELAlertPresenting;
class KORVELAppearanceCoordinator;
class KORVELFirstRunConsentCoordinator;
class KORVELLaunchPreferences;
class KORVELPrimaryWorkspaceWindow;
class KORVELSetupAssistantCoordinator;
class KORVELStandardStartup;
class CompanionVoiceConversation;
class ReaderService;
class SettingsAndSetupWindows;
class SettingsWindowChrome;
class WorkspaceWindowState;

// The application's root object: it owns the coordinators that live as long as the program
// (reader, appearance, launch preferences, setup assistant, first-run consent, window
// restoration, command router, inspector sizing, Settings chrome), the workspace model (made on
// first use, at launch at the latest) and every top-level window it shows: the primary workspace
// window, the first-run agreement, Settings and the setup assistant.
//
// Until consent is valid (a record that accepts the required documents with a minimum age of 18)
// it shows no workspace window, starts no companion and begins no standard start-up; every such
// attempt shows the first-run agreement instead.
//
// Main thread only. The callbacks it hands out hold it through QPointer and do nothing once it
// is gone.
class KORVELApplicationDelegate final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* primaryWorkspaceIdentifier = "tech.quillmark.korvel.tessary.primary-workspace";
    static constexpr const char* primaryWorkspaceAutosaveName = "KORVELPrimaryWorkspace";
    static constexpr const char* firstRunAgreementTitle = "Welcome to KORVEL";
    static constexpr QSize primaryWorkspaceContentSize{1240, 780};

    // What the delegate is built over; the program takes every default, tests replace some.
    struct Environment {
        // Required: the main executor (the Qt event loop in the program).
        Executor* mainExecutor = nullptr;
        // Default: the standard user defaults.
        std::shared_ptr<UserDefaults> defaults;
        // Default: the consent record's standard location.
        std::optional<std::filesystem::path> consentRecordURL;
        // The workspace model's collaborators. Default: the standard defaults as reasoning
        // defaults and every other collaborator at its default.
        std::function<WorkspaceModel::Collaborators()> modelCollaborators;
        // Default: the shared companion state.
        std::shared_ptr<CompanionDesktopState> companion;
        // Default: a Reader without speech over `defaults`.
        std::shared_ptr<ReaderService> reader;
        // Default: the shared shortcut manager.
        std::shared_ptr<CompanionShortcutManager> shortcuts;
        // Default: modal message boxes.
        std::shared_ptr<KORVELAlertPresenting> alerts;
        // The visible area of the screen a new window goes to; default the primary screen's.
        std::function<std::optional<QRect>()> screenFrame;
        // Brings the application to the front; default raises and activates the active window.
        std::function<void()> activateApplication;
        // Asks the application to quit; default QCoreApplication::quit.
        std::function<void()> terminate;
        // Told the name of each operation that later work fills in ("presentAnnouncements", …).
        std::function<void(std::string_view operation)> recordPendingOperation;
        // The key window: the window of the focus; default QApplication::activeWindow.
        std::function<QWidget*()> keyWindow;
        // Default QApplication::beep.
        std::function<void()> beep;
        // Shows a file or folder selected in the file manager; default a FileRevealer.
        std::function<void(const std::filesystem::path&)> revealInFileManager;
        // Default the modal options panel.
        std::shared_ptr<KORVELSessionExportOptionsPanel> exportOptionsPanel;
        // Makes the export service of one export; default the application's.
        std::function<std::shared_ptr<KORVELSessionExportService>()> sessionExportService;
        // Default the application's.
        std::shared_ptr<KORVELDiagnosticBundleService> diagnosticBundleService;
        // Asks for the diagnostic bundle's folder; default the desktop's folder dialog.
        std::shared_ptr<FolderChooser> folderChooser;
        // Where exports and diagnostic bundles are written; default the application's background
        // pool.
        Executor* backgroundExecutor = nullptr;
        // Makes the announcements coordinator from the shell's configuration; default the
        // application's.
        KORVELAnnouncementCoordinatorFactory announcementCoordinatorFactory;
        // Whether the application is the active one; default Qt's application state.
        std::function<bool()> isApplicationActive;
        // What tells the companion of screen locks, sleep and user switches; default the
        // desktop's announcements on D-Bus.
        std::function<std::unique_ptr<CompanionPrivacyBoundarySource>()> companionPrivacyBoundaries;
    };

    static constexpr const char* diagnosticFolderTitle = "Choose KORVEL Diagnostic Folder";

    explicit KORVELApplicationDelegate(Environment environment);
    ~KORVELApplicationDelegate() override;

    // The program's entry: takes the data folder, refuses a second copy, makes the delegate and
    // calls `applicationDidFinishLaunching` once the event loop runs. Returns 0.
    // Makes the application's Reader over the main executor and the standard user defaults.
    using ReaderFactory = std::function<std::shared_ptr<ReaderService>(Executor& mainExecutor, std::shared_ptr<UserDefaults> defaults)>;
    // Runs the program; without a factory the Reader cannot speak.
    static int main(int argc, char** argv, const ReaderFactory& makeReader = {});
    // Names the running application: "KORVELTessary" as the application name (settings and data
    // folders follow it; never change it), "KORVEL Tessary" as the display name untitled alerts
    // and window-manager titles show, the version and the desktop file.
    static void nameApplication();

    // Removes the four reasoning preferences, so every reader sees its default.
    static void disableReasoningOutputPreferences(UserDefaults& defaults);

    // ---- Lazy collaborators ----
    WorkspaceModel& model();
    WorkspaceWindowState& primaryWindowState();
    CompanionDesktopController& companionDesktopController();
    KORVELAnnouncementCoordinator& announcementCoordinator();

    // ---- Launch ----
    void applicationDidFinishLaunching();
    bool consentIsValid() const;

    // ---- Standard start-up ----
    void beginStandardStartup();
    void invalidateStartupPresentation();
    // The Settings window's reset of the first-run consent: stops the start-up, then forgets consent.
    void resetFirstRunConsent();

    // ---- Presentation ----
    void showPrimaryWorkspace(bool isStartupPresentation);
    void startCompanionDesktop();
    bool showDefaultCompanion(bool isStartupPresentation);
    void presentFirstRunAgreement();
    void openSettings(std::string_view initialCategory);
    void openSetupAssistant(std::optional<KORVELSetupStep> initialStep = std::nullopt);

    // ---- Window lifecycle (KORVELApplicationDelegateLifecycle.cpp) ----
    // The primary window is about to close or be ordered out: the delegate forgets it and, when no
    // workspace is left on screen, releases the idle runtime workers.
    void primaryWorkspaceCloseRequested(KORVELPrimaryWorkspaceWindow& window);
    // Follows a window of the shell: its accepted closes, (de)minimising and activation.
    void watchWindow(QWidget& window);
    // A window of the shell is closing (its close was accepted).
    void windowWillClose(QWidget& window);
    void windowDidMiniaturize(QWidget& window);
    void windowDidDeminiaturize(QWidget& window);
    // Forgets the primary window; a workspace window closing drops the start-up presentation.
    void prepareWorkspaceWindowForClose(QWidget& window);
    // Starts the idle-worker release unless one is pending; it releases nothing while a workspace
    // window or the companion is on screen or the companion is on.
    void releaseIdleWorkersIfNoWorkspaceIsVisible();
    // A second launch asked this copy to come forward (the desktop's "reopen").
    void applicationShouldHandleReopen();
    void applicationDidBecomeActive();
    bool isIdleWindowCleanupPending() const { return idleWindowCleanupTask_.has_value(); }
    // Watches the primary window's loss of activation: hidden by other means than a close, it is
    // forgotten as if closed.
    void observePrimaryWorkspaceClose(KORVELPrimaryWorkspaceWindow& window);
    // After the companion was shown: restores the runtime once a pending release has finished.
    void restoreCompanionRuntimeAfterPresentation();
    // Waits for the pending idle-worker release, if any; never throws.
    static Task<void> awaitIdleWindowCleanup(QPointer<KORVELApplicationDelegate> delegate);

    // ---- Main menu (KORVELApplicationDelegateMenu.cpp) ----
    // Builds the shared menu actions once and gives every workspace window a menu bar over them.
    void installMainMenu();
    MainMenu* mainMenu() const { return mainMenu_; }
    QAction* announcementsMenuItem() const;
    // What validation reads now: the key window's Session (through the command router and the
    // model), the shortcuts' registration, the primary window, the companion and the unread count.
    MenuValidationContext menuValidationContext();
    // Applies validation to every item now; `scheduleMenuValidation` once on the next turn.
    void validateMenus();
    void scheduleMenuValidation();
    void refreshAnnouncementsMenuItem();
    // Runs one menu command.
    void perform(MainMenuAction action);
    // The key window, its identifier (object name) and the Session its window state selects.
    QWidget* keyWindow() const;
    std::optional<std::string> keyWindowIdentifier() const;
    std::optional<KORVELSession> keyWindowSession();

    // ---- Session and companion window commands (KORVELApplicationDelegateWindows.cpp) ----
    void showKORVELWorkspace();
    void toggleSessionWindowFromViewMenu();
    void toggleSessionWindowFromCompanion(std::optional<UUID> sessionID);
    void toggleConfiguredCompanion();
    void toggleCompanion(KORVELCompanionCharacter character);
    void minimizeSessionWindowForCompanion();
    void createSession();
    void createIndependentSessionWindow();
    void detachSelectedSession();
    // Opens the Session's own window, or brings the one it has to the front.
    void showDetachedSession(const UUID& sessionID, bool isStartupPresentation);
    // The detached window is closing: forgets it, its routing and its place in the snapshot.
    void detachedSessionCloseRequested(DetachedSessionWindow& window);
    DetachedSessionWindow* detachedWindow(const UUID& sessionID) const;
    std::size_t detachedWindowCount() const { return detachedWindows_.size(); }
    bool isPrimaryWindowOnScreen() const;

    // ---- Session export, attachment, pin, archive, diagnostics (KORVELApplicationDelegateExport.cpp) ----
    void exportSelectedSession();
    // The Session views' own export: the same panel, service, worker and reveal as the menu's.
    SessionExportActions sessionExportActions();
    void attachFilesToSelectedSession();
    void togglePinnedSelectedSession();
    void toggleArchivedSelectedSession();
    void exportRedactedDiagnostics();
    // A modal alert; with a folder to reveal, "Show in File Manager" comes first and reveals it.
    void presentExportResult(const std::string& title, const std::string& message, KORVELAlert::Style style,
                             const std::optional<std::filesystem::path>& revealURL);
    // Exports and diagnostic bundles still being written.
    int runningExports() const { return runningExports_; }

    // ---- Quit (KORVELApplicationDelegateQuit.cpp) ----
    enum class TerminateReply { terminateNow, terminateCancel, terminateLater };
    static constexpr const char* maintenanceRunningMessage =
        "KORVEL cannot quit while maintenance is running. Wait for it to finish, then quit again.";
    static constexpr const char* quitBlockedMessage = "Wait for maintenance or the model download to finish, then quit again.";
    // Every way to quit comes here: "Quit KORVEL", SIGTERM and SIGINT. An accepted quit tears
    // down and leaves the event loop.
    void requestQuit();
    // Answers a quit request: at once while quitting already, refused while maintenance runs,
    // otherwise later, once the model has flushed its writes.
    TerminateReply applicationShouldTerminate();
    // The later answer: true tears down and ends the event loop; false stays.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // The teardown of an accepted quit; runs once.
    void applicationWillTerminate();

    // ---- Legal and about windows ----
    LegalWindows& legalWindows() const { return *legalWindows_; }

    // ---- Announcements (KORVELApplicationDelegateAnnouncements.cpp) ----
    static constexpr const char* announcementsWindowTitle = "News & Announcements";
    static constexpr const char* announcementsAutosaveName = "KORVELAnnouncements";
    static constexpr const char* announcementEdition = "linux";
    static constexpr const char* announcementChannel = "live";
    static constexpr QSize announcementsContentSize{1040, 780};
    static constexpr QSize announcementsMinimumSize{780, 600};
    // What holds announcements back now, and whether anything does.
    AnnouncementGateConditions announcementGateConditions();
    bool higherPriorityFlowActive();
    // Pending items show only while nothing outranks them and consent is recorded; the history
    // always shows and brings the application to the front.
    void presentAnnouncements(const KORVELAnnouncementsMode& mode);
    // Starts following the shell's transitions and the state the gate reads.
    void installAnnouncementActivityObservation();
    // Offers pending announcements once the current event has finished.
    void retryAnnouncementsAfterTransition();
    QMainWindow* announcementsWindow() const;

    // ---- State read by the other parts of the shell and by tests ----
    KORVELPrimaryWorkspaceWindow* workspaceWindow() const;
    QWidget* firstRunAgreementWindow() const;
    KORVELFirstRunConsentCoordinator& firstRunConsentCoordinator() const { return *firstRunConsentCoordinator_; }
    KORVELLaunchPreferences& launchPreferences() const { return *launchPreferences_; }
    KORVELSetupAssistantCoordinator& setupAssistantCoordinator() const { return *setupAssistantCoordinator_; }
    WorkspaceWindowRestorationStore& restorationStore() { return restorationStore_; }
    WorkspaceWindowCommandRouter& commandRouter() { return commandRouter_; }
    InspectorWindowSizingCoordinator& inspectorWindowSizing() const { return *inspectorWindowSizing_; }
    KORVELStandardStartup& standardStartup() const { return *startup_; }
    SettingsAndSetupWindows& settingsAndSetupWindows() const { return *settingsAndSetupWindows_; }
    KORVELMaintenanceCoordinator& maintenanceCoordinator() const { return *maintenanceCoordinator_; }
    KORVELAnnouncementWindowActivity& announcementWindowActivity() const { return *announcementWindowActivity_; }
    CompanionShortcutManager& shortcutManager() const { return *shortcuts_; }
    bool hasModel() const { return model_ != nullptr; }
    bool hasCompanionDesktopController() const { return companionDesktopController_ != nullptr; }
    bool isTerminating() const { return isTerminating_; }
    void setTerminating(bool terminating) { isTerminating_ = terminating; }
    bool isQuitPreparationRunning() const { return quitPreparationRunning_; }

private:
    class StartupHost;

    void recordPending(std::string_view operation) const;
    void acceptFirstRunAgreement();
    void performStandardAction(MainMenuAction action);
    // The common start of the companion commands: false when the application is quitting or the
    // first-run agreement has to be accepted first (it is then shown).
    bool prepareCompanionCommand();
    class WindowLifecycleFilter;
    class AnnouncementTransitionFilter;
    // One observation cycle: one-shot subscriptions to everything the gate and the menu item read.
    struct AnnouncementObservation {
        std::vector<ObservationRegistrar::Subscription> properties;
        std::vector<ChangeNotifier::Subscription> notifiers;
        bool heard = false;
    };
    void observeAnnouncementActivity(const UUID& generation);
    void stopAnnouncementObservation();
    // The announcements window's part of the window notifications.
    void announcementsWindowWillClose();
    void updateAnnouncementWindowActivity();
    static Task<void> runIdleWindowCleanup(QPointer<KORVELApplicationDelegate> delegate);
    static Task<void> runQuitPreparation(QPointer<KORVELApplicationDelegate> delegate);
    bool isAnyWorkspaceOnScreen() const;
    bool readingBelongsToVisibleCompanion();
    std::vector<QWidget*> windowMenuEntries() const;
    void finishExport(const std::optional<std::filesystem::path>& folder, const std::string& failure, bool isDiagnostic,
                      std::int64_t copiedAttachments);

    Environment environment_;
    Executor& mainExecutor_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<CompanionDesktopState> companion_;
    // The application's voice conversation, given to the shared companion state while the
    // delegate lives; none when the environment brought its own companion.
    std::shared_ptr<CompanionVoiceConversation> applicationVoice_;

    // In the order the delegate makes them.
    std::unique_ptr<WorkspaceModel> model_;
    std::shared_ptr<ReaderService> reader_;
    std::unique_ptr<KORVELMaintenanceCoordinator> maintenanceCoordinator_;
    std::unique_ptr<KORVELAppearanceCoordinator> appearanceCoordinator_;
    std::shared_ptr<KORVELLaunchPreferences> launchPreferences_;
    std::unique_ptr<KORVELSetupAssistantCoordinator> setupAssistantCoordinator_;
    std::unique_ptr<KORVELFirstRunConsentCoordinator> firstRunConsentCoordinator_;
    std::unique_ptr<KORVELAnnouncementCoordinator> announcementCoordinator_;
    std::unique_ptr<KORVELAnnouncementWindowActivity> announcementWindowActivity_;
    QPointer<QWidget> firstRunAgreementWindow_;
    WorkspaceWindowRestorationStore restorationStore_;
    WorkspaceWindowCommandRouter commandRouter_;
    std::unique_ptr<InspectorWindowSizingCoordinator> inspectorWindowSizing_;
    std::unique_ptr<CompanionDesktopController> companionDesktopController_;
    std::shared_ptr<WorkspaceWindowState> primaryWindowState_;
    QPointer<KORVELPrimaryWorkspaceWindow> workspaceWindow_;
    QPointer<KORVELPrimaryWorkspaceWindow> workspaceWindowHiddenByCompanion_;
    std::unique_ptr<SettingsWindowChrome> settingsWindowChrome_;
    std::unique_ptr<SettingsAndSetupWindows> settingsAndSetupWindows_;
    std::unique_ptr<StartupHost> startupHost_;
    std::unique_ptr<KORVELStandardStartup> startup_;
    std::shared_ptr<CompanionShortcutManager> shortcuts_;
    std::unique_ptr<LegalWindows> legalWindows_;
    MainMenu* mainMenu_ = nullptr;
    // Hears the Sessions change for the menu; goes before the model does.
    std::unique_ptr<ObservationBridge> menuModelBridge_;
    std::map<UUID, QPointer<DetachedSessionWindow>> detachedWindows_;
    std::unique_ptr<FileRevealer> fileRevealer_;
    // A WindowLifecycleFilter, made on first use.
    QObject* windowLifecycleFilter_ = nullptr;
    std::optional<SharedTask<void>> idleWindowCleanupTask_;
    Executor* backgroundExecutor_ = nullptr;
    int runningExports_ = 0;
    bool menuValidationQueued_ = false;
    bool hasTornDown_ = false;
    bool isTerminating_ = false;
    bool quitPreparationRunning_ = false;
    QPointer<QMainWindow> announcementsWindow_;
    UUID announcementObservationGeneration_ = UUID::random();
    // The shell's transitions that retry announcements: an application-wide event filter.
    QObject* announcementTransitions_ = nullptr;
    // Goes before the coordinator and the model whose changes it hears.
    std::unique_ptr<AnnouncementObservation> announcementObservation_;
};

}  // namespace korvel

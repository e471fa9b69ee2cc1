/*
 * Runs the desktop program's process and connects its windows, model, companion panel and start-up
 * sequence. main() prepares Qt, takes the data folder's lock, builds the delegate and turns
 * signals, session-manager requests and activation messages into calls on it. The first event-loop
 * turn calls applicationDidFinishLaunching(), which either begins the start-up sequence or shows
 * the agreement whose acceptance begins it. The sequence reaches the delegate through StartupHost,
 * while windows reach it through callbacks that hold a QPointer. The model, the window states and
 * most windows are created on first use and then reused. Shutdown depends on order: signal
 * handlers, listener, delegate and shortcuts go before the lock is released.
 */
#include "Views/Shell/KORVELApplicationDelegate.h"

#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Views/Shell/ProgramSessionExport.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <QVBoxLayout>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/Companion/CompanionDesktopState.h"
#include "Application/KORVELApplicationOwnership.h"
#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "Application/KORVELLaunchPreferences.h"
#include "Application/KORVELReleaseIdentity.h"
#include "Application/KORVELStandardStartup.h"
#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Views/Companion/CompanionDesktopView.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "Export/KORVELDiagnosticBundle.h"
#include "Export/KORVELSessionExport.h"
#include "Foundation/ApplicationExecutors.h"
#include "Foundation/KORVELBundleInfo.h"
#include "Foundation/StandardUserDefaults.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Logger.h"
#include "Reader/ReaderService.h"
#include "Views/Announcements/Shared/QtAnnouncementVideoPlayer.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Companion/HotKeyRegistrarChooser.h"
#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Appearance/KORVELFocusRingStyle.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELFirstRunAgreementView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/ApplicationActivationListener.h"
#include "Views/Shell/DetachedSessionWindow.h"
#include "Views/Shell/FileRevealer.h"
#include "Views/Shell/FolderChooser.h"
#include "Views/Shell/InspectorWindowSizingCoordinator.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/KORVELSessionExportOptionsPanel.h"
#include "Views/Shell/LegalWindows.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PrimaryWorkspaceWindowLayout.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SettingsAndSetupWindows.h"
#include "Views/Shell/WindowFrameAutosave.h"
#include "Views/Workspace/WorkspaceView.h"

namespace korvel {

namespace {

// The companion panel places itself and registers global keys through X11, so X11 (or XWayland)
// wins whenever there is a display and nobody chose otherwise.
void preferX11Platform() {
    // Qt picks its platform plugin while QApplication is constructed, so this has to run before
    // that. With DISPLAY=":0" and QT_QPA_PLATFORM unset the result is "xcb"; with
    // QT_QPA_PLATFORM="wayland" nothing changes.
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // An empty variable counts as unset on both sides: an empty DISPLAY means no display, and an
    // empty QT_QPA_PLATFORM means no choice was made.
    if (display != nullptr && *display != '\0' && (platform == nullptr || *platform == '\0')) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

// The first-run agreement's window: a title bar without close, minimise or maximise buttons, and
// a close from the window manager is ignored; the user leaves it by accepting or quitting.
class FirstRunAgreementWindow final : public QWidget {
public:
    // Qt::CustomizeWindowHint turns off the default title-bar hints, so only the title asked for
    // here comes back.
    FirstRunAgreementWindow() : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}

    // The one way to let this window close. The flag is set before hiding, so a close event that
    // arrives from then on is accepted instead of ignored.
    void dismiss() {
        dismissing_ = true;
        hide();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        if (dismissing_) {
            QWidget::closeEvent(event);
        } else {
            event->ignore();
        }
    }

private:
    bool dismissing_ = false;
};

// SIGTERM and SIGINT become a byte on this pipe, read on the event loop as a quit request.
int quitSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed; the real
// work waits for the notifier in main(). If the pipe is full the byte is dropped, which loses
// nothing because the bytes already waiting ask for the same quit.
void writeQuitSignal(int) {
    const char byte = 1;
    // The signal may land between a failing system call and the interrupted code's look at errno,
    // so write() must not leave its own value behind.
    const int saved = errno;
    (void)!::write(quitSignalPipe[1], &byte, 1);
    errno = saved;
}

bool installQuitSignals() {
    // O_NONBLOCK serves both ends: the handler can never hang in write(), and the draining loop in
    // main() gets an error instead of waiting once the pipe is empty. O_CLOEXEC keeps the
    // descriptors out of programs started from here.
    if (::pipe2(quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = writeQuitSignal;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR in
    // code that has nothing to do with quitting.
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Once the event loop has ended nothing reads the pipe: a later signal ends the process again.
void restoreDefaultQuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// The start-up's view of the model and the shell.
class KORVELApplicationDelegate::StartupHost final : public KORVELStandardStartup::Host {
public:
    // The delegate owns this object and hands it to startup_ by reference, so it must exist before
    // startup_ is built.
    explicit StartupHost(KORVELApplicationDelegate& delegate) : delegate_(delegate) {}

    bool isSessionStoreLoaded() const override { return delegate_.model().isSessionStoreLoaded(); }
    bool didLoadSessionStoreSuccessfully() const override { return delegate_.model().didLoadSessionStoreSuccessfully(); }
    // A copy of the identifiers at the time of the call; it does not follow later changes to the
    // sessions.
    std::set<UUID> sessionIDs() const override {
        std::set<UUID> ids;
        for (const KORVELSession& session : delegate_.model().sessions()) ids.insert(session.id);
        return ids;
    }
    // Takes the front of the list filtered by the model's current search text, so a search still
    // in effect can change which session is found, or leave none.
    std::optional<UUID> firstUnarchivedSessionID() const override {
        WorkspaceModel& model = delegate_.model();
        const auto candidates = model.filteredSessions(false, model.sessionSearchText());
        if (candidates.empty()) return std::nullopt;
        return candidates.front().id;
    }
    // Either flag alone is enough to keep the assistant from opening by itself: a user who never
    // completed it but suppressed it is not asked again.
    bool isSetupAssistantDue() const override {
        const KORVELSetupPersistentState& state = delegate_.setupAssistantCoordinator().state();
        return !state.isCompleted && !state.suppressesAutomaticPresentation;
    }
    KORVELLaunchDestination launchDestination() const override { return delegate_.launchPreferences().destination(); }
    // Also true while a quit is still being prepared, so the sequence can hold back windows before
    // termination is settled.
    bool isQuitting() const override { return delegate_.isTerminating() || delegate_.isQuitPreparationRunning(); }
    void showPrimaryWorkspace(bool isStartupPresentation) override { delegate_.showPrimaryWorkspace(isStartupPresentation); }
    bool showDefaultCompanion(bool isStartupPresentation) override { return delegate_.showDefaultCompanion(isStartupPresentation); }
    void showDetachedSession(const UUID& sessionID, bool isStartupPresentation) override {
        delegate_.showDetachedSession(sessionID, isStartupPresentation);
    }
    void startCompanionDesktop() override { delegate_.startCompanionDesktop(); }
    void openSetupAssistant() override { delegate_.openSetupAssistant(std::nullopt); }
    void activateApplication() override {
        if (delegate_.environment_.activateApplication) delegate_.environment_.activateApplication();
    }
    // Both handlers are in place before the check is scheduled, so whatever it finds already has
    // somewhere to be shown. They hold a QPointer and do nothing once the delegate is gone.
    void connectAnnouncements() override {
        KORVELAnnouncementCoordinator& announcements = delegate_.announcementCoordinator();
        const QPointer<KORVELApplicationDelegate> self(&delegate_);
        announcements.presentPending = [self](const std::vector<AnnouncementItem>& items) {
            if (self) self->presentAnnouncements(KORVELAnnouncementsMode::pending(items));
        };
        announcements.presentHistory = [self] {
            if (self) self->presentAnnouncements(KORVELAnnouncementsMode::history());
        };
        delegate_.installAnnouncementActivityObservation();
        announcements.scheduleStartupCheck();
    }
    void offerPendingAnnouncements() override { delegate_.announcementCoordinator().offerPendingItems(); }

private:
    KORVELApplicationDelegate& delegate_;
};

// Members are initialised in the order the class declares them, not the order of this list.
// environment_ must therefore be declared ahead of everything that reads it, and mainExecutor_ and
// defaults_ ahead of the objects built from them. environment.mainExecutor is dereferenced at once
// and must not be null; the other collaborators are replaced by defaults when left empty.
KORVELApplicationDelegate::KORVELApplicationDelegate(Environment environment)
    : environment_(std::move(environment)),
      mainExecutor_(*environment_.mainExecutor),
      defaults_(environment_.defaults ? environment_.defaults : std::shared_ptr<UserDefaults>(standardUserDefaults())),
      companion_(environment_.companion ? environment_.companion : CompanionDesktopState::shared()),
      reader_(environment_.reader ? environment_.reader : ReaderService::makeWithoutSpeech(mainExecutor_, defaults_)),
      maintenanceCoordinator_(std::make_unique<KORVELMaintenanceCoordinator>(mainExecutor_)),
      appearanceCoordinator_(std::make_unique<KORVELAppearanceCoordinator>(defaults_)),
      launchPreferences_(environment_.defaults ? std::make_shared<KORVELLaunchPreferences>(defaults_) : KORVELLaunchPreferences::shared()),
      setupAssistantCoordinator_(std::make_unique<KORVELSetupAssistantCoordinator>(mainExecutor_, defaults_)),
      firstRunConsentCoordinator_(std::make_unique<KORVELFirstRunConsentCoordinator>(mainExecutor_, environment_.consentRecordURL)),
      announcementWindowActivity_(std::make_unique<KORVELAnnouncementWindowActivity>(mainExecutor_)),
      restorationStore_(defaults_),
      inspectorWindowSizing_(std::make_unique<InspectorWindowSizingCoordinator>(mainExecutor_)),
      settingsWindowChrome_(std::make_unique<SettingsWindowChrome>()),
      shortcuts_(environment_.shortcuts ? environment_.shortcuts : CompanionShortcutManager::shared()) {
    if (!environment_.alerts) environment_.alerts = std::make_shared<AlertPresenter>();
    // A voice is made only for the shared companion. A companion passed in keeps whatever voice it
    // has, and applicationVoice_ then stays empty, which tells the destructor that there is
    // nothing to detach.
    if (!environment_.companion) {
        applicationVoice_ = CompanionVoiceConversationModel::make(mainExecutor_);
        companion_->adoptVoice(applicationVoice_);
    }
    // Leaves the event loop directly: quit() would first try to close every window, and one that
    // refuses its close (the agreement, the setup assistant's confirmation) would cancel it.
    if (!environment_.terminate) environment_.terminate = [] { QCoreApplication::exit(0); };
    if (!environment_.activateApplication) {
        // Only raises a window that Qt already considers active; with no active window it does
        // nothing.
        environment_.activateApplication = [] {
            if (QWidget* window = QApplication::activeWindow()) {
                window->raise();
                window->activateWindow();
            }
        };
    }
    if (!environment_.isApplicationActive) {
        environment_.isApplicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    }
    if (!environment_.beep) environment_.beep = [] { QApplication::beep(); };
    if (!environment_.revealInFileManager) {
        // The revealer is created on the first request and kept for later ones.
        environment_.revealInFileManager = [this](const std::filesystem::path& path) {
            if (!fileRevealer_) fileRevealer_ = std::make_unique<FileRevealer>();
            fileRevealer_->reveal(path);
        };
    }
    if (!environment_.exportOptionsPanel) environment_.exportOptionsPanel = std::make_shared<KORVELSessionExportOptionsPanel>();
    if (!environment_.sessionExportService) environment_.sessionExportService = &programSessionExportService;
    if (!environment_.diagnosticBundleService) environment_.diagnosticBundleService = KORVELDiagnosticBundleService::standard();
    if (!environment_.folderChooser) environment_.folderChooser = std::make_shared<FolderChooser>();
    backgroundExecutor_ = environment_.backgroundExecutor ? environment_.backgroundExecutor : &applicationBackgroundExecutor();
    if (!environment_.screenFrame) {
        // The available geometry leaves out areas such as panels and docks. Without a primary
        // screen the answer is empty, and code that places windows has to cope with that.
        environment_.screenFrame = []() -> std::optional<QRect> {
            QScreen* screen = QGuiApplication::primaryScreen();
            if (screen == nullptr) return std::nullopt;
            return screen->availableGeometry();
        };
    }

    // The callbacks below may be called after the delegate is gone, so each looks through this
    // pointer. It becomes null only in QObject's destructor; while the delegate's own destructor
    // body runs, the callbacks still reach the delegate.
    const QPointer<KORVELApplicationDelegate> self(this);
    SettingsAndSetupWindows::Callbacks callbacks;
    callbacks.mainExecutor = &mainExecutor_;
    callbacks.defaults = defaults_;
    callbacks.launchPreferences = [self]() -> KORVELLaunchPreferences* { return self ? self->launchPreferences_.get() : nullptr; };
    // Passes on whatever announcementCoordinator_ holds at that moment, null included; asking does
    // not create a coordinator.
    callbacks.announcements = [self]() -> KORVELAnnouncementCoordinator* { return self ? self->announcementCoordinator_.get() : nullptr; };
    callbacks.invalidateStartupPresentation = [self] {
        if (self) self->invalidateStartupPresentation();
    };
    callbacks.showPrimaryWorkspace = [self] {
        if (self) self->showPrimaryWorkspace(false);
    };
    callbacks.primaryWindow = [self]() -> QWidget* { return self ? self->workspaceWindow() : nullptr; };
    callbacks.resetFirstRunConsent = [self] {
        if (self) self->resetFirstRunConsent();
    };
    // Going through model() means that the first request builds the model if nothing has done so
    // yet. The address is looked up at each call for that reason instead of being stored here.
    callbacks.providerConnections = [self]() -> ProviderConnectionStore* { return self ? &self->model().providers() : nullptr; };
    callbacks.privateModePreferences = [self]() -> PrivateModePreferences* { return self ? &self->model().privateModePreferences() : nullptr; };
    // A delegate that no longer exists counts as terminating.
    callbacks.isTerminating = [self] { return !self || self->isTerminating(); };
    callbacks.maintenanceCoordinator = [self]() -> KORVELMaintenanceCoordinator* { return self ? self->maintenanceCoordinator_.get() : nullptr; };
    callbacks.workspace = [self]() -> WorkspaceModel* { return self ? &self->model() : nullptr; };
    callbacks.folderChooser = [self]() -> FolderChooser* { return self ? self->environment_.folderChooser.get() : nullptr; };
    callbacks.revealInFileManager = [self](const std::filesystem::path& path) {
        if (self) self->environment_.revealInFileManager(path);
    };
    // Lends the page the delegate's own settings objects. Apart from defaults, which is shared,
    // most are plain pointers, so the page must not use them after the delegate has gone.
    callbacks.configureMaintenancePage = [self](MaintenancePageModel& page) {
        if (!self) return;
        MaintenancePageModel::SettingsSources sources;
        sources.appearance = self->appearanceCoordinator_.get();
        sources.reader = self->reader_.get();
        sources.defaults = self->defaults_;
        sources.launch = self->launchPreferences_.get();
        sources.shortcuts = self->shortcuts_.get();
        sources.setupAssistant = self->setupAssistantCoordinator_.get();
        sources.resetFirstRunConsent = [self] {
            if (self) self->resetFirstRunConsent();
        };
        sources.announcements = [self]() -> KORVELAnnouncementCoordinator* { return self ? self->announcementCoordinator_.get() : nullptr; };
        page.setSettingsSources(std::move(sources));
    };
    callbacks.reader = [self]() -> ReaderService* { return self ? self->reader_.get() : nullptr; };
    callbacks.companion.shortcuts = shortcuts_.get();
    callbacks.prepareHandOver = [self] {
        if (self) self->recordPending("prepareSetupHandOver");
    };
    // The callbacks are moved in here, so every one of them has to be filled in before this point.
    settingsAndSetupWindows_ = std::make_unique<SettingsAndSetupWindows>(*appearanceCoordinator_, *setupAssistantCoordinator_,
                                                                         *settingsWindowChrome_, *environment_.alerts, std::move(callbacks));
    LegalWindows::Callbacks legal;
    legal.screenFrame = [self] { return self ? self->environment_.screenFrame() : std::nullopt; };
    legal.activateApplication = [self] {
        if (self) self->environment_.activateApplication();
    };
    legal.localModels = [self]() -> LocalModelLibrary& { return self->model().localModels(); };
    legal.aboutWindowCreated = [self](QWidget& window) {
        if (self) self->watchWindow(window);
    };
    legalWindows_ = std::make_unique<LegalWindows>(*appearanceCoordinator_, std::move(legal));
    // The host comes first because startup_ takes a reference to it. The window state is passed as
    // a function, so it is created only when the sequence first asks for it.
    startupHost_ = std::make_unique<StartupHost>(*this);
    startup_ = std::make_unique<KORVELStandardStartup>(mainExecutor_, *startupHost_, restorationStore_,
                                                       [this]() -> WorkspaceWindowState& { return primaryWindowState(); });
}

KORVELApplicationDelegate::~KORVELApplicationDelegate() {
    // Windows that go now are no closes to follow.
    delete windowLifecycleFilter_;
    // Cleared so that nothing later in the teardown can reach the deleted filter.
    windowLifecycleFilter_ = nullptr;
    stopAnnouncementObservation();
    delete announcementsWindow_.data();
    // The sequence ends before the windows it may present, so it cannot open one while they are
    // being torn down.
    startup_.reset();
    // The companion may be the shared one and outlive this object, so the handler installed by
    // startCompanionDesktop() is taken back.
    companion_->openSettingsHandler = nullptr;
    // Only a voice made by the constructor is detached; a companion that was passed in keeps its
    // own.
    if (applicationVoice_) companion_->adoptVoice(nullptr);
    // Deleting through a QPointer is harmless if the window has already gone, because data() is
    // then null.
    delete workspaceWindow_.data();
    for (auto& [id, window] : detachedWindows_) delete window.data();
    detachedWindows_.clear();
    legalWindows_.reset();
    delete firstRunAgreementWindow_.data();
    settingsAndSetupWindows_.reset();
    // Dropped after the workspace window, whose view was built with a reference to this state.
    primaryWindowState_.reset();
}

// Removes the keys instead of writing false, so later reads fall back to the defaults of whoever
// reads them.
void KORVELApplicationDelegate::disableReasoningOutputPreferences(UserDefaults& defaults) {
    defaults.remove(KORVELReasoningPreferenceKeys::separatesReasoning);
    defaults.remove(KORVELReasoningPreferenceKeys::reasoningPanelExpanded);
    defaults.remove(KORVELReasoningPreferenceKeys::includeReasoningInExports);
    defaults.remove(KORVELReasoningPreferenceKeys::retainRawModelStreamForDiagnostics);
}

// Builds the model on the first call and returns the same one from then on. Several callbacks call
// this, so any of them can be the one that triggers the construction.
WorkspaceModel& KORVELApplicationDelegate::model() {
    if (!model_) {
        WorkspaceModel::Collaborators collaborators;
        if (environment_.modelCollaborators) {
            collaborators = environment_.modelCollaborators();
        } else {
            // Set only when no factory is supplied; a factory has to provide its own reasoning
            // defaults.
            collaborators.reasoningDefaults = defaults_;
        }
        // Fills the gap if the factory named no companion, so that the model and the panel work on
        // the same state.
        if (!collaborators.companionDesktopState) collaborators.companionDesktopState = companion_;
        model_ = std::make_unique<WorkspaceModel>(mainExecutor_, std::move(collaborators));
    }
    return *model_;
}

// Creates the state on first use. Each selection change it reports goes to the start-up sequence
// and then to the menus, whose enabled items can depend on the selection.
WorkspaceWindowState& KORVELApplicationDelegate::primaryWindowState() {
    if (!primaryWindowState_) {
        const QPointer<KORVELApplicationDelegate> self(this);
        primaryWindowState_ = std::make_shared<WorkspaceWindowState>(
            mainExecutor_, UUID::random(), std::nullopt, false, [self](const std::optional<UUID>& selected) {
                if (!self) return;
                // startup_ is empty until the constructor's last step and again once the
                // destructor has reset it, while this state is released later still.
                if (self->startup_) self->startup_->primarySelectionChanged(selected);
                self->scheduleMenuValidation();
            });
    }
    return *primaryWindowState_;
}

// Built on first use. Creating it also creates the model, because the controller receives its
// address.
CompanionDesktopController& KORVELApplicationDelegate::companionDesktopController() {
    if (!companionDesktopController_) {
        const QPointer<KORVELApplicationDelegate> self(this);
        CompanionDesktopController::Callbacks callbacks;
        callbacks.openWorkspace = [self](std::optional<UUID> sessionID) {
            if (!self) return;
            // An identifier that the model no longer knows, such as that of a deleted session,
            // leaves the selection as it is; the workspace still opens.
            if (sessionID && self->model().session(sessionID)) self->primaryWindowState().selectedSessionID.set(sessionID);
            self->showPrimaryWorkspace(false);
            self->environment_.activateApplication();
        };
        callbacks.toggleWorkspace = [self](std::optional<UUID> sessionID) {
            if (self) self->toggleSessionWindowFromCompanion(sessionID);
        };
        callbacks.toggleSettings = [self] {
            if (!self) return;
            // Both outcomes of the toggle are the user's own action, so the start-up must not put
            // up its window afterwards, even when settings are only being hidden.
            self->invalidateStartupPresentation();
            QMainWindow* settings = self->settingsAndSetupWindows_->settingsWindow();
            // A minimised window counts as not showing: the toggle brings it back instead of
            // hiding something the user cannot see.
            if (settings != nullptr && settings->isVisible() && !settings->isMinimized()) {
                settings->hide();
            } else {
                self->openSettings("general");
            }
        };
        callbacks.didHide = [self] {
            if (self) self->releaseIdleWorkersIfNoWorkspaceIsVisible();
        };
        CompanionDesktopController::Collaborators collaborators;
        collaborators.state = companion_;
        collaborators.model = &model();
        collaborators.reader = reader_;
        collaborators.appearance = appearanceCoordinator_.get();
        // Captures the companion by shared ownership, so the content factory still has a valid
        // state even if the delegate has gone; the delegate itself is held only weakly.
        collaborators.makeContent = [self, companion = companion_](const CompanionDesktopController::ContentInputs& inputs) -> QWidget* {
            CompanionDesktopViewOptions options;
            options.lookSectorCount = inputs.lookSectorCount;
            options.requestApplicationTermination = [self] {
                if (self) self->requestQuit();
            };
            return new CompanionDesktopView(inputs.model, inputs.reader, companion, std::move(options));
        };
        collaborators.makePrivacyBoundaries = environment_.companionPrivacyBoundaries;
        companionDesktopController_ = std::make_unique<CompanionDesktopController>(std::move(collaborators), std::move(callbacks));
    }
    return *companionDesktopController_;
}

bool KORVELApplicationDelegate::consentIsValid() const { return firstRunConsentCoordinator_->hasValidConsent(); }

// Expects to run inside the event loop. Handlers, menu and shortcuts are set up before consent is
// checked, so accepting the agreement later only has to call beginStandardStartup().
void KORVELApplicationDelegate::applicationDidFinishLaunching() {
    // Held weakly so that the reader's handler does not keep the companion alive.
    const std::weak_ptr<CompanionDesktopState> companion = companion_;
    reader_->willStartPlayback = [companion](const std::string& sourceID) {
        if (const auto state = companion.lock()) state->voice().prepareForReaderPlayback(sourceID);
    };
    WorkspaceModel& workspace = model();
    const QPointer<KORVELApplicationDelegate> self(this);
    // Each update of an assistant turn feeds two listeners: the voice conversation, which follows
    // the session it expects a reply in, and the reader, which follows the message text.
    workspace.assistantTurnUpdateHandler = [self](const std::string& sourceID, const std::string& text, bool isStreaming) {
        if (!self) return;
        CompanionVoiceConversation& voice = self->companion_->voice();
        // Stays empty when the voice expects no reply, and also when the expected session no
        // longer exists; the voice is told in both cases.
        std::optional<KORVELSession> replySession;
        if (const auto reply = voice.reply()) replySession = self->model().session(reply->sessionID);
        voice.observeReply(replySession, self->companion_->preferences().enabled(), self->model().featureEnabled(FeatureID::sessionReader, {}));
        self->reader_->observeMessageUpdate(sourceID, text, isStreaming);
    };
    // With the feature off, values stored by an earlier run are cleared at each launch, before the
    // start-up can show a window.
    if (!workspace.featureEnabled(FeatureID::sessionReasoningOutput, {"mlx"})) disableReasoningOutputPreferences(*defaults_);
    installMainMenu();
    // Shortcuts are live even while the agreement is still open. That is why
    // showPrimaryWorkspace() and showDefaultCompanion() check consent for themselves instead of
    // relying on the branch below.
    shortcuts_->start(
        [self] {
            if (self) self->toggleConfiguredCompanion();
        },
        [self] {
            if (self) self->toggleSessionWindowFromViewMenu();
        },
        [self](KORVELCompanionCharacter character) {
            if (self) self->toggleCompanion(character);
        });
    if (consentIsValid()) {
        beginStandardStartup();
    } else {
        presentFirstRunAgreement();
    }
}

// ---- Standard start-up ----

void KORVELApplicationDelegate::beginStandardStartup() {
    // Checked again here because acceptance leads here as well as launch; begin() is reached only
    // with valid consent.
    if (!consentIsValid()) {
        presentFirstRunAgreement();
        return;
    }
    startup_->begin();
}

void KORVELApplicationDelegate::invalidateStartupPresentation() { startup_->invalidatePresentation(); }

void KORVELApplicationDelegate::resetFirstRunConsent() {
    startup_->reset();
    firstRunConsentCoordinator_->resetForFactoryReset();
}

// ---- Presentation ----

void KORVELApplicationDelegate::showPrimaryWorkspace(bool isStartupPresentation) {
    // A request from the user overrides what the start-up was about to show. The start-up passes
    // true so that it does not cancel itself.
    if (!isStartupPresentation) invalidateStartupPresentation();
    if (!consentIsValid()) {
        presentFirstRunAgreement();
        return;
    }
    // The window is now being shown on purpose, so the note that the companion had hidden it no
    // longer applies.
    workspaceWindowHiddenByCompanion_.clear();
    if (!workspaceWindow_) {
        const QPointer<KORVELApplicationDelegate> self(this);
        WorkspaceView::Callbacks callbacks;
        callbacks.openDetachedSession = [self](const UUID& sessionID) {
            if (self) self->showDetachedSession(sessionID, false);
        };
        callbacks.openInfoSettings = [self] {
            if (self) self->openSettings("general");
        };
        callbacks.openSetupAssistant = [self] {
            if (self) self->openSetupAssistant(std::nullopt);
        };
        callbacks.openDefaultCompanion = [self] {
            if (self) self->showDefaultCompanion(false);
        };
        callbacks.inspectorVisibilityWillChange = [self](bool visible) {
            // workspaceWindow_ is assigned near the end of this block, so a change reported while
            // the view is still being built is passed over.
            if (self && self->workspaceWindow_) self->inspectorWindowSizing_->setInspectorVisible(visible, self->workspaceWindow_->sizableWindow());
        };
        callbacks.exportSession = sessionExportActions();
        auto* view = new WorkspaceView(model(), *reader_, companion_->preferences(), *companion_, primaryWindowState(), std::move(callbacks));

        auto* window = new KORVELPrimaryWorkspaceWindow();
        // Closing must leave the object alive, because later calls show this same window with its
        // view and sizes intact.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setCentralWidget(new KORVELThemedRoot(*appearanceCoordinator_, true, view));
        window->setWindowTitle(KORVELApplicationBrandMark::productTitle);
        window->setObjectName(primaryWorkspaceIdentifier);
        // The default size goes in before the saved frame is restored, so it stands when there is
        // nothing to restore.
        window->resize(primaryWorkspaceContentSize);
        window->setInspectorSizing(inspectorWindowSizing_.get());
        window->closeRequested = [self](KORVELPrimaryWorkspaceWindow& closing) {
            if (self) self->primaryWorkspaceCloseRequested(closing);
        };
        auto* autosave = new WindowFrameAutosave(*window, defaults_, primaryWorkspaceAutosaveName);
        // Whether a saved frame was found decides the placement below: a restored window keeps its
        // origin, a new one is centred.
        const bool restored = autosave->restore();
        if (const std::optional<QRect> screen = environment_.screenFrame()) {
            PrimaryWorkspaceWindowLayout::apply(window->sizableWindow(), QRectF(*screen),
                                                restored ? PrimaryWorkspaceWindowLayout::Placement::keepOrigin
                                                         : PrimaryWorkspaceWindowLayout::Placement::centre);
        } else {
            window->setMinimumSize(PrimaryWorkspaceWindowLayout::minimumContentSize.toSize());
            // Centred on whatever desktop area Qt still knows; without any the window manager decides.
            if (QScreen* screen = QGuiApplication::primaryScreen()) window->move(screen->geometry().center() - window->rect().center());
        }
        // primaryWindowState_ is not null here because primaryWindowState() was called for the
        // view above. The identifier matches the window's object name.
        commandRouter_.registerState(primaryWindowState_, primaryWorkspaceIdentifier);
        if (mainMenu_ != nullptr) mainMenu_->installMenuBar(*window);
        workspaceWindow_ = window;
        observePrimaryWorkspaceClose(*window);
    }
    KORVELPrimaryWorkspaceWindow* window = workspaceWindow_;
    // Clears only the minimised bit, so a window that was maximised before it was minimised comes
    // back maximised.
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    scheduleMenuValidation();
}


// Without consent this returns quietly and shows no agreement. It runs again each time
// showDefaultCompanion() is called, so the steps below, start() included, are repeated. The
// registered window state is an aliasing shared_ptr: it points at the state inside the companion
// but shares ownership of the whole companion, so whoever holds it keeps both alive.
void KORVELApplicationDelegate::startCompanionDesktop() {
    if (!consentIsValid()) return;
    CompanionDesktopController& controller = companionDesktopController();
    const QPointer<KORVELApplicationDelegate> self(this);
    companion_->openSettingsHandler = [self] {
        if (self) self->openSettings("general");
    };
    // Menu commands aimed at the panel act on the companion's own window state.
    commandRouter_.registerState(std::shared_ptr<WorkspaceWindowState>(companion_, &companion_->windowState()),
                                 std::string(CompanionDesktopController::windowIdentifier));
    controller.start();
}

// Returns true only if the companion was actually presented. While quitting, without consent, or
// when the presentation is refused, it returns false; the last two open the agreement or the
// companion settings instead.
bool KORVELApplicationDelegate::showDefaultCompanion(bool isStartupPresentation) {
    if (!isStartupPresentation) invalidateStartupPresentation();
    if (isTerminating_ || quitPreparationRunning_) return false;
    if (!consentIsValid()) {
        presentFirstRunAgreement();
        return false;
    }
    startCompanionDesktop();
    // A refused presentation leads to the settings category where the companion can be set up, so
    // the request does not end without a visible result.
    if (!companion_->showPresentation(companion_->preferences().defaultCharacter(), model())) {
        openSettings("companion");
        return false;
    }
    minimizeSessionWindowForCompanion();
    const QPointer<KORVELApplicationDelegate> self(this);
    // A zero timer lets the current event finish first, so the runtime is restored only after
    // control has returned to the event loop. With this as the context, Qt drops the call if the
    // delegate is destroyed before then.
    QTimer::singleShot(0, this, [self] {
        if (self) self->restoreCompanionRuntimeAfterPresentation();
    });
    return true;
}

void KORVELApplicationDelegate::presentFirstRunAgreement() {
    // At most one agreement window exists; asking again brings the open one to the front.
    if (firstRunAgreementWindow_) {
        firstRunAgreementWindow_->show();
        firstRunAgreementWindow_->raise();
        firstRunAgreementWindow_->activateWindow();
        environment_.activateApplication();
        return;
    }
    const QPointer<KORVELApplicationDelegate> self(this);
    auto* view = new KORVELFirstRunAgreementView(
        *firstRunConsentCoordinator_,
        [self] {
            if (self) self->acceptFirstRunAgreement();
        },
        [self] {
            if (self) self->requestQuit();
        });
    auto* window = new FirstRunAgreementWindow();
    window->setObjectName("first-run-agreement-window");
    window->setWindowTitle(firstRunAgreementTitle);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows the view's preferred size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new KORVELThemedRoot(*appearanceCoordinator_, true, view));
    // The size has to be settled before centring, because the next step reads it from the window's
    // rectangle.
    window->adjustSize();
    // rect() starts at 0,0, so its centre is half the window's size. On a 1920x1080 screen at the
    // origin, a 600x400 window gives (959,539) - (299,199) and goes to (660,340).
    if (const std::optional<QRect> screen = environment_.screenFrame()) window->move(screen->center() - window->rect().center());
    firstRunAgreementWindow_ = window;
    window->show();
    window->raise();
    window->activateWindow();
    environment_.activateApplication();
}

void KORVELApplicationDelegate::acceptFirstRunAgreement() {
    firstRunConsentCoordinator_->recordAcceptance(KORVELBundleInfo::main());
    // If the acceptance did not lead to valid consent, the window stays open and the start-up does
    // not begin, so the user can try again or quit.
    if (!consentIsValid()) return;
    // The stored pointer is a plain widget pointer; the cast holds because
    // presentFirstRunAgreement() is the only place that assigns it a window.
    if (auto* window = static_cast<FirstRunAgreementWindow*>(firstRunAgreementWindow_.data())) {
        window->dismiss();
        // This runs inside the accept callback of the view that lives in this window, so deleting
        // it directly would destroy the caller while it is still executing.
        window->deleteLater();
    }
    // deleteLater() leaves the pointer set until the event loop runs. Clearing it now keeps
    // presentFirstRunAgreement() from reviving a window that is about to be deleted.
    firstRunAgreementWindow_.clear();
    beginStandardStartup();
}

void KORVELApplicationDelegate::openSettings(std::string_view initialCategory) {
    invalidateStartupPresentation();
    settingsAndSetupWindows_->openSettings(initialCategory);
    if (QWidget* window = settingsAndSetupWindows_->settingsWindow()) watchWindow(*window);
}

// Does not itself invalidate the start-up presentation, unlike openSettings(), because the
// start-up sequence also opens the assistant through this method.
void KORVELApplicationDelegate::openSetupAssistant(std::optional<KORVELSetupStep> initialStep) {
    settingsAndSetupWindows_->openSetupAssistant(initialStep);
    if (QWidget* window = settingsAndSetupWindows_->setupAssistantWindow()) watchWindow(*window);
}

KORVELPrimaryWorkspaceWindow* KORVELApplicationDelegate::workspaceWindow() const { return workspaceWindow_.data(); }

QWidget* KORVELApplicationDelegate::firstRunAgreementWindow() const { return firstRunAgreementWindow_.data(); }

// ---- Filled in by later work ----

void KORVELApplicationDelegate::recordPending(std::string_view operation) const {
    if (environment_.recordPendingOperation) environment_.recordPendingOperation(operation);
}


// ---- Entry ----

void KORVELApplicationDelegate::nameApplication() {
    QApplication::setApplicationName("KORVELTessary");
    QGuiApplication::setApplicationDisplayName(KORVELApplicationBrandMark::productTitle);
    QApplication::setApplicationVersion(QString::fromStdString(KORVELReleaseIdentity::productVersion()));
    // Desktops use this name to match the program's windows with its desktop entry, for example to
    // find the icon.
    QGuiApplication::setDesktopFileName("app.korvel.Tessary");
}

// Local objects are ordered by lifetime: the application, the lock and the executor are created
// before the delegate and outlast it. A launch stopped by another copy also returns 0, after
// telling the user why.
int KORVELApplicationDelegate::main(int argc, char** argv, const ReaderFactory& makeReader) {
    preferX11Platform();
    preferFFmpegMediaBackend();
    QApplication application(argc, argv);
    // QApplication takes ownership of the style.
    QApplication::setStyle(new KORVELFocusRingStyle);
    // Closing the last window never quits; quitting is the quit command's.
    QApplication::setQuitOnLastWindowClosed(false);
    nameApplication();

    // One identifier then serves the storage paths, the log, the lock and the activation listener;
    // the built-in one is used when the bundle names none.
    const std::string bundleIdentifier =
        KORVELBundleInfo::main().identifier().value_or(std::string(KORVELStoragePaths::baseBundleIdentifier));
    KORVELStoragePaths::setMainBundleIdentifier(bundleIdentifier);
    Logger::setProcessSubsystem(bundleIdentifier);
    const Logger logger("Application");
    const std::filesystem::path root = KORVELStoragePaths::root();

    AlertPresenter presenter;
    // Holds the claim on the data folder for as long as it has a value. It is optional so that it
    // can be given up at a chosen moment instead of at the end of the scope.
    std::optional<KORVELApplicationOwnership> ownership;
    try {
        // Throws if the folder cannot be claimed. Nothing that works on the stored sessions has
        // been created yet, so leaving here needs no further teardown.
        ownership.emplace(KORVELApplicationOwnership::acquire(root, bundleIdentifier));
    } catch (const std::exception& error) {
        logger.notice("The data folder could not be taken: " + std::string(error.what()));
        KORVELApplicationOwnership::presentLaunchFailure(error, bundleIdentifier, root, presenter);
        return 0;
    }
    // Checked even though the lock is already held: a running copy found this way stops the launch
    // too, and its process identifier goes into the message.
    if (const auto legacy = KORVELApplicationOwnership::legacyRunningCopy(bundleIdentifier)) {
        const auto error = KORVELApplicationOwnership::OwnershipError::alreadyRunning(legacy->processIdentifier);
        KORVELApplicationOwnership::presentLaunchFailure(error, bundleIdentifier, root, presenter);
        ownership.reset();
        return 0;
    }

    // The delegate keeps a reference to this executor, so it has to outlive the delegate.
    QtMainExecutor mainExecutor;
    Environment environment;
    environment.mainExecutor = &mainExecutor;
    // Without a factory the reader stays empty, and the delegate's constructor makes one without
    // speech.
    if (makeReader) environment.reader = makeReader(mainExecutor, standardUserDefaults());
    // Chosen once: the desktop's hot-key service does not change while the program runs.
    const HotKeyRegistrarChooser::Choice hotKeys = HotKeyRegistrarChooser(HotKeyRegistrarChooser::Environment::current()).choose();
    // The registrar has to be set before applicationDidFinishLaunching() starts the shortcuts,
    // which then register through it.
    CompanionShortcutManager::shared()->setRegistrar(HotKeyRegistrarChooser::make(hotKeys));
    auto delegate = std::make_unique<KORVELApplicationDelegate>(std::move(environment));
    std::unique_ptr<ApplicationActivationListener> activation;
    // The program can do without this listener, so a failure is logged and the launch goes on.
    try {
        activation = std::make_unique<ApplicationActivationListener>(root, bundleIdentifier);
        QObject::connect(activation.get(), &ApplicationActivationListener::activationRequested, &application,
                         [&logger, &delegate] {
                             logger.info("Another copy asked this one to come to the front.");
                             if (delegate) delegate->applicationShouldHandleReopen();
                         });
    } catch (const std::exception& error) {
        logger.error("Other copies cannot bring this one to the front: " + std::string(error.what()));
    }
    std::unique_ptr<QSocketNotifier> quitSignals;
    if (installQuitSignals()) {
        quitSignals = std::make_unique<QSocketNotifier>(quitSignalPipe[0], QSocketNotifier::Read);
        // With the delegate as context the connection ends together with it. The unique_ptr is
        // captured by reference, which holds because it lives in main() until after the event
        // loop.
        QObject::connect(quitSignals.get(), &QSocketNotifier::activated, delegate.get(), [&delegate] {
            char bytes[16];
            // Empties the pipe, since the notifier would fire again for bytes left behind. Several
            // signals thus become one quit request: 20 waiting bytes are read as 16, then 4, and
            // the next read fails because the pipe is empty and non-blocking.
            while (::read(quitSignalPipe[0], bytes, sizeof bytes) > 0) {
            }
            if (delegate) delegate->requestQuit();
        });
    } else {
        logger.error("Quit signals cannot be followed; SIGTERM ends the application at once.");
    }
    // Delays the launch until exec() is running. QCoreApplication::exit() has no effect before
    // that, so a quit requested during the launch would otherwise be lost.
    QTimer::singleShot(0, delegate.get(), [&delegate] { delegate->applicationDidFinishLaunching(); });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, delegate.get(), [&delegate](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && delegate) delegate->applicationDidBecomeActive();
    });
#if QT_CONFIG(sessionmanager)
    // The session manager ending the session is one more quit request: the orderly sequence runs,
    // and a quit refused at once (maintenance) asks the manager to cancel the logout when it may.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, delegate.get(), [&delegate](QSessionManager& manager) {
        if (!delegate) return;
        switch (delegate->applicationShouldTerminate()) {
            // An immediate yes only reports the decision; the reply carries it out, and on this
            // path it is given here.
            case TerminateReply::terminateNow: delegate->replyToApplicationShouldTerminate(true); break;
            case TerminateReply::terminateCancel:
                // The session manager accepts a cancelled logout only from a program it lets
                // interact with the user; otherwise the logout goes on. release() then gives that
                // permission back so that other programs are not held up.
                if (manager.allowsInteraction()) {
                    manager.cancel();
                    manager.release();
                }
                break;
            case TerminateReply::terminateLater: break;
        }
    });
#endif

    QApplication::exec();
    // Done before the notifier goes, so there is no time in which a signal is caught but its byte
    // is never read.
    if (quitSignals) restoreDefaultQuitSignals();
    quitSignals.reset();
    // Goes before the delegate, because its handler calls into it.
    activation.reset();
    // Destroyed while the application object and the executor still exist, as its windows need the
    // former and its members refer to the latter.
    delegate.reset();
    // The hot-key service's connection and timers belong to this event loop: they end with it,
    // not among the static objects at exit.
    const std::shared_ptr<CompanionShortcutManager> shortcuts = CompanionShortcutManager::shared();
    // The shortcuts are not started if the event loop ended before applicationDidFinishLaunching()
    // ran.
    if (shortcuts->isStarted()) shortcuts->shutdown();
    // The manager is a shared object that can live on past main(), so the registrar is taken from
    // it explicitly, and only after shutdown() has run.
    shortcuts->setRegistrar(nullptr);
    // The lock is released only now, after the event loop.
    ownership.reset();
    return 0;
}

}  // namespace korvel

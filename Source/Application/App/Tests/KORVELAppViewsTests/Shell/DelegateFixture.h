#pragma once

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "Application/KORVELAlert.h"
#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "Companion/CompanionShortcutManager.h"
#include "Export/KORVELDiagnosticBundle.h"
#include "Export/KORVELSessionExport.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "Views/Companion/CompanionPrivacyBoundarySource.h"
#include "Views/Shell/FolderChooser.h"
#include "Views/Shell/KORVELApplicationDelegate.h"
#include "Views/Shell/KORVELSessionExportOptionsPanel.h"
#include "Views/Shell/ProgramSessionExport.h"
#include "Workspace/WorkspaceViewSupport.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel::test {

inline const std::filesystem::path packagedResources{KORVEL_PACKAGED_RESOURCES_DIR};

class ResourcesAt {
public:
    explicit ResourcesAt(const std::filesystem::path& folder) { ::setenv("KORVEL_RESOURCES_DIR", folder.c_str(), 1); }
    ~ResourcesAt() { ::unsetenv("KORVEL_RESOURCES_DIR"); }
};

// Records every alert and answers with the button the test chose (the default one unless set).
class RecordingAlerts final : public KORVELAlertPresenting {
public:
    std::vector<KORVELAlert> alerts;
    std::size_t answer = 0;
    KORVELAlertResponse present(const KORVELAlert& alert) override {
        alerts.push_back(alert);
        return {answer, false};
    }
};

// A hot-key service that takes every key and never reports an event.
class AcceptingHotKeyRegistrar final : public CompanionHotKeyRegistering {
public:
    std::int32_t install(EventHandler, LostHandler) override { return 0; }
    std::int32_t registerHotKey(std::uint32_t, std::uint32_t, std::uint32_t, const std::string&) override { return 0; }
    std::int32_t unregisterHotKey(std::uint32_t) override { return 0; }
    void shutdown() override {}
};

// The shortcut manager, started over a service that takes every key, with the registration the
// menus see chosen by the test.
class ScriptedShortcuts final : public CompanionShortcutManager {
public:
    explicit ScriptedShortcuts(std::shared_ptr<CompanionShortcutStore> store)
        : CompanionShortcutManager(std::move(store), std::make_shared<AcceptingHotKeyRegistrar>()) {}
    bool companionRegistered = false;
    bool sessionRegistered = false;
    bool isRegistered() const override { return companionRegistered; }
    bool isSessionShortcutRegistered() const override { return sessionRegistered; }
};

// Answers the export options with the request the test chose, or none; with `asksTheUser` it
// shows the real dialogs instead.
class ScriptedExportPanel final : public KORVELSessionExportOptionsPanel {
public:
    std::optional<KORVELSessionExportRequest> answer;
    bool asksTheUser = false;
    int runs = 0;
    std::optional<KORVELSessionExportRequest> run() override {
        ++runs;
        return asksTheUser ? KORVELSessionExportOptionsPanel::run() : answer;
    }
};

// Records what each export was given (on the background thread) and answers as scripted.
class ScriptedExportService final : public KORVELSessionExportService {
public:
    struct Call {
        KORVELSession session;
        std::filesystem::path parentDirectory;
        std::optional<std::string> projectName;
        std::set<KORVELSessionExportFormat> formats;
    };
    mutable std::vector<Call> calls;
    std::int64_t copiedAttachments = 0;
    std::optional<std::string> failure;

    KORVELSessionExportResult exportSession(const KORVELSession& session, const std::filesystem::path& parentDirectory,
                                            const std::optional<CuratedModelCatalogue>&, const std::optional<std::string>& projectName,
                                            const std::set<KORVELSessionExportFormat>& formats, Date) const override {
        calls.push_back({session, parentDirectory, projectName, formats});
        if (failure) throw MessageError(*failure);
        KORVELSessionExportResult result;
        result.exportDirectory = parentDirectory / "Session Export";
        result.copiedAttachmentCount = copiedAttachments;
        result.exportedFormats = formats;
        return result;
    }
};

class ScriptedDiagnostics final : public KORVELDiagnosticBundleService {
public:
    mutable std::vector<std::filesystem::path> folders;
    std::optional<std::string> failure;
    KORVELDiagnosticBundleResult exportBundle(const std::filesystem::path& folder, Date,
                                              const std::optional<KORVELDiagnosticMetadata>& metadata) const override {
        EXPECT_FALSE(metadata.has_value());
        folders.push_back(folder);
        if (failure) throw MessageError(*failure);
        return {folder / "KORVEL Diagnostics", {}, {}, {}, {}};
    }
};

// The voice conversation as a test scripts it; it counts the ends of its presentation.
class ScriptedVoice final : public CompanionVoiceConversation {
public:
    bool active = false;
    CompanionVoiceInputState input = CompanionVoiceInputState::idle;
    int presentationEnds = 0;
    bool isConversationActive() const override { return active; }
    CompanionVoiceInputState inputState() const override { return input; }
    void endPresentation() override { ++presentationEnds; }
};

// A companion that can be shown (unless told otherwise), with its own preferences; it records
// what the shell asked of it.
class ScriptedCompanion final : public CompanionDesktopState, public CompanionCallController {
public:
    // Starts with the response panels and the composer shown, as the surfaces under test expect.
    ScriptedCompanion() {
        setExpanded(true);
        setComposerVisible(true);
    }
    CompanionPreferences ownPreferences{test::temporaryUserDefaults(), "en-US"};
    bool canShow = true;
    int hides = 0;
    int focusRequests = 0;
    std::vector<KORVELCompanionCharacter> shown;
    std::vector<KORVELCompanionCharacter> conversationsStarted;
    std::optional<UUID> nextConversation;

    std::optional<UUID> callSessionID() const override { return std::nullopt; }
    std::optional<UUID> conversationID() const override { return std::nullopt; }
    CompanionCallController& callController() override { return *this; }
    void endCall(WorkspaceModel&) override {}
    CompanionPreferences& preferences() override { return ownPreferences; }
    bool showPresentation(KORVELCompanionCharacter character, WorkspaceModel&) override {
        shown.push_back(character);
        if (!canShow) return false;
        ownPreferences.setEnabled(true);
        ownPreferences.setCharacter(character);
        return true;
    }
    void hide() override {
        ++hides;
        ownPreferences.setEnabled(false);
    }
    std::optional<UUID> newConversation(KORVELCompanionCharacter character, WorkspaceModel&) override {
        conversationsStarted.push_back(character);
        return nextConversation;
    }
    void requestComposerFocus() override { ++focusRequests; }
    ScriptedVoice scriptedVoice;
    bool callOpen = false;
    bool preparingCallAttachments = false;
    // When set, the conversation given by `adoptVoice` instead of the scripted one.
    bool usesAdoptedVoice = false;
    CompanionVoiceConversation& voice() override { return usesAdoptedVoice ? CompanionDesktopState::voice() : scriptedVoice; }
    bool isCallOpen() const override { return callOpen; }
    bool isPreparingCallAttachments() const override { return preparingCallAttachments; }
    // Told when the window state is reset.
    std::function<void()> onReset;
    void reset() override {
        if (onReset) onReset();
    }

    std::optional<WorkspaceTask> monitor() const override { return std::nullopt; }
    void setMonitor(std::optional<WorkspaceTask>) override {}
    std::optional<std::string> endReason() const override { return std::nullopt; }
    void setEndReason(std::optional<std::string>) override {}
    void cancelAttachmentPreparation() override {}
};

// One announcement a test hands the scripted coordinator: its identifier (revision 1) and title.
struct AnnouncementShellItem {
    std::string id;
    std::string title;

    AnnouncementItem item() const {
        AnnouncementItem item;
        item.identity = {id, 1};
        item.title = title;
        return item;
    }
};

inline std::vector<AnnouncementItem> announcementItems(const std::vector<AnnouncementShellItem>& rows) {
    std::vector<AnnouncementItem> items;
    for (const AnnouncementShellItem& row : rows) items.push_back(row.item());
    return items;
}

// The announcements coordinator with the items a test gives it as pending; it offers them by the
// real rule once its (empty) state has loaded. Its feed answers with an error, should a check
// ever run. Its state writes finish when `writes` is decided and the queued saves are done.
// Announces no privacy boundary: the machine's buses stay out of the delegate's tests.
class QuietPrivacyBoundaries final : public CompanionPrivacyBoundarySource {
public:
    void start(std::function<void()>) override {}
    void stop() override {}
};

class ScriptedAnnouncements final : public KORVELAnnouncementCoordinator {
public:
    struct NoFeed final : AnnouncementFeedFetching {
        Task<AnnouncementFetchResult> fetchFeed(std::optional<std::string>) override {
            throw AnnouncementClientError::invalidResponse();
            co_return AnnouncementFetchResult::notModified(std::nullopt);
        }
    };
    static Configuration withScriptedFeed(Configuration configuration) {
        configuration.transport = std::make_shared<NoFeed>();
        return configuration;
    }

    ScriptedAnnouncements(Executor& mainExecutor, Configuration configuration)
        : KORVELAnnouncementCoordinator(mainExecutor, withScriptedFeed(std::move(configuration))) {}
    std::vector<AnnouncementShellItem> items;
    std::optional<OneShot<bool>> writes;
    int finishedWrites = 0;
    int startupChecks() const { return startupChecks_; }
    int offers() const { return offers_; }
    Task<void> finishPendingWrites() override {
        if (writes) (void)co_await *writes;
        auto queued = KORVELAnnouncementCoordinator::finishPendingWrites();
        co_await std::move(queued);
        ++finishedWrites;
    }
    void scheduleStartupCheck() override {
        if (!isStopped()) ++startupChecks_;
        KORVELAnnouncementCoordinator::scheduleStartupCheck();
    }
    void offerPendingItems() override {
        ++offers_;
        KORVELAnnouncementCoordinator::offerPendingItems();
    }
    std::vector<AnnouncementItem> pendingItems() const override {
        std::vector<AnnouncementItem> pending;
        for (AnnouncementItem& item : announcementItems(items)) {
            if (!offeredThisLaunch().contains(item.id())) pending.push_back(std::move(item));
        }
        return pending;
    }

private:
    int startupChecks_ = 0;
    int offers_ = 0;
};

// Whether `window` sits centred on `screen`, give or take the frame the platform adds.
inline bool isCentred(const QWidget& window, const QRect& screen) {
    const QPoint offset = window.frameGeometry().center() - screen.center();
    return std::abs(offset.x()) <= 4 && std::abs(offset.y()) <= 4;
}

inline void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
}

struct DelegateFixture {
    const ResourcesAt resources{packagedResources};
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    std::filesystem::path recordURL = folder / "Consent/FirstRunConsent.json";
    std::optional<QRect> screen = QRect(0, 0, 3000, 2000);
    std::vector<std::string> pending;
    std::shared_ptr<ScriptedShortcuts> shortcuts = std::make_shared<ScriptedShortcuts>(std::make_shared<CompanionShortcutStore>(defaults));
    std::shared_ptr<ScriptedExportPanel> exportPanel = std::make_shared<ScriptedExportPanel>();
    std::shared_ptr<ScriptedExportService> exportService = std::make_shared<ScriptedExportService>();
    // The program's own export service in place of `exportService`.
    bool programExport = false;
    std::shared_ptr<ScriptedDiagnostics> diagnostics = std::make_shared<ScriptedDiagnostics>();
    std::shared_ptr<FolderChooser> folderChooser = std::make_shared<FolderChooser>();
    std::shared_ptr<ScriptedCompanion> companion = std::make_shared<ScriptedCompanion>();
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>(executor);
    std::shared_ptr<FakeLocalModels> localModels = std::make_shared<FakeLocalModels>();
    std::vector<std::filesystem::path> revealed;
    int beeps = 0;
    int terminations = 0;
    int activations = 0;
    bool applicationActive = true;
    // The coordinator the delegate made, and what it was made with. With `realAnnouncements` the
    // program's own coordinator is made (after `adjustAnnouncements`) and `announcements` stays
    // null.
    bool realAnnouncements = false;
    ScriptedAnnouncements* announcements = nullptr;
    std::optional<KORVELAnnouncementCoordinator::Configuration> announcementConfiguration;
    // Changes the configuration before the coordinator is made with it.
    std::function<void(KORVELAnnouncementCoordinator::Configuration&)> adjustAnnouncements;
    // The key window commands act on; the focus window's when unset.
    std::optional<QWidget*> key;
    std::unique_ptr<KORVELApplicationDelegate> delegate;

    void make() {
        KORVELApplicationDelegate::Environment environment;
        environment.mainExecutor = &executor;
        environment.defaults = defaults;
        environment.consentRecordURL = recordURL;
        environment.modelCollaborators = [this] {
            WorkspaceModel::Collaborators c;
            c.localModels = localModels;
            c.reasoningDefaults = defaults;
            c.repository = store;
            c.background = &executor;
            c.privateModePreferences = std::make_shared<FakePrivateMode>();
            c.startsUp = false;
            return c;
        };
        environment.alerts = alerts;
        environment.companion = companion;
        environment.reader = reader;
        environment.shortcuts = shortcuts;
        environment.screenFrame = [this] { return screen; };
        environment.recordPendingOperation = [this](std::string_view operation) { pending.emplace_back(operation); };
        environment.keyWindow = [this] { return key ? *key : QApplication::activeWindow(); };
        environment.beep = [this] { ++beeps; };
        environment.terminate = [this] { ++terminations; };
        environment.revealInFileManager = [this](const std::filesystem::path& path) { revealed.push_back(path); };
        environment.exportOptionsPanel = exportPanel;
        environment.sessionExportService = [this]() -> std::shared_ptr<KORVELSessionExportService> {
            return programExport ? programSessionExportService() : exportService;
        };
        environment.diagnosticBundleService = diagnostics;
        environment.folderChooser = folderChooser;
        environment.isApplicationActive = [this] { return applicationActive; };
        environment.companionPrivacyBoundaries = [] { return std::make_unique<QuietPrivacyBoundaries>(); };
        environment.activateApplication = [this] {
            ++activations;
            if (QWidget* window = QApplication::activeWindow()) {
                window->raise();
                window->activateWindow();
            }
        };
        environment.announcementCoordinatorFactory = [this](Executor& main, KORVELAnnouncementCoordinator::Configuration configuration) {
            if (adjustAnnouncements) adjustAnnouncements(configuration);
            announcementConfiguration = configuration;
            if (realAnnouncements) return makeKORVELAnnouncementCoordinator(main, std::move(configuration));
            auto made = std::make_unique<ScriptedAnnouncements>(main, std::move(configuration));
            announcements = made.get();
            return std::unique_ptr<KORVELAnnouncementCoordinator>(std::move(made));
        };
        delegate = std::make_unique<KORVELApplicationDelegate>(std::move(environment));
    }
    void recordConsent() {
        KORVELFirstRunConsentCoordinator consent(executor, recordURL);
        consent.recordAcceptance();
        ASSERT_TRUE(consent.hasValidConsent());
    }
    bool didRecord(const std::string& operation) const { return std::find(pending.begin(), pending.end(), operation) != pending.end(); }
    // The Sessions as the loaded store gives them, with the packaged feature catalogue.
    void load(std::vector<KORVELSession> sessions) {
        WorkspaceModel& model = delegate->model();
        model.loadConfiguration();
        model.sessions.set(std::move(sessions));
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
    }
    // Waits until every export has reported.
    void awaitExports() {
        for (int i = 0; i < 200 && delegate->runningExports() > 0; ++i) QTest::qWait(10);
        ASSERT_EQ(delegate->runningExports(), 0);
    }

    ~DelegateFixture() {
        // The model's queued saves finish first: the quit sequence would wait for them too.
        settle();
        delegate.reset();
        settle();
    }
};

}  // namespace korvel::test

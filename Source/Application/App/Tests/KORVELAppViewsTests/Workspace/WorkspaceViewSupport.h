/*
 * Provides in-memory doubles and a ready-made workspace for the view tests.
 * BridgedWorkspaceFixture hands the doubles to a WorkspaceModel that runs on the Qt main executor,
 * and tests steer them through public fields and read back what they recorded. Work is queued on
 * that executor, so a test changes a value, calls settle() and then looks at the result. Members
 * are declared in order of dependence, and the destructor relies on the executor still being
 * there.
 */
#pragma once

#include <QTest>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Backup/KORVELSessionRecoveryExport.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/WorkspaceDoubles.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel::test {

// A recoverable store in memory that counts its loads.
class MemoryRecoverableStore final : public KORVELRecoverableDataRepository {
public:
    // What every load returns. The save and delete overrides do nothing, so only the test changes
    // this list.
    std::vector<KORVELSession> stored;
    int loads = 0;

    // Returns a copy and counts the call, which lets a test tell a reload from a merely refreshed
    // view.
    std::vector<KORVELSession> sessions() override {
        ++loads;
        return stored;
    }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
    std::vector<KORVELProject> projects() override { return {}; }
    void save(const KORVELProject&) override {}
    void deleteProject(const UUID&) override {}
    std::vector<KORVELNotebookFolder> folders(const UUID&) override { return {}; }
    void save(const KORVELNotebookFolder&) override {}
    void deleteFolder(const UUID&) override {}
    KORVELDataStoreSnapshot dataSnapshot() override { return {}; }
    void applyDataSnapshot(const KORVELDataStoreSnapshot&, const KORVELDataRestoreScope&, const std::optional<KORVELDataStoreSnapshot>&) override {}
    KORVELDataStoreRecoveryReport recoveryReport() override { return KORVELDataStoreRecoveryReport({}, 0, std::nullopt); }
    // Only a name for callers that want a location; this class never opens it.
    std::optional<std::filesystem::path> recoveryStoreURL() const override { return std::filesystem::path("/data/Database/KORVEL.sqlite"); }
};

// Answers every export with a folder inside the destination, or throws `failure`.
class ScriptedRecoveryExport final : public KORVELSessionRecoveryExport {
public:
    std::vector<std::filesystem::path> destinations;
    // Stays set after it is thrown, so every later export fails too until the test clears it.
    std::exception_ptr failure;

    std::filesystem::path exportRecovery(const std::filesystem::path&, const KORVELDataStoreSnapshot&,
                                         const std::optional<KORVELDataStoreSnapshot>&, const std::string&,
                                         const std::filesystem::path& destination, const std::stop_token&) override {
        // Recorded before the failure is thrown, so failed attempts are listed as well.
        destinations.push_back(destination);
        if (failure) std::rethrow_exception(failure);
        // Only the path is formed; no folder is created on disk.
        return destination / "KORVEL Recovery";
    }
};

// A reader whose activity the test sets; it counts and records its stops.
class ScriptedReader final : public ReaderService {
public:
    explicit ScriptedReader(Executor& main, std::shared_ptr<UserDefaults> defaults = nullptr)
        : ReaderService(main, readerDoubleDependencies(std::move(defaults))) {}

    // Returned unchanged by activity(), so a test can put the reader in any state without starting
    // playback.
    ReaderActivity current;
    std::vector<ReaderPlaybackOutcome> stops;

    ReaderActivity activity() const override { return current; }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    // The reader turns idle as a real stop would leave it, so a later query no longer reports the
    // old source.
    void stop(ReaderPlaybackOutcome outcome) override {
        stops.push_back(outcome);
        current = ReaderActivity::idle();
    }
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string&) const override { return std::nullopt; }
    void toggleMessage(const std::string&, const std::string&, bool) override {}
    // Thrown by `replaceVoiceProfiles` instead of storing, when set.
    std::exception_ptr replaceError;
    void replaceVoiceProfiles(const std::vector<ReaderVoiceProfile>& profiles) override {
        if (replaceError) std::rethrow_exception(replaceError);
        // Without an error the base class does the storing, so its normal behaviour remains under
        // test; with one the profiles are left untouched.
        ReaderService::replaceVoiceProfiles(profiles);
    }
};

// A companion state with its own preferences and Reader sources.
class ReaderCompanion final : public CompanionDesktopState, public CompanionCallController {
public:
    // Starts with the response panels and the composer shown, as the surfaces under test expect.
    ReaderCompanion() {
        setExpanded(true);
        setComposerVisible(true);
    }
    // Built on temporary defaults, so switching the companion on or off does not reach another
    // test through saved settings.
    CompanionPreferences ownPreferences{test::temporaryUserDefaults(), "en-US"};
    // This and the greeting are handed out through the two Reader overrides below; left empty,
    // they mean that the companion has no such source.
    std::optional<UUID> navigationSessionID;
    std::optional<std::string> greeting;

    std::optional<UUID> callSessionID() const override { return std::nullopt; }
    std::optional<UUID> conversationID() const override { return std::nullopt; }
    // The object is its own call controller, and both of its call ids are empty, so code under
    // test sees no call in progress.
    CompanionCallController& callController() override { return *this; }
    void endCall(WorkspaceModel&) override {}
    std::optional<UUID> readerNavigationSessionID() const override { return navigationSessionID; }
    std::optional<std::string> greetingSourceID() const override { return greeting; }
    CompanionPreferences& preferences() override { return ownPreferences; }

    std::optional<WorkspaceTask> monitor() const override { return std::nullopt; }
    void setMonitor(std::optional<WorkspaceTask>) override {}
    std::optional<std::string> endReason() const override { return std::nullopt; }
    void setEndReason(std::optional<std::string>) override {}
    void cancelAttachmentPreparation() override {}
};

// A workspace model on the real main executor over the memory store, with its store loaded
// successfully, and the primary window's state.
struct BridgedWorkspaceFixture {
    // Declared first and therefore destroyed last, because the reader, the model and the window
    // are all constructed with it.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    std::shared_ptr<ScriptedRecoveryExport> exporter = std::make_shared<ScriptedRecoveryExport>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    std::shared_ptr<ReaderCompanion> companion = std::make_shared<ReaderCompanion>();
    ScriptedReader reader{executor};
    std::unique_ptr<WorkspaceModel> model;
    std::unique_ptr<WorkspaceWindowState> window;

    // With loaded set to false both store flags are left as the model made them, for tests that
    // set them on their own.
    explicit BridgedWorkspaceFixture(bool loaded = true) {
        WorkspaceModel::Collaborators c;
        // The file lies in this fixture's own temporary folder, so saved settings are not shared
        // between fixtures.
        c.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        c.repository = store;
        c.sessionRecoveryExport = exporter;
        c.privateModePreferences = privateMode;
        c.companionDesktopState = companion;
        // Background work goes to the main executor too, so a single event loop drives both kinds
        // of work and settle() can let them run.
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        if (loaded) {
            model->isSessionStoreLoaded.set(true);
            model->didLoadSessionStoreSuccessfully.set(true);
        }
        // The window starts without a selected Session; a test that needs one sets it.
        window = std::make_unique<WorkspaceWindowState>(executor, UUID::random(), std::nullopt, false);
    }

    ~BridgedWorkspaceFixture() {
        // Queued work gets a chance to run while the window and the model still exist; both are
        // reset only afterwards.
        settle();
        window.reset();
        model.reset();
    }

    // Lets queued emissions and main-thread tasks run.
    static void settle() { QTest::qWait(30); }
};

// One date fills both time fields, so it alone decides how Sessions are ordered, and the random id
// keeps Sessions with equal titles apart.
inline KORVELSession workspaceSession(const std::string& title, Date updatedAt, bool archived = false) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = title;
    session.createdAt = updatedAt;
    session.updatedAt = updatedAt;
    session.isArchived = archived;
    return session;
}

}  // namespace korvel::test

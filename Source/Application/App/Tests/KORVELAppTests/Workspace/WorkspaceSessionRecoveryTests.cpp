/*
 * Exercises read-only recovery: reloading the store and exporting what can still be read. The
 * fixture puts the workspace into recovery mode by hand over an in-memory store and an exporter
 * that records its arguments. Most tests run the store on the test executor; two rebuild the
 * workspace with a real store thread and hold a call open with a gate, so that they can look at or
 * change the state halfway through. Both operations share one in-progress flag, which has to be
 * cleared however they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELCore/Stores/KORVELRecoverableDataRepository.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Refused exports are compared with this exact text, whichever condition refused them.
constexpr std::string_view unavailable = "The required KORVEL persistence repository is unavailable. Nothing was deleted.";

// Holds a store call open on the store's thread until the test lets it go.
class StoreGate {
public:
    // Announces the arrival before it blocks, so the test can poll entered(). It must run on a
    // thread other than the one that calls release(), or the wait would never end.
    void enter() {
        entered_ = true;
        released_.wait();
    }
    bool entered() const { return entered_; }
    // May be called once per gate, since setting a promise a second time throws. Calls to enter()
    // after the release pass straight through.
    void release() { release_.set_value(); }

private:
    // Written on the store's thread while the test's thread polls it, hence atomic.
    std::atomic<bool> entered_ = false;
    std::promise<void> release_;
    // Initialised from release_, so it has to be declared after it.
    std::shared_future<void> released_ = release_.get_future().share();
};

// A recoverable store in memory that logs its calls; `onStoreURL` runs when the store file's
// location is asked for.
class RecoverableRepository final : public KORVELRecoverableDataRepository {
public:
    std::vector<KORVELSession> stored;
    std::optional<std::filesystem::path> storeURL = std::filesystem::path("/data/Database/KORVEL.sqlite");
    // Runs inside sessions() and may block or throw there, which is how tests stage a slow or a
    // broken store.
    std::function<void()> onSessionsRead;
    std::function<void()> onStoreURL;
    int loads = 0;

    std::vector<KORVELSession> sessions() override {
        // Counted before the hook, so a read that throws is counted as well.
        ++loads;
        if (onSessionsRead) onSessionsRead();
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
    KORVELDataStoreRecoveryReport recoveryReport() override { return KORVELDataStoreRecoveryReport({}, 0, storeURL); }
    std::optional<std::filesystem::path> recoveryStoreURL() const override {
        // The hook comes before the location is returned, so a gate placed here holds an export
        // before it has the store's path.
        if (onStoreURL) onStoreURL();
        return storeURL;
    }
};

// Records every export and answers a folder inside the destination.
class RecordingRecoveryExport final : public KORVELSessionRecoveryExport {
public:
    struct Export {
        std::filesystem::path storeURL;
        KORVELDataStoreSnapshot healthy;
        std::optional<KORVELDataStoreSnapshot> unsaved;
        std::string reason;
        std::filesystem::path destination;
    };
    std::vector<Export> exports;
    // When set, the export is still recorded and the error is then thrown in place of an answer.
    std::exception_ptr failure;

    std::filesystem::path exportRecovery(const std::filesystem::path& storeURL, const KORVELDataStoreSnapshot& healthy,
                                         const std::optional<KORVELDataStoreSnapshot>& unsaved, const std::string& reason,
                                         const std::filesystem::path& destination, const std::stop_token&) override {
        exports.push_back({storeURL, healthy, unsaved, reason, destination});
        if (failure) std::rethrow_exception(failure);
        return destination / "KORVEL Recovery";
    }
};

// A workspace in read-only recovery mode over a recoverable store that now reads fine, showing
// one readable Session.
class WorkspaceSessionRecoveryTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    std::shared_ptr<RecoverableRepository> store = std::make_shared<RecoverableRepository>();
    std::shared_ptr<RecordingRecoveryExport> exporter = std::make_shared<RecordingRecoveryExport>();
    // A single thread, so store calls run one at a time and a held call keeps later ones waiting.
    ThreadPool storeThread{1};
    KORVELSession readable = sampleSession("Readable", Date{1});
    const std::string recoveryMessage = "Saved data is read-only. Broken. You can browse readable Sessions, export recovery data, or retry loading.";

    void SetUp() override {
        // The store holds two Sessions while the screen shows one, so a count of two after a
        // reload proves that the list was replaced.
        store->stored = {readable, sampleSession("Another", Date{2})};
        build(nullptr);
    }
    // The model lives in the base class and would outlive this class's members, among them the
    // store thread it may be using. Queued work is therefore finished and the model dropped here,
    // while those members still exist.
    ~WorkspaceSessionRecoveryTests() override {
        if (model) executor.runUntilIdle();
        model.reset();
    }

    // The store runs its calls on `background` when given (a thread the test can hold), else on
    // the test executor.
    void build(Executor* background) {
        // SetUp has already built a model, so a test that builds again drops the old one first.
        model.reset();
        auto c = collaborators();
        c.repository = store;
        c.sessionRecoveryExport = exporter;
        if (background != nullptr) c.background = background;
        auto& m = make(std::move(c));
        onMain([&] {
            // The store counts as loaded, but the success flag is not set here. Together with the
            // recovery message this forms the recovery state.
            m.isSessionStoreLoaded.set(true);
            m.sessions.set({readable});
            m.sessionRecoveryMessage.set(recoveryMessage);
            m.errorMessage.set("Broken.");
        });
    }

    // A failed write kept for retry, as the persistence chain leaves it.
    void keepFailure() {
        onMain([&] {
            model->persistenceFailures.modify([&](auto& map) {
                // A repeated call replaces the entry for the same Session, so one failure remains.
                map.insert_or_assign(PersistenceTarget::session(readable.id),
                                     PersistenceFailure{1, "KORVEL could not save this Session.", "KORVEL could not save this Session.", {}});
            });
        });
    }
    // Returns the error an export ended with, or null if it succeeded. The executor is driven
    // until the outcome is decided, so the wait that follows only collects the result.
    std::exception_ptr exportFailure() {
        auto outcome = start(executor, model->exportSessionRecovery("/home/user/Desktop"));
        test::driveUntil(executor, [&] { return outcome.isDecided(); });
        try {
            outcome.wait();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

TEST_F(WorkspaceSessionRecoveryTests, ARetryWithUnsavedEditsNeedsPermissionToDiscardThem) {
    keepFailure();
    run(model->retrySessionStoreLoad(false));
    // The retry is refused before the store is touched, and no snapshot of the edits is taken.
    EXPECT_EQ(store->loads, 0);
    onMain([&] {
        EXPECT_EQ(model->sessionRecoveryMessage(), recoveryMessage);
        EXPECT_FALSE(model->sessionRecoveryUnsavedSnapshot().has_value());
    });

    // Allowed: the edits on screen are kept before the reload replaces them.
    build(&storeThread);
    // The rebuilt model starts without the failure recorded on the first one.
    keepFailure();
    StoreGate read;
    store->onSessionsRead = [&] { read.enter(); };
    // Started rather than run to its end, because the read stays blocked until the gate is
    // released further down.
    auto outcome = start(executor, model->retrySessionStoreLoad(true));
    test::driveUntil(executor, [&] { return read.entered(); });
    onMain([&] {
        ASSERT_TRUE(model->sessionRecoveryUnsavedSnapshot().has_value());
        // The snapshot holds the one Session on screen, not the two in the store, so it was taken
        // before the reload.
        EXPECT_EQ(model->sessionRecoveryUnsavedSnapshot()->sessions, std::vector<KORVELSession>{readable});
        EXPECT_TRUE(model->isSessionRecoveryOperationInProgress());
    });
    read.release();
    test::driveUntil(executor, [&] { return outcome.isDecided(); });
    EXPECT_EQ(store->loads, 1);
    onMain([&] {
        EXPECT_TRUE(model->didLoadSessionStoreSuccessfully());
        // Success swaps in the store's Sessions and clears the message, the failures and the
        // snapshot together.
        EXPECT_EQ(model->sessions().size(), 2u);
        EXPECT_FALSE(model->sessionRecoveryMessage().has_value());
        EXPECT_TRUE(model->persistenceFailures().empty());
        EXPECT_FALSE(model->sessionRecoveryUnsavedSnapshot().has_value());
        EXPECT_FALSE(model->isSessionRecoveryOperationInProgress());
    });
}

TEST_F(WorkspaceSessionRecoveryTests, AFailedRetryKeepsTheUnsavedEdits) {
    keepFailure();
    // The read fails after the snapshot was taken, so both the snapshot and the kept failure must
    // survive for another attempt.
    store->onSessionsRead = [] { throw std::runtime_error("still broken"); };
    run(model->retrySessionStoreLoad(true));
    onMain([&] {
        EXPECT_FALSE(model->didLoadSessionStoreSuccessfully());
        ASSERT_TRUE(model->sessionRecoveryUnsavedSnapshot().has_value());
        EXPECT_EQ(model->sessionRecoveryUnsavedSnapshot()->sessions, std::vector<KORVELSession>{readable});
        EXPECT_FALSE(model->persistenceFailures().empty());
        EXPECT_FALSE(model->isSessionRecoveryOperationInProgress());
    });
}

TEST_F(WorkspaceSessionRecoveryTests, AnExportPassesTheReadableDataAndOnlyRealUnsavedEdits) {
    const auto folder = run(model->exportSessionRecovery("/home/user/Desktop"));
    EXPECT_EQ(folder, std::filesystem::path("/home/user/Desktop/KORVEL Recovery"));
    ASSERT_EQ(exporter->exports.size(), 1u);
    EXPECT_EQ(exporter->exports[0].storeURL, *store->storeURL);
    EXPECT_EQ(exporter->exports[0].healthy.sessions, std::vector<KORVELSession>{readable});
    // Without a kept failure or a snapshot there are no unsaved edits to pass on, so the field
    // stays empty instead of repeating the healthy data.
    EXPECT_FALSE(exporter->exports[0].unsaved.has_value());
    EXPECT_EQ(exporter->exports[0].reason, recoveryMessage);

    // Kept failures make the current data the unsaved edits; a kept snapshot wins over them.
    keepFailure();
    run(model->exportSessionRecovery("/home/user/Desktop"));
    ASSERT_TRUE(exporter->exports[1].unsaved.has_value());
    EXPECT_EQ(exporter->exports[1].unsaved->sessions, std::vector<KORVELSession>{readable});
    const KORVELDataStoreSnapshot kept{{sampleSession("Kept", Date{3})}, {}, {}};
    // The kept failure from above is still present, so this checks which source wins when both
    // exist.
    onMain([&] { model->sessionRecoveryUnsavedSnapshot.set(kept); });
    run(model->exportSessionRecovery("/home/user/Desktop"));
    EXPECT_EQ(exporter->exports[2].unsaved, kept);
}

TEST_F(WorkspaceSessionRecoveryTests, AnExportWithoutARecoveryMessageUsesTheDefaultReason) {
    // The message goes while the store's location is read.
    build(&storeThread);
    StoreGate located;
    store->onStoreURL = [&] { located.enter(); };
    auto outcome = start(executor, model->exportSessionRecovery("/home/user/Desktop"));
    test::driveUntil(executor, [&] { return located.entered(); });
    // Clearing the message earlier would have the export refused. Here the export is already under
    // way, so the missing message only changes the reason.
    onMain([&] { model->sessionRecoveryMessage.set(std::nullopt); });
    located.release();
    test::driveUntil(executor, [&] { return outcome.isDecided(); });
    outcome.wait();
    ASSERT_EQ(exporter->exports.size(), 1u);
    EXPECT_EQ(exporter->exports[0].reason, "Saved data recovery");
}

TEST_F(WorkspaceSessionRecoveryTests, AnExportFailureIsPassedOnAndEndsTheOperation) {
    exporter->failure = std::make_exception_ptr(MessageError("The destination is inside KORVEL's data folder."));
    EXPECT_TRUE(test::holds<MessageError>(exportFailure()));
    // If the flag stayed set, the next export would be refused as an operation in progress.
    onMain([&] { EXPECT_FALSE(model->isSessionRecoveryOperationInProgress()); });
}

TEST_F(WorkspaceSessionRecoveryTests, RefusedExportsSayTheRepositoryIsUnavailable) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceSessionRecoveryTests&)> spoil;
    };
    const std::vector<Row> rows = {
        {"no recovery mode", [](auto& t) { t.model->sessionRecoveryMessage.set(std::nullopt); }},
        {"operation in progress", [](auto& t) { t.model->isSessionRecoveryOperationInProgress.set(true); }},
        {"pending write", [](auto& t) { t.model->pendingPersistenceCount.set(1); }},
        {"Quick Test", [](auto& t) { t.model->isSetupModelQuickTestInProgress.set(true); }},
        {"active request",
         [](auto& t) { t.model->generationRequestIDsBySession.modify([&](auto& map) { map[t.readable.id] = UUID::random(); }); }},
        {"no store file", [](auto& t) { t.store->storeURL = std::nullopt; }},
    };
    for (const Row& row : rows) {
        // All the conditions are restored before each row breaks one, so a refusal can be traced
        // to that row alone.
        onMain([&] {
            model->sessionRecoveryMessage.set(recoveryMessage);
            model->isSessionRecoveryOperationInProgress.set(false);
            model->pendingPersistenceCount.set(0);
            model->isSetupModelQuickTestInProgress.set(false);
            model->generationRequestIDsBySession.set({});
            store->storeURL = std::filesystem::path("/data/Database/KORVEL.sqlite");
            row.spoil(*this);
        });
        const auto failure = exportFailure();
        // An export that succeeded gives a null pointer, which holds no error and so fails here
        // with the row's name.
        ASSERT_TRUE(test::holds<KORVELMaintenanceError>(failure)) << row.name;
        EXPECT_EQ(errorDescription(failure), unavailable) << row.name;
    }
    // The refusals come before the exporter is called.
    EXPECT_TRUE(exporter->exports.empty());

    // A store that cannot recover is refused the same way.
    model.reset();
    make();
    onMain([&] { model->sessionRecoveryMessage.set(recoveryMessage); });
    EXPECT_EQ(errorDescription(exportFailure()), unavailable);
}

}  // namespace
}  // namespace korvel

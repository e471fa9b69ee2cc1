/*
 * Checks how edits to a Session travel between the model in memory, the store and the managed
 * files on disk: adding attachments, recording rejections, renaming and deleting. The tests make
 * an edit, drive the executor until its work is done, and then compare the model with the calls
 * and Sessions the fake repository recorded. Failures are injected through the repository's hook
 * or a replacement storage service, to show what is kept and which message appears. Attachments
 * and deletions reach the store before memory changes, and a Session under such an edit is held
 * exclusively until it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Draws a new id on each call, so two attachments with the same name are still different ones. The
// byte count of 4 matches the length of "text".
KORVELAcceptedAttachment attachment(const std::string& name) {
    KORVELAcceptedAttachment value;
    value.id = UUID::random();
    value.displayName = name;
    value.byteCount = 4;
    value.extractedText = "text";
    return value;
}

KORVELRejectedAttachment rejection(const std::string& name) {
    KORVELRejectedAttachment value;
    value.id = UUID::random();
    value.displayName = name;
    value.message = "Refused.";
    return value;
}

// Managed storage whose copies cannot be removed.
class FailingCopiesRemoval final : public AttachmentImportService {
public:
    // The text thrown here is expected again at the end of the message the workspace shows after a
    // deletion.
    void removeManagedSessionCopies(const UUID&) override { throw MessageError("The disk is busy."); }
    void removePendingAttachmentCommit(const UUID&, const UUID&, const std::optional<std::filesystem::path>&) override {}
};

// A loaded workspace with one Local Session that may send ("Plan"), holding one attachment and
// one rejection, and two more Sessions; managed attachment storage lives in the test folder.
class WorkspaceSessionEditsTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    KORVELSession plan, notes, old;
    // Created once for each test object, so a second build in the same test keeps the ids of these
    // two values.
    KORVELAcceptedAttachment known = attachment("known.txt");
    KORVELRejectedAttachment refused = rejection("big.bin");
    // Kept so that a test can build a second model over the same storage.
    std::shared_ptr<AttachmentImportService> imports;

    void SetUp() override { build(std::make_shared<StorageRootAttachmentImportService>(folder.path())); }

    // The storage is taken by value, so a test may pass the imports member itself. A null
    // background keeps the executor that collaborators() supplies.
    void build(std::shared_ptr<AttachmentImportService> storage, Executor* background = nullptr) {
        imports = std::move(storage);
        localModels->addInstalled("CM-local", "rev-1");
        plan = sampleSession("Plan", Date{100});
        plan.selectedModelID = "CM-local";
        plan.selectedModelRevision = "rev-1";
        plan.attachments = {known};
        plan.attachmentRejections = {refused};
        notes = sampleSession("Notes", Date{50});
        old = sampleSession("Old", Date{10});
        old.isArchived = true;

        auto c = collaborators();
        c.attachmentImportService = imports;
        // Only a pointer is handed over. The caller must keep the executor alive until the model
        // is gone.
        if (background != nullptr) c.background = background;
        auto& m = make(std::move(c));
        onMain([&] {
            // The loaded state is set by hand and these Sessions are not put into the repository,
            // so storedSessions holds just what a test causes to be saved.
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::localInference, {"mlx"})};
            m.featureCatalogue.set(catalogue);
            m.buildProfile.set(TessaryDevelopmentBuildProfile{});
            m.runtimeStatus.set(RuntimeStatus::available);
            m.sessions.set({plan, notes, old});
        });
    }

    // Drives queued writes to their end; the worker release awaits the memory ledger's own thread.
    void settle() {
        test::driveUntil(executor, [&] {
            // Waits for both signs of work: no Session held exclusively and no write outstanding.
            // Either alone could leave part of an edit unfinished.
            return onMain([&] { return model->exclusiveSessionMutations().empty() && model->pendingPersistenceCount() == 0; });
        });
    }
    // The Session must exist, because the optional is dereferenced without a check. Tests that
    // expect a missing Session ask model->session directly.
    KORVELSession current(const UUID& id) { return *onMain([&] { return model->session(id); }); }
    std::vector<std::string> storeCalls() {
        // Runs queued work first, so that a write already requested shows up in the list. The list
        // grows over the whole test, which is why tests compare running totals.
        executor.runUntilIdle();
        return repository->calls();
    }
    std::filesystem::path journalRecord(const UUID& sessionID, const UUID& attachmentID) {
        return folder.path() / "Sessions" / sessionID.uuidString() / "AttachmentCommitJournal" / (attachmentID.uuidString() + ".json");
    }
    void writeJournalRecord(const UUID& sessionID, const UUID& attachmentID) {
        const auto path = journalRecord(sessionID, attachmentID);
        std::filesystem::create_directories(path.parent_path());
        // The tests only look at whether the file exists, so an empty object will do.
        std::ofstream(path) << "{}";
    }
};

TEST_F(WorkspaceSessionEditsTests, AttachmentsAppearOnlyAfterTheStoreSavedThem) {
    // The store works on a thread of its own, so the test can hold the save open.
    ThreadPool storeThread(1);
    // SetUp has already built a model with the default background executor. It is dropped before a
    // second one takes over the fixture.
    model.reset();
    build(imports, &storeThread);
    const KORVELAcceptedAttachment added = attachment("new.txt");
    writeJournalRecord(plan.id, added.id);
    writeJournalRecord(plan.id, known.id);
    EXPECT_TRUE(onMain([&] { return model->canSend(plan.id); }));

    std::promise<void> release;
    // The hook blocks on this from the store's thread until the test fulfils the promise.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> saving = false;
    repository->failure = [&](const std::string& call) -> std::exception_ptr {
        // Matches only the save of this Session, so other store calls pass through unhindered.
        if (call == "save session " + plan.id.uuidString()) {
            // Set before the wait, so the test learns that the save has begun while it is still
            // held open. It is atomic because one thread writes it and another reads it.
            saving = true;
            released.wait();
        }
        return nullptr;
    };
    // Later than the Session's own date of 100, so finding 500 afterwards proves that the edit
    // stamped it.
    clock = Date{500};
    // One attachment is already there and one is new, so the Session must end with two, not three.
    auto outcome = start(executor, model->appendAttachmentsDurably({known, added}, plan.id));
    test::driveUntil(executor, [&] { return saving.load(); });
    onMain([&] {
        // While the save is held, memory still shows the single old attachment and sending is
        // refused. This is the state that a save made in the background without a hold would miss.
        EXPECT_EQ(model->session(plan.id)->attachments.size(), 1u);
        EXPECT_FALSE(model->canSend(plan.id));
    });
    release.set_value();
    // This thread also drives the executor, so it keeps doing so until the outcome is decided and
    // only then calls wait.
    test::driveUntil(executor, [&] { return outcome.isDecided(); });
    outcome.wait();

    ASSERT_EQ(repository->storedSessions.size(), 1u);
    const KORVELSession& saved = repository->storedSessions.front();
    ASSERT_EQ(saved.attachments.size(), 2u);
    // The new attachment goes behind the one already there.
    EXPECT_EQ(saved.attachments[1].id, added.id);
    EXPECT_EQ(saved.updatedAt, Date{500});

    const KORVELSession shown = current(plan.id);
    ASSERT_EQ(shown.attachments.size(), 2u);
    EXPECT_EQ(shown.attachments[1].id, added.id);
    EXPECT_EQ(shown.updatedAt, Date{500});
    EXPECT_TRUE(onMain([&] { return model->canSend(plan.id); }));
    EXPECT_FALSE(std::filesystem::exists(journalRecord(plan.id, added.id)));
    // Only the records of attachments this save added are cleaned up.
    EXPECT_TRUE(std::filesystem::exists(journalRecord(plan.id, known.id)));
    // The pool is a local variable and is destroyed when the test returns, so the model that uses
    // it has to go first.
    model.reset();
}

// Covers a duplicate, an empty list and an unknown Session. None of them throws, reaches the store
// or leaves the pending count raised.
TEST_F(WorkspaceSessionEditsTests, NothingNewToAttachWritesNothing) {
    run(model->appendAttachmentsDurably({known}, plan.id));
    run(model->appendAttachmentsDurably({}, plan.id));
    run(model->appendAttachmentsDurably({attachment("x")}, UUID::random()));
    EXPECT_TRUE(storeCalls().empty());
    onMain([&] { EXPECT_EQ(model->pendingPersistenceCount(), 0); });
}

TEST_F(WorkspaceSessionEditsTests, AFailedAttachmentSaveKeepsTheSessionAndThrows) {
    repository->failure = [](const std::string& call) -> std::exception_ptr {
        // rfind with position 0 is a prefix test, so a save of any Session fails while other calls
        // go through.
        if (call.rfind("save session", 0) == 0) return std::make_exception_ptr(MessageError("The disk is full."));
        return nullptr;
    };
    const KORVELAcceptedAttachment added = attachment("new.txt");
    writeJournalRecord(plan.id, added.id);
    auto outcome = start(executor, model->appendAttachmentsDurably({added}, plan.id));
    test::driveUntil(executor, [&] { return outcome.isDecided(); });
    EXPECT_THROW(outcome.wait(), MessageError);
    onMain([&] {
        EXPECT_EQ(model->errorMessage(),
                  "KORVEL could not save imported attachment metadata. The managed copy was preserved for Session storage audit.");
        // The hold must be given up on failure too, or the Session could not send or be edited
        // again.
        EXPECT_TRUE(model->exclusiveSessionMutations().empty());
    });
    EXPECT_EQ(current(plan.id).attachments.size(), 1u);
    // The record stays because the attachment was never saved with the Session. It goes only after
    // a successful save.
    EXPECT_TRUE(std::filesystem::exists(journalRecord(plan.id, added.id)));
}

TEST_F(WorkspaceSessionEditsTests, ARefusedAttachmentEditThrowsTheMaintenanceError) {
    // Maintenance blocks the edit before it starts, so unlike a failed save it must leave no store
    // call behind.
    onMain([&] { model->isDataMaintenanceInProgress.set(true); });
    auto outcome = start(executor, model->appendAttachmentsDurably({attachment("new.txt")}, plan.id));
    test::driveUntil(executor, [&] { return outcome.isDecided(); });
    try {
        outcome.wait();
        FAIL() << "the append was admitted";
    } catch (const KORVELMaintenanceError& error) {
        EXPECT_EQ(error.kind(), KORVELMaintenanceError::Case::persistenceUnavailable);
        EXPECT_EQ(error.description(),
                  "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.");
    }
    EXPECT_TRUE(storeCalls().empty());
}

TEST_F(WorkspaceSessionEditsTests, RejectionsAreRecordedDismissedAndCleared) {
    const KORVELRejectedAttachment second = rejection("movie.mkv");
    clock = Date{300};
    // One rejection is known and one is new, so the list grows from one to two. These edits are
    // plain calls with nothing to await, unlike the durable append of attachments.
    onMain([&] { model->appendAttachmentRejections({refused, second}, plan.id); });
    KORVELSession shown = current(plan.id);
    ASSERT_EQ(shown.attachmentRejections.size(), 2u);
    EXPECT_EQ(shown.attachmentRejections[1].id, second.id);
    EXPECT_EQ(shown.updatedAt, Date{300});
    EXPECT_EQ(storeCalls().size(), 1u);

    // Known rejections and unknown dismissals queue nothing.
    onMain([&] {
        model->appendAttachmentRejections({refused}, plan.id);
        model->dismissAttachmentRejection(UUID::random(), plan.id);
    });
    EXPECT_EQ(storeCalls().size(), 1u);

    onMain([&] { model->dismissAttachmentRejection(refused.id, plan.id); });
    shown = current(plan.id);
    ASSERT_EQ(shown.attachmentRejections.size(), 1u);
    EXPECT_EQ(shown.attachmentRejections[0].id, second.id);
    EXPECT_EQ(storeCalls().size(), 2u);

    onMain([&] { model->clearAttachmentRejections(plan.id); });
    EXPECT_TRUE(current(plan.id).attachmentRejections.empty());
    // Clearing an empty list must not write. The total therefore ends at 3: one append, one
    // dismissal and one clear.
    onMain([&] { model->clearAttachmentRejections(plan.id); });
    EXPECT_EQ(storeCalls().size(), 3u);
    EXPECT_TRUE(repository->storedSessions.front().attachmentRejections.empty());
}

TEST_F(WorkspaceSessionEditsTests, RenamingTrimsAndIgnoresBlankTitles) {
    // Nothing is left of this title after trimming, newline included, so the old title stays and
    // no write is queued.
    onMain([&] { model->renameSession(notes.id, "   \n "); });
    EXPECT_EQ(current(notes.id).title, "Notes");
    EXPECT_TRUE(storeCalls().empty());

    clock = Date{700};
    // Becomes "Plan", which another Session is already called. Titles need not be unique.
    onMain([&] { model->renameSession(notes.id, "  Plan  "); });
    EXPECT_EQ(current(notes.id).title, "Plan");
    EXPECT_EQ(current(notes.id).updatedAt, Date{700});
    ASSERT_EQ(storeCalls().size(), 1u);
    EXPECT_EQ(repository->storedSessions.front().title, "Plan");
}

TEST_F(WorkspaceSessionEditsTests, DeletingIsRefusedWhileTheSessionHasWorkUnderWay) {
    // Each row puts one kind of work on the Session and names the message that must explain the
    // refusal.
    struct Row {
        const char* name;
        std::function<void(WorkspaceModel&, const UUID&)> busy;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"Local request",
         [](WorkspaceModel& m, const UUID& id) { m.generationRequestIDsBySession.modify([&](auto& map) { map[id] = UUID::random(); }); },
         "Stop the active Local response before deleting this Session."},
        {"Client request",
         [](WorkspaceModel& m, const UUID& id) { m.providerRequestsBySession.modify([&](auto& map) { map[id] = ProviderActiveRequest{}; }); },
         "Stop the active Local response before deleting this Session."},
        {"unconfirmed exit",
         [](WorkspaceModel& m, const UUID& id) { m.confirmedExitDeactivationSessionIDs.modify([&](auto& set) { set.insert(id); }); },
         "Wait for Nemotron's worker release before deleting this Session."},
    };
    for (const Row& row : rows) {
        onMain([&] {
            // The rows share one model, so earlier marks are removed first. Otherwise the first
            // row's request would still be there in the third and decide its message.
            model->generationRequestIDsBySession.set({});
            model->providerRequestsBySession.set({});
            model->confirmedExitDeactivationSessionIDs.set({});
            row.busy(*model, notes.id);
            model->deleteSession(notes.id);
            // Read in the same closure as the call, so the refusal has to be reported before
            // deleteSession returns.
            EXPECT_EQ(model->errorMessage(), row.message) << row.name;
        });
        EXPECT_TRUE(storeCalls().empty()) << row.name;
        EXPECT_TRUE(onMain([&] { return model->session(notes.id).has_value(); })) << row.name;
    }
}

TEST_F(WorkspaceSessionEditsTests, ADeletionTheStoreRefusesKeepsTheSession) {
    repository->failure = [](const std::string& call) -> std::exception_ptr {
        // Fails the store's delete, the step that comes before the Session leaves memory.
        if (call.rfind("delete session", 0) == 0) return std::make_exception_ptr(MessageError("Locked."));
        return nullptr;
    };
    onMain([&] { model->deleteSession(notes.id); });
    executor.runUntilIdle();
    onMain([&] {
        EXPECT_TRUE(model->session(notes.id).has_value());
        EXPECT_EQ(model->errorMessage(), "KORVEL could not delete this Session. No in-memory Session was removed.");
        // With the hold released, the Session that was kept can be used again.
        EXPECT_TRUE(model->exclusiveSessionMutations().empty());
    });
}

TEST_F(WorkspaceSessionEditsTests, ADeletedSessionGoesWithItsCopiesThenItsWorker) {
    const auto copies = folder.path() / "Sessions" / notes.id.uuidString() / "Attachments";
    std::filesystem::create_directories(copies);
    auto worker = std::make_shared<test::ScriptedRuntimeServing>();
    // Keeps the worker's exit unanswered until exit.succeed, so the test can look at the state in
    // between.
    auto exit = worker->hold("terminateWorkerAndWait");
    onMain([&] {
        model->sessionRuntimeClients.modify([&](auto& map) { map[notes.id] = worker; });
        model->loadedModelIDsBySession.modify([&](auto& map) { map[notes.id] = {"CM-local"}; });
        model->deleteSession(notes.id);
        // The hold is taken inside the call itself, before the queued deletion has finished.
        EXPECT_TRUE(model->exclusiveSessionMutations().contains(notes.id));
        EXPECT_FALSE(model->canSend(notes.id));
    });
    test::driveUntil(executor, [&] { return worker->count("terminateWorkerAndWait") == 1; });
    // The worker is asked to exit only once the Session is gone from store and memory.
    EXPECT_EQ(repository->calls(), std::vector<std::string>{"delete session " + notes.id.uuidString()});
    EXPECT_FALSE(onMain([&] { return model->session(notes.id).has_value(); }));
    // The parent is checked, so the whole folder of the Session must be gone and not just its
    // attachments.
    EXPECT_FALSE(std::filesystem::exists(copies.parent_path()));
    // Lets the worker finish. The runtime client and the loaded model entry must then be gone as
    // well, and the hold with them.
    exit.succeed({});
    settle();
    onMain([&] {
        EXPECT_FALSE(model->sessionRuntimeClients().contains(notes.id));
        EXPECT_FALSE(model->loadedModelIDsBySession().contains(notes.id));
        EXPECT_TRUE(model->exclusiveSessionMutations().empty());
    });
}

TEST_F(WorkspaceSessionEditsTests, ACopiesFailureIsReportedButTheDeletionStands) {
    // SetUp built a model over working storage, so it is replaced by one whose copies cannot be
    // removed.
    model.reset();
    build(std::make_shared<FailingCopiesRemoval>());
    onMain([&] { model->deleteSession(notes.id); });
    settle();
    onMain([&] {
        // By the time the copies fail the Session is already deleted, so it does not come back and
        // only the message tells of the leftovers.
        EXPECT_FALSE(model->session(notes.id).has_value());
        EXPECT_EQ(model->errorMessage(),
                  "The Session was deleted, but KORVEL could not remove all of its managed attachment copies: The disk is busy.");
    });
}

// The three stages build on one another: each deletes the Session that the stage before left
// selected.
TEST_F(WorkspaceSessionEditsTests, DeletingTheSelectedSessionMovesTheSelection) {
    // The other unarchived Session remains: it is selected.
    onMain([&] {
        model->selectedSessionID.set(plan.id);
        model->deleteSession(plan.id);
    });
    settle();
    onMain([&] { EXPECT_EQ(model->selectedSessionID(), notes.id); });

    // Only archived Sessions remain: the first of them in sidebar order.
    KORVELSession older = sampleSession("Older", Date{5});
    older.isArchived = true;
    onMain([&] {
        // Joins at the back with date 5, while "Old" has date 10, so "Old" is the one expected
        // next.
        model->sessions.modify([&](auto& list) { list.push_back(older); });
        model->deleteSession(notes.id);
    });
    settle();
    onMain([&] { EXPECT_EQ(model->selectedSessionID(), old.id); });

    // No Session remains: nothing is selected.
    onMain([&] {
        // Both deletions are requested before either is driven to its end, so the selection must
        // come out empty even when they overlap.
        model->deleteSession(old.id);
        model->deleteSession(older.id);
    });
    settle();
    onMain([&] {
        EXPECT_TRUE(model->sessions().empty());
        EXPECT_EQ(model->selectedSessionID(), std::nullopt);
    });
}

}  // namespace
}  // namespace korvel

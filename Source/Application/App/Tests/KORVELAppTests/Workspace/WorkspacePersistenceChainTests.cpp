/*
 * Checks the queue through which the model writes to its store: writes run one after another, and
 * a failure is kept under its target with a message and a sequence number. A later success for
 * that target removes the failure, and the error banner then falls back to the newest one left.
 * Retry and drain work on the same queue, and admission decides whether an edit may start at all.
 * Most tests enqueue scripted steps that log their names, while the last two go through persist to
 * a repository, one of them a real store on disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/CoreDataSessionRepositoryError.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// The base text of a failed Session save. The model appends a store error's description to it
// after a space.
constexpr std::string_view saveFailed = "KORVEL could not save this Session.";

class WorkspacePersistenceChainTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // An operation that appends `name` to `order` and then fails with `error` when one is set.
    PersistenceOperation step(std::string name, std::exception_ptr error = nullptr,
                              std::function<void()> onRun = {}) {
        // The co_return makes this a coroutine, so the error ends up in the Task and not with the
        // caller. Its captures live in the lambda and not in the coroutine frame, so the operation
        // must outlive the Task it returns.
        return [this, name, error, onRun]() -> Task<void> {
            // Logged before the error is raised, so failed runs appear in the order too.
            order.push_back(name);
            if (onRun) onRun();
            if (error) std::rethrow_exception(error);
            co_return;
        };
    }
    // Fails on its first run only.
    PersistenceOperation failingOnce(std::string name, std::exception_ptr error) {
        // Shared, so that copies of the operation count together. A plain captured number would
        // start again in each copy and could not be changed in this lambda.
        auto runs = std::make_shared<int>(0);
        return [this, name, error, runs]() -> Task<void> {
            order.push_back(name);
            // The count is read before it is raised: the first run sees 0 and fails, the second
            // sees 1 and succeeds.
            if ((*runs)++ == 0) std::rethrow_exception(error);
            co_return;
        };
    }

    std::vector<std::string> order;
};

// Not a store error, so the banner shows the caller's message with nothing added.
std::exception_ptr plainError() { return std::make_exception_ptr(std::runtime_error("disk full")); }

// B fails between A and C. C must still run, and must find B's failure already recorded when it
// does.
TEST_F(WorkspacePersistenceChainTests, WritesRunInOrderAndAFailureBlocksNothing) {
    auto& model = makeLoaded();
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    std::vector<std::int64_t> counts;
    bool failureRecordedBeforeC = false;
    ObservationRegistrar::Subscription subscription;
    onMain([&] {
        // Records the count after each change. The subscription refers to local variables, so it
        // is ended below before they go.
        subscription = model.registrar().observe("pendingPersistenceCount", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) counts.push_back(model.pendingPersistenceCount());
        });
        (void)model.enqueuePersistence(PersistenceTarget::session(a), "A failed.", step("A"));
        (void)model.enqueuePersistence(PersistenceTarget::session(b), "B failed.", step("B", plainError()));
        (void)model.enqueuePersistence(PersistenceTarget::session(c), "C failed.", step("C", nullptr, [&] {
            failureRecordedBeforeC = model.persistenceFailures().contains(PersistenceTarget::session(b));
        }));
    });
    executor.runUntilIdle();
    onMain([&] { subscription.reset(); });
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(failureRecordedBeforeC);
    // Three writes queued raise the count to 3, and each one that finishes lowers it by 1, the
    // failed one included.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 2, 1, 0}));
    onMain([&] {
        EXPECT_EQ(model.errorMessage(), "B failed.");
        EXPECT_EQ(model.persistenceFailures().size(), 1u);
    });
}

// Clearing goes by target: the Folder's success leaves the Notebook's failure alone, and only a
// new write for the Notebook removes it.
TEST_F(WorkspacePersistenceChainTests, ALaterSuccessForTheTargetClearsItsFailureAndOnlyItsOwnBanner) {
    auto& model = makeLoaded();
    const auto target = PersistenceTarget::notebook(UUID::random());
    const auto other = PersistenceTarget::folder(UUID::random());
    onMain([&] {
        // Starts from 4 to make the numbering visible: the Notebook's write gets 5, the Folder's 6
        // and the second try 7.
        model.persistenceSequence.set(4);
        (void)model.enqueuePersistence(target, "Notebook failed.", step("T", plainError()));
        (void)model.enqueuePersistence(other, "Folder fine.", step("O"));
    });
    // The results are read in a block of their own, because the queued writes run after the block
    // that enqueued them.
    onMain([&] {
        EXPECT_EQ(model.persistenceFailures().at(target).sequence, 5u);
        EXPECT_EQ(model.errorMessage(), "Notebook failed.");
        (void)model.enqueuePersistence(target, "Notebook failed.", step("T again"));
    });
    onMain([&] {
        EXPECT_EQ(model.persistenceSequence(), 7u);
        EXPECT_TRUE(model.persistenceFailures().empty());
        EXPECT_EQ(model.errorMessage(), std::nullopt);
        EXPECT_EQ(model.presentedPersistenceFailure(), std::nullopt);

        // A banner that another operation wrote since stays.
        (void)model.enqueuePersistence(target, "Notebook failed.", step("T3", plainError()));
    });
    onMain([&] {
        // Replaces the banner while T3's failure is still recorded. The success of T4 may clear
        // only a text that belongs to a persistence failure.
        model.errorMessage.set("Something else.");
        (void)model.enqueuePersistence(target, "Notebook failed.", step("T4"));
    });
    onMain([&] { EXPECT_EQ(model.errorMessage(), "Something else."); });
}

// The older failure has sequence 1 and the newer 2, so the second one is shown. Once it is
// resolved the first comes back, as it is still recorded.
TEST_F(WorkspacePersistenceChainTests, TheBannerShowsTheNewestOfSeveralFailures) {
    auto& model = makeLoaded();
    const auto older = PersistenceTarget::session(UUID::random());
    const auto newer = PersistenceTarget::folder(UUID::random());
    onMain([&] {
        (void)model.enqueuePersistence(older, "Older failed.", step("1", plainError()));
        (void)model.enqueuePersistence(newer, "Newer failed.", step("2", plainError()));
    });
    onMain([&] {
        EXPECT_EQ(model.errorMessage(), "Newer failed.");
        (void)model.enqueuePersistence(newer, "Newer failed.", step("3"));
    });
    onMain([&] { EXPECT_EQ(model.errorMessage(), "Older failed."); });
}

// Resolving one Session's failure must change neither the number nor the text of another's.
TEST_F(WorkspacePersistenceChainTests, ASuccessForOneSessionLeavesTheOtherSessionsFailureAsItWas) {
    auto& model = makeLoaded();
    const auto a = PersistenceTarget::session(UUID::random());
    const auto b = PersistenceTarget::session(UUID::random());
    onMain([&] {
        (void)model.enqueuePersistence(a, "A failed.", step("A", plainError()));
        (void)model.enqueuePersistence(b, "B failed.", step("B", plainError()));
    });
    onMain([&] {
        EXPECT_EQ(model.errorMessage(), "B failed.");
        model.errorMessage.set("A failed.");  // the banner shows A's when the save of A goes out
        (void)model.enqueuePersistence(a, "A failed.", step("A again"));
    });
    onMain([&] {
        EXPECT_FALSE(model.persistenceFailures().contains(a));
        const PersistenceFailure& kept = model.persistenceFailures().at(b);
        // Still the number it was given when B was enqueued. A new number would change its place
        // in the order of failures.
        EXPECT_EQ(kept.sequence, 2u);
        EXPECT_EQ(kept.message, "B failed.");
        // The banner showed A's text, which is now out of date, so the remaining failure takes its
        // place.
        EXPECT_EQ(model.errorMessage(), "B failed.");
        EXPECT_EQ(model.presentedPersistenceFailure(), "B failed.");
    });
}

// A success removes a failure only if that failure is not newer than the write. The write here is
// the model's first, with sequence 1, and the planted failure has 9, so it stays.
TEST_F(WorkspacePersistenceChainTests, ASuccessNeverRemovesAFailureOfALaterWrite) {
    auto& model = makeLoaded();
    const auto target = PersistenceTarget::folder(UUID::random());
    onMain([&] {
        // A failure recorded with a later sequence than the write about to succeed.
        model.persistenceFailures.modify([&](auto& map) { map[target] = PersistenceFailure{9, "Later failed.", "Later failed.", {}}; });
        (void)model.enqueuePersistence(target, "Earlier.", step("earlier"));
    });
    onMain([&] {
        ASSERT_TRUE(model.persistenceFailures().contains(target));
        EXPECT_EQ(model.persistenceFailures().at(target).sequence, 9u);
        // The write is finished as far as the queue is concerned, even though the failure remains.
        EXPECT_EQ(model.pendingPersistenceCount(), 0);
    });
}

// The retry starts from the caller's message without the description. Starting from the full text
// would append the description a second time.
TEST_F(WorkspacePersistenceChainTests, AStoreErrorAddsItsDescriptionOnceAcrossRetries) {
    auto& model = makeLoaded();
    const auto error = CoreDataSessionRepositoryError::corruptSessionPayload(std::nullopt, "turns");
    const std::string expected = std::string(saveFailed) + " " + error.description();
    const auto target = PersistenceTarget::session(UUID::random());
    onMain([&] { (void)model.enqueuePersistence(target, std::string(saveFailed), step("S", std::make_exception_ptr(error))); });
    onMain([&] { EXPECT_EQ(model.errorMessage(), expected); });
    // False because the write failed again. The text must come out the same as after the first
    // failure.
    EXPECT_FALSE(run(model.retryFailedPersistence()));
    onMain([&] {
        EXPECT_EQ(model.errorMessage(), expected);
        EXPECT_EQ(model.persistenceFailures().at(target).message, expected);
        // The retry has to lift the maintenance flag when it fails as well, or further edits would
        // stay refused.
        EXPECT_FALSE(model.isDataMaintenanceInProgress());
    });
    EXPECT_EQ(order, (std::vector<std::string>{"S", "S"}));
}

// The target named second is enqueued first and so has sequence 1. The retry follows the sequence,
// and gives true because both writes succeed this time.
TEST_F(WorkspacePersistenceChainTests, RetryRunsFailedWritesAgainInSequenceOrder) {
    auto& model = makeLoaded();
    const auto first = PersistenceTarget::session(UUID::random());
    const auto second = PersistenceTarget::notebook(UUID::random());
    onMain([&] {
        (void)model.enqueuePersistence(second, "2", failingOnce("second", plainError()));
        (void)model.enqueuePersistence(first, "1", failingOnce("first", plainError()));
    });
    EXPECT_TRUE(run(model.retryFailedPersistence()));
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "second", "first"}));
    onMain([&] {
        EXPECT_TRUE(model.persistenceFailures().empty());
        EXPECT_EQ(model.errorMessage(), std::nullopt);
        EXPECT_FALSE(model.isDataMaintenanceInProgress());
    });
}

// With an empty queue drain must return and not wait, and retry counts as a success. The sequence
// staying at 0 shows that neither queued a write.
TEST_F(WorkspacePersistenceChainTests, DrainAndRetryWithNothingQueued) {
    auto& model = makeLoaded();
    run(model.drainPersistence());
    EXPECT_TRUE(run(model.retryFailedPersistence()));
    onMain([&] {
        EXPECT_FALSE(model.isDataMaintenanceInProgress());
        EXPECT_EQ(model.persistenceSequence(), 0u);
    });
}

// The first write enqueues the second while it runs. A drain that waited only for the writes known
// at its start would return before the second had run.
TEST_F(WorkspacePersistenceChainTests, DrainWaitsForWritesEnqueuedWhileItWaits) {
    auto& model = makeLoaded();
    onMain([&] {
        (void)model.enqueuePersistence(PersistenceTarget::session(UUID::random()), "x", step("first", nullptr, [&] {
            (void)model.enqueuePersistence(PersistenceTarget::session(UUID::random()), "y", step("second"));
        }));
    });
    run(model.drainPersistence());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// A lock on one Session refuses the whole retry, even if the failed write belongs to another.
TEST_F(WorkspacePersistenceChainTests, RetryRefusesWhileASessionIsUnderAnExclusiveChange) {
    auto& model = makeLoaded();
    const auto target = PersistenceTarget::session(UUID::random());
    onMain([&] { (void)model.enqueuePersistence(target, "x", step("S", plainError())); });
    // A random id that has nothing to do with the failed target.
    onMain([&] { model.exclusiveSessionMutations.modify([](auto& set) { set.insert(UUID::random()); }); });
    EXPECT_FALSE(run(model.retryFailedPersistence()));
    onMain([&] {
        EXPECT_EQ(model.errorMessage(), std::string(WorkspaceModel::persistenceUnavailableMessage));
        // Still 1, so the refusal came before a write was queued, and the step has run only once.
        EXPECT_EQ(model.persistenceSequence(), 1u);
        EXPECT_FALSE(model.isDataMaintenanceInProgress());
    });
    EXPECT_EQ(order, (std::vector<std::string>{"S"}));
}

// Made without loading, so the first refusal is for a store that has not been opened. The flags
// are then set to reach the refusal for a locked Session.
TEST_F(WorkspacePersistenceChainTests, AdmissionExplainsEachRefusal) {
    auto& model = make();
    const UUID busy = UUID::random();
    onMain([&] {
        EXPECT_FALSE(model.admitPersistenceMutation(std::nullopt));
        EXPECT_EQ(model.errorMessage(), "KORVEL has not opened saved data successfully. Editing is unavailable.");
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
        model.exclusiveSessionMutations.modify([&](auto& set) { set.insert(busy); });
        // Cleared so that the next check shows an admitted edit writes no message.
        model.errorMessage.set(std::nullopt);

        // A lock stops edits of its own Session but not of others. An edit that names no Session
        // is refused while a lock is held, as it might touch the locked one.
        EXPECT_TRUE(model.admitPersistenceMutation(UUID::random()));
        EXPECT_EQ(model.errorMessage(), std::nullopt);
        EXPECT_FALSE(model.admitPersistenceMutation(busy));
        EXPECT_FALSE(model.admitPersistenceMutation(std::nullopt));
        EXPECT_EQ(model.errorMessage(),
                  "Wait for Session storage, data maintenance or the current quit request to finish before editing saved data.");
    });
}

// Each of the four conditions is enough by itself to refuse an edit, whether or not the edit names
// a Session.
TEST_F(WorkspacePersistenceChainTests, MutationTestChecksEachCondition) {
    auto& model = make();
    struct Row {
        const char* name;
        std::function<void(WorkspaceModel&)> breakIt;
    };
    const std::vector<Row> rows = {
        {"not loaded", [](auto& m) { m.isSessionStoreLoaded.set(false); }},
        {"load failed", [](auto& m) { m.didLoadSessionStoreSuccessfully.set(false); }},
        {"quit requested", [](auto& m) { m.isPersistenceShutdownRequested.set(true); }},
        {"maintenance", [](auto& m) { m.isDataMaintenanceInProgress.set(true); }},
    };
    onMain([&] {
        for (const auto& row : rows) {
            // Puts the four flags back before each row, so that only the row's own condition is
            // broken. The check that follows confirms it.
            model.isSessionStoreLoaded.set(true);
            model.didLoadSessionStoreSuccessfully.set(true);
            model.isPersistenceShutdownRequested.set(false);
            model.isDataMaintenanceInProgress.set(false);
            EXPECT_TRUE(model.canMutatePersistedData(std::nullopt)) << row.name;
            row.breakIt(model);
            EXPECT_FALSE(model.canMutatePersistedData(std::nullopt)) << row.name;
            EXPECT_FALSE(model.canMutatePersistedData(UUID::random())) << row.name;
        }
    });
}

// Two repositories on one store file: the second writes a Session the first never saw, so the
// model's save through the first is refused as stale.
TEST_F(WorkspacePersistenceChainTests, AStaleRevisionStopsEditingWithTheRecoveryText) {
    // Both repositories open this one file, which is why real ones are used here and not the
    // scripted one.
    const auto storeFile = folder / "Database" / "KORVEL.sqlite";
    auto ours = std::make_shared<CoreDataSessionRepository>(storeFile, false);
    CoreDataSessionRepository theirs(storeFile, false);
    KORVELSession session = sampleSession("Shared", Date{10});
    // Stored by the other repository before the model's own has read anything, so ours holds no
    // revision for the Session that could match.
    theirs.save(session);

    auto c = collaborators();
    c.repository = ours;
    auto& model = make(std::move(c));
    onMain([&] {
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
        session.title = "Edited here";
        (void)model.persist(session);
    });
    // The count also returns to 0 when the write fails, so this wait ends although the save is
    // refused.
    test::driveUntil(executor, [&] { return onMain([&] { return model.pendingPersistenceCount() == 0; }); });
    onMain([&] {
        // A stale revision withdraws the mark of a successful load, so edits of other Sessions are
        // stopped as well.
        EXPECT_FALSE(model.didLoadSessionStoreSuccessfully());
        EXPECT_EQ(model.sessionRecoveryMessage(), std::string(WorkspaceModel::staleSessionDataMessage));
        EXPECT_EQ(model.errorMessage(), std::string(saveFailed) + " " +
                                            CoreDataSessionRepositoryError::staleSessionRevision(session.id).description());
        // Cleared so that the next text can come only from the refused admission. It gives the
        // recovery message and not the general one for a store that did not open.
        model.errorMessage.set(std::nullopt);
        EXPECT_FALSE(model.admitPersistenceMutation(session.id));
        EXPECT_EQ(model.errorMessage(),
                  "Saved data changed in another application copy. Your unsaved edits remain visible, and KORVEL has not "
                  "overwritten the newer data. Stop any active response, then export recovery data to preserve these "
                  "edits before reloading saved data.");
    });
    // Read through the other repository: the refused save has not overwritten its title.
    EXPECT_EQ(theirs.sessions().front().title, "Shared");
}

// The plain route of a save: persist queues one write, and the Session reaches the repository once
// the executor has run.
TEST_F(WorkspacePersistenceChainTests, PersistSavesTheSessionThroughTheRepository) {
    auto& model = makeLoaded();
    KORVELSession session = sampleSession("Saved", Date{1});
    onMain([&] { (void)model.persist(session); });
    executor.runUntilIdle();
    EXPECT_EQ(repository->calls(), (std::vector<std::string>{"save session " + session.id.uuidString()}));
    ASSERT_EQ(repository->storedSessions.size(), 1u);
    EXPECT_EQ(repository->storedSessions.front().title, "Saved");
}

}  // namespace
}  // namespace korvel

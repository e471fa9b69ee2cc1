/*
 * Asks the model to settle the Session's worker and then counts the "terminateWorkerAndWait" calls
 * each scripted worker received. The fixture's model, workers and localModels are the shared
 * state: a test changes them first, calls settle, and reads the counts last. With caching off the
 * Session's own worker ends; with caching on it stays and the idle duplicates end instead. The
 * remaining tests cover busy Sessions, exits that are not confirmed, and set-ups where no worker
 * may be ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Support/GenerationFixture.h"

namespace korvel {
namespace {

const std::string unconfirmedExit =
    "KORVEL could not confirm that this Session's Local worker exited. The Session remains unavailable, and KORVEL did not start a "
    "replacement worker.";

// Besides `session`, two idle Sessions whose workers hold the same model, ordered by UUID text.
class WorkspaceWorkerSettlingTests : public test::GenerationFixture {
protected:
    std::vector<UUID> duplicates;

    void SetUp() override {
        GenerationFixture::SetUp();
        duplicates = {UUID::random(), UUID::random()};
        // The ids are random, so without this sort duplicates[0] would be the first to go only by
        // chance and the order checks would fail now and then.
        std::sort(duplicates.begin(), duplicates.end(), [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
        onMain([&] {
            // The returned client is dropped; the call is made for its effect, as the tests later
            // look both ids up with at(), which throws for an id without a worker.
            for (const UUID& id : duplicates) {
                (void)model->runtimeClientFor(id);
                model->markModelLoaded("CM-m", id);
            }
        });
    }
    std::size_t ended(const UUID& sessionID) { return workers.workers.at(sessionID)->count("terminateWorkerAndWait"); }
    void settle() {
        onMain([&] { model->settleSessionWorkerAfterTerminalWork(session.id); });
    }
};

TEST_F(WorkspaceWorkerSettlingTests, WithoutCachingTheSessionsOwnWorkerGoes) {
    settle();
    EXPECT_EQ(ended(session.id), 1u);
    EXPECT_EQ(ended(duplicates[0]) + ended(duplicates[1]), 0u);
    onMain([&] { EXPECT_EQ(model->errorMessage(), std::nullopt); });
}

TEST_F(WorkspaceWorkerSettlingTests, WithCachingTheWorkerStaysAndIdleDuplicatesGoInUUIDOrder) {
    localModels->caching = true;
    // Keeps the first termination pending. The call is already counted while it waits, so the
    // counts 1 and 0 below show that the second release waits for the first to finish.
    auto first = workers.workers.at(duplicates[0])->hold("terminateWorkerAndWait");
    settle();
    EXPECT_EQ(ended(duplicates[0]), 1u);
    EXPECT_EQ(ended(duplicates[1]), 0u) << "one after another";
    first.succeed({});
    // Lets the work resumed by succeed run before the second count is read.
    executor.runUntilIdle();
    EXPECT_EQ(ended(duplicates[1]), 1u);
    EXPECT_EQ(ended(session.id), 0u);
}

TEST_F(WorkspaceWorkerSettlingTests, ABusyDuplicateIsKept) {
    localModels->caching = true;
    // An entry in this map is what makes the Session busy. The skipped duplicate comes first in
    // the order, so the test also shows that a skip does not end the run.
    onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[duplicates[0]] = UUID::random(); }); });
    settle();
    EXPECT_EQ(ended(duplicates[0]), 0u);
    EXPECT_EQ(ended(duplicates[1]), 1u);
}

TEST_F(WorkspaceWorkerSettlingTests, ALaterRequestForAnotherModelEndsTheOwnWorkerEvenWithCaching) {
    localModels->caching = true;
    onMain([&] { model->latestRequestedLocalModelID.set("CM-other"); });
    settle();
    EXPECT_EQ(ended(session.id), 1u);
    EXPECT_EQ(ended(duplicates[0]) + ended(duplicates[1]), 0u);
}

TEST_F(WorkspaceWorkerSettlingTests, ASessionThatStartsNewWorkBeforeTheTaskRunsIsLeftAlone) {
    // Both steps share one block on the main thread: the Session is idle when asked, but has a
    // preparation entry by the time the task runs. In two blocks the task could run in between and
    // end the worker.
    onMain([&] {
        model->settleSessionWorkerAfterTerminalWork(session.id);
        model->requestPreparationIDsBySession.modify([&](auto& map) { map[session.id] = UUID::random(); });
    });
    EXPECT_EQ(ended(session.id), 0u);

    // Busy when asked: nothing starts at all.
    settle();
    EXPECT_EQ(ended(session.id), 0u);
}

TEST_F(WorkspaceWorkerSettlingTests, AnUnconfirmedExitIsReportedAndStopsTheReleases) {
    worker->terminationConfirmed = false;
    settle();
    onMain([&] { EXPECT_EQ(model->errorMessage(), unconfirmedExit); });

    // Runs the set-up again for the second half, which gives the duplicates new ids. Caching then
    // spares the own worker, so the failure comes from a duplicate and must give the same message.
    SetUp();
    localModels->caching = true;
    workers.workers.at(duplicates[0])->terminationConfirmed = false;
    settle();
    onMain([&] { EXPECT_EQ(model->errorMessage(), unconfirmedExit); });
    EXPECT_EQ(ended(duplicates[1]), 0u) << "the first unconfirmed exit stops the rest";
}

TEST_F(WorkspaceWorkerSettlingTests, NothingSettlesWithoutSessionWorkersOrForAModelNotInstalled) {
    localModels->installed.erase("CM-m");
    settle();
    EXPECT_EQ(ended(session.id), 0u);

    auto shared = std::make_shared<test::ScriptedRuntimeServing>();
    auto c = collaborators();
    c.runtimeClient = shared;
    auto& single = make(std::move(c));
    // Installed again, so that the missing model from the first half cannot be why nothing is
    // called on the shared client.
    localModels->installed.insert("CM-m");
    onMain([&] {
        single.sessions.set({session});
        single.markModelLoaded("CM-m", session.id);
        single.settleSessionWorkerAfterTerminalWork(session.id);
    });
    EXPECT_TRUE(shared->calls().empty());
}

}  // namespace
}  // namespace korvel

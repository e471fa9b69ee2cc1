/*
 * Sends one message to a tiny Local model through the whole workspace and checks the answer in
 * three places: the updates given to the handler, the Session in memory and the Session read back
 * from the database. The run happens in real time, so the test polls conditions with a deadline.
 * The answer has to be complete before the in-memory checks, and the write queue has to be empty
 * before the store is opened for reading.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "Support/LocalEndToEndFixture.h"

namespace korvel {
namespace {

using WorkspaceLocalMessageEndToEndTests = test::LocalEndToEndFixture;

TEST_F(WorkspaceLocalMessageEndToEndTests, AMessageToATinyLocalModelStreamsIntoACompletedStoredTurn) {
    WorkspaceModel& workspace = *model;
    std::vector<std::tuple<std::string, std::string, bool>> answers;
    onMain([&] {
        // Installed before the message is sent, so the first streaming update is recorded as well.
        workspace.assistantTurnUpdateHandler = [&](const std::string& id, const std::string& text, bool streaming) {
            answers.emplace_back(id, text, streaming);
        };
    });
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID sessionID = *created;
    ASSERT_TRUE(send(sessionID, "Hello", 256)) << onMain([&] { return workspace.errorMessage().value_or(""); });

    // Ends on success or on a recorded failure, so a failed submission is reported at once and
    // doesn't use up the 120 seconds. Success needs both a second turn that has stopped streaming
    // and an inactive request, because the request may outlast the turn's last change.
    driveInRealTime(
        [&] {
            return onMain([&] {
                // The pointer refers into the model's own state, so it is used only inside this
                // `onMain` call; the checks further down work on a copy.
                const KORVELSession* session = workspace.findSession(sessionID);
                const auto pending = workspace.pendingSubmission(sessionID);
                return (session != nullptr && session->turns.size() == 2 && session->turns[1].state != KORVELTurnState::streaming &&
                        !workspace.isRequestActive(sessionID)) ||
                       (pending && pending->failureMessage);
            });
        },
        std::chrono::seconds(120));
    ASSERT_EQ(onMain([&] { return workspace.pendingSubmission(sessionID); }), std::nullopt)
        << onMain([&] { return workspace.errorMessage().value_or(""); });

    const KORVELSession session = *onMain([&] { return workspace.session(sessionID); });
    ASSERT_EQ(session.turns.size(), 2u);
    const KORVELTurn& answer = session.turns[1];
    EXPECT_EQ(session.turns[0].text, "Hello");
    EXPECT_EQ(answer.state, KORVELTurnState::completed) << answer.errorMessage.value_or("");
    EXPECT_FALSE(answer.text.empty());
    ASSERT_TRUE(answer.generationMetrics);
    ASSERT_TRUE(answer.generationMetrics->exactGeneratedTokens);
    EXPECT_GT(*answer.generationMetrics->exactGeneratedTokens, 0);

    // The handler saw the answer grow, then its final form once.
    ASSERT_GE(answers.size(), 2u);
    EXPECT_TRUE(std::get<2>(answers.front()));
    EXPECT_FALSE(std::get<2>(answers.back()));
    EXPECT_EQ(std::get<1>(answers.back()), answer.finalAnswerText());
    // Covers all updates but the last: with five updates, indexes 0 to 3 must be streaming and
    // index 4 must not. Writing `i + 1 < size` avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_TRUE(std::get<2>(answers[i]));

    // Wait for the request's memory to be given back and every write to reach the store.
    driveInRealTime([&] { return onMain([&] { return workspace.pendingPersistenceCount() == 0; }); }, std::chrono::seconds(30));
    const auto snapshot = run(workspace.sessionWorkerMemorySupervisor()->snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->requestReservationBytes, 0u);

    // A separate repository over the same database file, so the comparison uses what was written
    // and not the workspace's copy in memory.
    CoreDataSessionRepository reader(KORVELStoragePaths::databaseURL(), false);
    const auto stored = reader.sessions();
    const auto found = std::find_if(stored.begin(), stored.end(), [&](const KORVELSession& s) { return s.id == sessionID; });
    ASSERT_NE(found, stored.end());
    ASSERT_EQ(found->turns.size(), 2u);
    EXPECT_EQ(found->turns[0].text, "Hello");
    EXPECT_EQ(found->turns[1].text, answer.text);
    EXPECT_EQ(found->turns[1].state, KORVELTurnState::completed);
}

}  // namespace
}  // namespace korvel

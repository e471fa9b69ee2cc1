// One streaming flush into a long transcript, next to one memcpy of that transcript in the same
// run. The flush is the workspace model's own: a pending batch of 50 four-byte chunks written into
// the streaming assistant turn of one Session (2000 turns, about 5 MB) among 1000, with the turn's
// operations and metrics, the change hook that rebuilds the sidebar projection, and the answer
// handler. It must cost at most a quarter of the copy, so no flush copies a transcript. Beside it:
// the checkpoint's save of that Session into a real session store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int sessionCount = 1000;
constexpr int turnCount = 2000;
constexpr std::size_t turnBytes = 2500;  // 2000 turns of 2500 bytes: about 5 MB
constexpr int chunksPerFlush = 50;
constexpr int flushes = 500;  // per round; the answer grows by 100 KB, then starts again
constexpr int copies = 200;
constexpr int checkpointSaves = 5;
constexpr double limitRatio = 0.25;

class NoStore final : public SessionRepository {
public:
    std::vector<KORVELSession> sessions() override { return {}; }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
};

std::vector<KORVELSession> makeSessions(const UUID& requestID) {
    std::vector<KORVELSession> sessions;
    for (int i = 0; i < sessionCount; ++i) {
        KORVELSession session;
        session.id = UUID::random();
        session.title = "Session " + std::to_string(i);
        session.createdAt = Date{static_cast<double>(i)};
        session.updatedAt = session.createdAt;
        sessions.push_back(std::move(session));
    }
    KORVELSession& big = sessions.front();
    for (int t = 0; t < turnCount; ++t) {
        KORVELTurn turn;
        turn.id = UUID::random();
        turn.requestID = t + 1 == turnCount ? requestID : UUID::random();
        turn.role = t % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant;
        turn.text.assign(turnBytes, static_cast<char>('a' + t % 26));
        turn.state = t + 1 == turnCount ? KORVELTurnState::streaming : KORVELTurnState::completed;
        turn.createdAt = Date{10000.0 + t};
        big.turns.push_back(std::move(turn));
    }
    return sessions;
}

double nanosecondsPer(Clock::duration elapsed, int count) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / count;
}

}  // namespace

int main() {
    std::string folderPattern = (std::filesystem::temp_directory_path() / "korvel-flush-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(folderPattern.data());

    TestExecutor main;
    WorkspaceModel::Collaborators collaborators;
    collaborators.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    collaborators.repository = std::make_shared<NoStore>();
    collaborators.background = &main;
    collaborators.startsUp = false;
    // The model and its Local model library belong to the main executor from their construction.
    std::optional<WorkspaceModel> constructed;
    main.post([&] { constructed.emplace(main, std::move(collaborators)); });
    main.runUntilIdle();
    WorkspaceModel& model = *constructed;

    const UUID requestID = UUID::random();
    double flushNanoseconds = 1e300;
    double copyNanoseconds = 1e300;
    double saveMilliseconds = 1e300;
    std::size_t transcriptBytes = 0;
    std::size_t handled = 0;
    main.post([&] {
        model.sessions.set(makeSessions(requestID));
        const UUID sessionID = model.sessions().front().id;
        model.generationRequestIDsBySession.modify([&](auto& map) { map[sessionID] = requestID; });
        model.assistantTurnUpdateHandler = [&](const std::string&, const std::string& text, bool) { handled += text.size() != 0; };
        for (const auto& turn : model.sessions().front().turns) transcriptBytes += turn.text.size();
        std::vector<char> destination(transcriptBytes + static_cast<std::size_t>(flushes) * chunksPerFlush * 4 + 1);
        volatile char sink = 0;

        // Alternating rounds, best of each, so that a busy machine slows both sides alike.
        for (int round = 0; round < 3; ++round) {
            model.sessions.modify([&](auto& list) { list.front().turns.back().text.assign(turnBytes, 'z'); });
            Clock::duration flushTime{};
            for (int i = 0; i < flushes; ++i) {
                PendingStreamBatch batch;
                for (int c = 0; c < chunksPerFlush; ++c) batch.append("word", std::nullopt, Date{20000.0 + i + c * 0.001});
                model.pendingStreamBatchesBySession.modify([&](auto& map) { map.insert_or_assign(sessionID, std::move(batch)); });
                const auto start = Clock::now();
                model.flushPendingStreamBatch(sessionID, requestID);
                flushTime += Clock::now() - start;
            }
            flushNanoseconds = std::min(flushNanoseconds, nanosecondsPer(flushTime, flushes));

            const auto copyStart = Clock::now();
            for (int i = 0; i < copies; ++i) {
                std::size_t offset = 0;
                for (const auto& turn : model.sessions().front().turns) {
                    std::memcpy(destination.data() + offset, turn.text.data(), turn.text.size());
                    offset += turn.text.size();
                }
                sink = sink + destination[static_cast<std::size_t>(i) % destination.size()];
            }
            copyNanoseconds = std::min(copyNanoseconds, nanosecondsPer(Clock::now() - copyStart, copies));
        }
    });
    main.runUntilIdle();

    // The checkpoint's write: the Session as it stands, saved into the session store.
    KORVELSession checkpointed;
    main.post([&] { checkpointed = model.sessions().front(); });
    main.runUntilIdle();
    {
        CoreDataSessionRepository store(folder / "Database" / "KORVEL.sqlite", false);
        for (int i = 0; i < checkpointSaves; ++i) {
            const auto start = Clock::now();
            store.save(checkpointed);
            saveMilliseconds = std::min(saveMilliseconds, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    std::filesystem::remove_all(folder);

    const double ratio = flushNanoseconds / copyNanoseconds;
    std::printf("WorkspaceStreamFlush: %d Sessions, transcript %zu bytes, %zu answers told\n", sessionCount, transcriptBytes, handled);
    std::printf("  flush of %d four-byte chunks (turn, metrics, hook, sidebar, handler): %.1f us\n", chunksPerFlush,
                flushNanoseconds / 1000);
    std::printf("  memcpy of the transcript:                                          %.1f us\n", copyNanoseconds / 1000);
    std::printf("  ratio %.3f (limit %.2f): %s\n", ratio, limitRatio, ratio <= limitRatio ? "within" : "OVER");
    std::printf("  checkpoint save of that Session into the store:                    %.1f ms\n", saveMilliseconds);
    main.post([&] { constructed.reset(); });
    main.runUntilIdle();
    return 0;
}

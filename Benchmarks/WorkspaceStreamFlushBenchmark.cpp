// One streaming flush into a long transcript, next to one memcpy of that transcript in the same
// run: a flush appends 16 bytes to the last turn of one Session through the in-place accessor of
// `sessions`, which runs the change hook and rebuilds the sidebar projection of 1000 Sessions.
// The flush must cost at most half the copy, so no flush copies a transcript.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int sessionCount = 1000;
constexpr int turnCount = 2000;
constexpr std::size_t turnBytes = 2500;  // 2000 turns of 2500 bytes: about 5 MB
constexpr int flushes = 2000;
constexpr int copies = 200;
constexpr double limitRatio = 0.5;

class NoStore final : public SessionRepository {
public:
    std::vector<KORVELSession> sessions() override { return {}; }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
};

std::vector<KORVELSession> makeSessions() {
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
        turn.role = t % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant;
        turn.text.assign(turnBytes, static_cast<char>('a' + t % 26));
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
    WorkspaceModel model(main, std::move(collaborators));

    double flushNanoseconds = 1e300;
    double copyNanoseconds = 1e300;
    std::size_t transcriptBytes = 0;
    main.post([&] {
        model.sessions.set(makeSessions());
        for (const auto& turn : model.sessions().front().turns) transcriptBytes += turn.text.size();
        // Room for the transcript as the flushes grow it.
        std::vector<char> destination(transcriptBytes + 3 * flushes * 16 + 1);
        const std::string chunk(16, 'x');
        volatile char sink = 0;

        // Alternating rounds, best of each, so that a busy machine slows both sides alike.
        for (int round = 0; round < 3; ++round) {
            const auto flushStart = Clock::now();
            for (int i = 0; i < flushes; ++i) {
                model.sessions.modify([&](auto& sessions) { sessions.front().turns.back().text.append(chunk); });
            }
            flushNanoseconds = std::min(flushNanoseconds, nanosecondsPer(Clock::now() - flushStart, flushes));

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
    std::filesystem::remove_all(folder);

    const double ratio = flushNanoseconds / copyNanoseconds;
    std::printf("WorkspaceStreamFlush: %d Sessions, transcript %zu bytes\n", sessionCount, transcriptBytes);
    std::printf("  flush (16 bytes, hook and sidebar): %.1f us\n", flushNanoseconds / 1000);
    std::printf("  memcpy of the transcript:           %.1f us\n", copyNanoseconds / 1000);
    std::printf("  ratio %.3f (limit %.2f): %s\n", ratio, limitRatio, ratio <= limitRatio ? "within" : "OVER");
    return 0;
}

// Listing a large session store: 10,000 Sessions of 20 turns each by default.
// "cold" is the first listing of a new repository over the file (opening, schema check, reading,
// decoding and one revision per Session; the file itself may sit in the page cache), "warm" a
// second listing on the same repository.
// Usage: SessionRepositoryBenchmark [sessions, default 10000] [turns, default 20] [folder, default $TMPDIR or /tmp]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/SessionRecordMapping.h"

using namespace korvel;

namespace {

// Ids are random, but the dates follow from index alone, so each Session has its own updatedAt:
// index 7 is created at 1007 and updated at 2007.
KORVELSession makeSession(int index, int turnCount) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = "Session " + std::to_string(index);
    session.createdAt = Date{1000.0 + index};
    session.updatedAt = Date{2000.0 + index};
    session.selectedModelID = "CM-A";
    session.selectedModelRevision = "r1";
    for (int t = 0; t < turnCount; ++t) {
        KORVELTurn turn;
        turn.id = UUID::random();
        turn.requestID = UUID::random();
        turn.role = t % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant;
        turn.state = KORVELTurnState::completed;
        // The filler letter changes with the turn and starts again after 26: turn 3 is "Turn 3: "
        // and 180 times 'd', 188 bytes; turn 27 uses 'b' again.
        turn.text = "Turn " + std::to_string(t) + ": " + std::string(180, 'a' + static_cast<char>(t % 26));
        turn.modelID = "CM-A";
        turn.modelRevision = "r1";
        turn.createdAt = Date{1000.0 + index + t * 0.5};
        session.turns.push_back(std::move(turn));
    }
    return session;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int sessionCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int turnCount = argc > 2 ? std::atoi(argv[2]) : 20;
    const char* tmp = std::getenv("TMPDIR");
    // The fixed last part is added to a folder given by the caller too, so both remove_all calls
    // delete only that subfolder: /data becomes /data/korvel-session-benchmark.
    const std::filesystem::path folder = std::filesystem::path(argc > 3 ? argv[3] : (tmp ? tmp : "/tmp")) / "korvel-session-benchmark";
    // Clears what a broken-off run left behind; otherwise the writer would open an old store and
    // the size printed below would count its contents too.
    std::filesystem::remove_all(folder);
    const std::filesystem::path store = folder / "KORVEL.sqlite";

    auto start = std::chrono::steady_clock::now();
    {
        // The inner scope ends the writer before its file is measured and before the cold
        // repository opens the same path.
        CoreDataSessionRepository writer(store, false);
        // One performWrite takes all the inserts; building and encoding the Sessions also count as
        // writing time.
        writer.performWrite([&](SessionStoreTransaction& transaction) {
            for (int index = 0; index < sessionCount; ++index) {
                const KORVELSession session = makeSession(index, turnCount);
                transaction.insert(std::string(SessionRecordMapping::entityName),
                                   SessionRecordMapping::apply(session, SessionRecordMapping::encodePayloads(session)));
            }
        });
    }
    std::printf("writing %d Sessions of %d turns: %.3f s (%.1f MB)\n", sessionCount, turnCount, secondsSince(start),
                static_cast<double>(std::filesystem::file_size(store)) / 1e6);

    start = std::chrono::steady_clock::now();
    // Must stay below the reset of start: constructed earlier, its opening work would drop out of
    // the cold figure.
    CoreDataSessionRepository repository(store, false);
    const auto cold = repository.sessions();
    std::printf("cold listing: %.3f s (%zu Sessions)\n", secondsSince(start), cold.size());

    start = std::chrono::steady_clock::now();
    const auto warm = repository.sessions();
    std::printf("warm listing: %.3f s (%zu Sessions)\n", secondsSince(start), warm.size());

    start = std::chrono::steady_clock::now();
    // Works out the revisions again from the Sessions just listed, without the repository, to
    // compare with the listing times above.
    for (const auto& session : warm) (void)SessionRecordMapping::revision(session);
    std::printf("  of which revisions alone: %.3f s\n", secondsSince(start));

    std::filesystem::remove_all(folder);
    return 0;
}

// Time to build one request snapshot for long Sessions, per strategy. The eligibility pass covers
// every turn; the selection walk stops at the character ceiling, so the cost should grow with the
// Session only through the first.
// Usage: ContextBuilderBenchmark [turns, default 10000] [repetitions, default 50]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KORVELCore/Context/KORVELContextBuilder.h"

using namespace korvel;

int main(int argc, char** argv) {
    const long turns = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    const long repetitions = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 50;

    KORVELSession session;
    session.id = UUID::random();
    for (long i = 0; i < turns; ++i) {
        KORVELTurn turn;
        turn.id = UUID::random();
        turn.requestID = UUID::random();
        turn.role = i % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant;
        turn.text = "Turn " + std::to_string(i) + ": " + std::string(160, 'w') + " \u00E9\u00E8 caf\u00E9";
        session.turns.push_back(std::move(turn));
    }

    for (const auto strategy : allContextStrategies) {
        KORVELContextBuildArguments arguments{
            .requestID = UUID::random(),
            .capturedAt = Date::now(),
            .modelID = "CM-BENCHMARK",
            .modelRevision = "1",
            .session = session,
            .directPrompt = "What did we decide about the schedule?",
            .strategy = strategy,
            .maxOutputTokens = 1024,
        };
        std::size_t characters = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long r = 0; r < repetitions; ++r) {
            characters += static_cast<std::size_t>(*KORVELContextBuilder::buildSnapshot(arguments).budget.transmittedCharacters);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-18s %ld turns: %8.3f ms per snapshot (%zu characters sent)\n", std::string(rawValue(strategy)).c_str(), turns,
                    seconds * 1000.0 / static_cast<double>(repetitions), characters / static_cast<std::size_t>(repetitions));
    }
    return 0;
}

/*
 * Builds the preflight outcomes and event streams that a ScriptedRuntimeServing gives back through
 * its `preflightOutcome` and `stream` scripts. passesQuickTest installs both scripts in one step,
 * while the other functions make single values for a test that writes its own scripts. A stream's
 * events are numbered and stored in full before the runtime yields the first of them.
 */
#pragma once

// The runtime answers a setup Quick Test takes: an admitted or queued preflight and a generation
// stream of tokens with a proper event sequence.

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELCore/Runtime/RuntimeContract.h"
#include "Support/ScriptedRuntimeServing.h"

namespace korvel::test {

inline RuntimeEvent streamEvent(const UUID& requestID, std::int64_t sequence, RuntimeEventKind kind) {
    RuntimeEvent event;
    event.protocolVersion = RuntimeContract::protocolVersion;
    event.requestID = requestID;
    event.sequence = sequence;
    event.kind = kind;
    // The metrics of a `completed` event are default values, so a test that checks figures has to
    // fill them in itself.
    if (kind == RuntimeEventKind::completed) event.generationMetrics = RuntimeGenerationMetrics{};
    return event;
}

// Tokens with these texts, then `completed`.
inline ScriptedRuntimeServing::ScriptedStream generating(const UUID& requestID, const std::vector<std::string>& tokens,
                                                         bool completes = true) {
    ScriptedRuntimeServing::ScriptedStream stream;
    std::int64_t sequence = 0;
    for (const std::string& token : tokens) {
        // Numbering starts at 0 and has no gaps: the tokens {"A", "B"} take 0 and 1, and
        // `completed` takes 2.
        RuntimeEvent event = streamEvent(requestID, sequence++, RuntimeEventKind::token);
        event.text = token;
        stream.events.push_back(event);
    }
    // With `completes` false the stream still finishes normally, because `end` stays null, but no
    // `completed` event comes before that end.
    if (completes) stream.events.push_back(streamEvent(requestID, sequence, RuntimeEventKind::completed));
    return stream;
}

// Only the effective budget follows `tokens`; the requested one stays 8, so admitted(bytes, 4)
// describes a request cut from 8 tokens to 4.
inline RuntimePreflightOutcome admitted(std::uint64_t reservedBytes = 64 * 1048576ULL, std::int64_t tokens = 8) {
    KORVELOutputBudgetResolution budget;
    budget.requestedMaxOutputTokens = 8;
    budget.effectiveOutputTokens = tokens;
    LocalRequestMemoryCalculation calculation;
    calculation.reservedBytes = reservedBytes;
    budget.memoryCalculation = calculation;
    return RuntimePreflightOutcome::admitted(budget);
}

inline RuntimePreflightOutcome waiting(const UUID& requestID) {
    LocalRequestQueueRecord record;
    record.requestID = requestID;
    record.position = 1;
    return RuntimePreflightOutcome::waiting(record);
}

// Answers the test's preflight and streams `tokens`: the Quick Test passes.
inline void passesQuickTest(ScriptedRuntimeServing& runtime, std::vector<std::string> tokens = {"READY"}) {
    runtime.preflightOutcome = [](const ScriptedRuntimeServing::Call&) { return admitted(); };
    // The call's argument is the request ID as text, and parsing it back gives the events the ID
    // of the request they answer. `tokens` is captured by copy because the script runs after this
    // function has returned.
    runtime.stream = [tokens](const ScriptedRuntimeServing::Call& call) { return generating(*UUID::parse(call.argument), tokens); };
}

}  // namespace korvel::test

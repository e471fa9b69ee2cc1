/*
 * Turns the instants a turn recorded into labelled milestones sorted by time. The events function
 * visits the possible milestones in kind order, leaves out those with no recorded instant, and
 * calls the two helpers for the wording of the terminal one. Everything is read from the turn
 * passed in, and nothing is kept between calls.
 */
#include "Application/Workspace/TurnLifecycleProjection.h"

#include <algorithm>
#include <string>

namespace korvel {

namespace {

using Kind = TurnLifecycleEvent::Kind;

std::string terminalLabel(KORVELTurnState state) {
    switch (state) {
        case KORVELTurnState::completed: return "Generation completed";
        // Applies when the metrics hold a terminal instant while the turn's state still reads
        // streaming.
        case KORVELTurnState::streaming: return "Terminal event recorded";
        case KORVELTurnState::cancelled: return "Generation cancelled";
        case KORVELTurnState::failed: return "Generation failed";
    }
    // Reached by a state without a case above, which gets an empty label.
    return {};
}

// The error code wins over the runtime's stop reason.
std::string terminalDetail(const KORVELTurn& turn, const KORVELGenerationMetrics& metrics) {
    std::string detail = "Terminal state " + std::string(rawValue(turn.state));
    if (turn.errorCode) {
        detail += " \u00B7 error " + std::string(rawValue(*turn.errorCode));
    } else if (metrics.runtimeStopReason) {
        detail += " \u00B7 runtime stop " + std::string(rawValue(*metrics.runtimeStopReason));
    }
    return detail;
}

}  // namespace

std::vector<TurnLifecycleEvent> TurnLifecycleProjection::events(const KORVELTurn& turn) {
    std::vector<TurnLifecycleEvent> events;
    if (turn.role != KORVELTurnRole::assistant) return events;

    if (turn.requestSnapshot) {
        events.push_back({Kind::requestCaptured, turn.requestSnapshot->capturedAt, "Request captured", "Immutable request snapshot recorded"});
    }
    events.push_back({Kind::assistantTurnCreated, turn.createdAt, "Assistant turn created", "Durable response placeholder created"});
    // A turn without metrics ends up with one event, or two when it has a snapshot.
    if (turn.generationMetrics) {
        const KORVELGenerationMetrics& metrics = *turn.generationMetrics;
        if (metrics.generationStartedAt) {
            events.push_back(
                {Kind::generationStarted, *metrics.generationStartedAt, "Generation started", "Local runtime acknowledged generation"});
        }
        if (metrics.firstChunkAt) {
            events.push_back({Kind::firstChunk, *metrics.firstChunkAt, "First chunk received", "First persisted stream observation"});
        }
        // Compares two optionals: first and last both at 1.5 s list the first chunk alone, without
        // the counts, while a last chunk with no first one is unequal and still listed.
        if (metrics.lastChunkAt && metrics.firstChunkAt != metrics.lastChunkAt) {
            events.push_back({Kind::lastChunk, *metrics.lastChunkAt, "Last chunk received",
                              std::to_string(metrics.streamedChunkCount) + " chunks \u00B7 " + std::to_string(metrics.streamedUTF8Bytes) +
                                  " UTF-8 bytes observed"});
        }
        if (metrics.terminalAt) {
            events.push_back({Kind::terminal, *metrics.terminalAt, terminalLabel(turn.state), terminalDetail(turn, metrics)});
        }
    }
    // Collected in kind order, so a stable sort by time keeps one instant's events by kind.
    std::stable_sort(events.begin(), events.end(),
                     [](const TurnLifecycleEvent& a, const TurnLifecycleEvent& b) { return a.occurredAt < b.occurredAt; });
    // Time outranks kind: a first chunk at 2.0 s comes before a start at 2.5 s, but with both at
    // 2.0 s the start comes first.
    return events;
}

}  // namespace korvel

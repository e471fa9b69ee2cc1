/*
 * Condenses a transcript's end into identifiers, a state and lengths, so comparing two revisions
 * never compares message text.
 */
#include "Application/Workspace/SessionTranscriptFollowRevision.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

SessionTranscriptFollowRevision SessionTranscriptFollowRevision::of(const KORVELSession& session) {
    SessionTranscriptFollowRevision revision;
    revision.sessionID = session.id;
    revision.turnCount = static_cast<std::int64_t>(session.turns.size());
    if (!session.turns.empty()) {
        const KORVELTurn& latest = session.turns.back();
        revision.latestTurnID = latest.id;
        revision.latestTurnState = latest.state;
        // While a reply streams, its turn and the turn count can stay the same; the growing length
        // is what makes the revision differ.
        revision.latestOutputUTF8Count = static_cast<std::int64_t>(latest.completeModelOutputUTF8Count());
        // An empty message counts 0, just like none.
        revision.latestErrorUTF8Count = latest.errorMessage ? static_cast<std::int64_t>(latest.errorMessage->size()) : 0;
    }
    return revision;
}

}  // namespace korvel

std::size_t std::hash<korvel::SessionTranscriptFollowRevision>::operator()(
    const korvel::SessionTranscriptFollowRevision& revision) const noexcept {
    // Covers the same six fields as the defaulted equality, so equal revisions hash alike.
    return korvel::hashValues(revision.sessionID, revision.turnCount, revision.latestTurnID, revision.latestTurnState,
                              revision.latestOutputUTF8Count, revision.latestErrorUTF8Count);
}

/*
 * Repairs a conversation whose generation was cut off, and gives the Session record its equality,
 * JSON form and hash. The repair edits turns in place and relies on each turn to record its own
 * end time. Equality, writing, reading and hashing each list the fields by hand, so a new field
 * has to be added to all four. Turns, the summary and the provider target bring their own versions
 * of these operations, which the functions here call.
 */
#include "KORVELCore/Sessions/KORVELSession.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

// A turn is changed when it is both an assistant turn and still streaming. With a user turn, a
// finished answer and a streaming answer, one turn changes and the result is 1. A second call
// finds nothing streaming, returns 0 and changes nothing.
std::int64_t KORVELSession::recoverInterruptedAssistantTurns(Date at) {
    std::int64_t repaired = 0;
    for (auto& turn : turns) {
        if (turn.role != KORVELTurnRole::assistant || turn.state != KORVELTurnState::streaming) continue;
        turn.state = KORVELTurnState::failed;
        turn.completedAt = at;
        // Creates the turn's metrics if it had none, and gives them the same end time as
        // `completedAt`. That time is the caller's `at`, not the moment the stream stopped.
        turn.recordTerminal(at);
        turn.errorCode = RuntimeErrorCode::serviceUnavailable;
        turn.errorMessage = std::string(interruptedGenerationMessage);
        ++repaired;
    }
    // A Session with nothing to repair keeps its old `updatedAt`, so it still compares equal to
    // what it was before the call.
    if (repaired > 0) updatedAt = at;
    return repaired;
}

// The comparison stops at the first difference, and the lists come last because they cost the most
// to walk. They compare in order, so the same turns in another order make the Sessions unequal.
bool operator==(const KORVELSession& a, const KORVELSession& b) {
    return a.id == b.id && sameText(a.title, b.title) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
           a.isPinned == b.isPinned && a.isArchived == b.isArchived && a.projectID == b.projectID && a.folderID == b.folderID &&
           sameText(a.selectedModelID, b.selectedModelID) && sameText(a.selectedModelRevision, b.selectedModelRevision) &&
           a.providerTarget == b.providerTarget && a.companionCharacter == b.companionCharacter &&
           sameText(a.brightArcConfigurationJSON, b.brightArcConfigurationJSON) && a.contextSummary == b.contextSummary &&
           a.attachments == b.attachments && a.attachmentRejections == b.attachmentRejections && a.turns == b.turns;
}

// The key texts have to match those in fromJSON. Changing an optional key on one side alone would
// lose its value on reading without an error.
JSON toJSON(const KORVELSession& session) {
    return JSONObjectWriter()
        .field("id", session.id)
        .field("title", session.title)
        .field("createdAt", session.createdAt)
        .field("updatedAt", session.updatedAt)
        .field("isPinned", session.isPinned)
        .field("isArchived", session.isArchived)
        .optional("projectID", session.projectID)
        .optional("folderID", session.folderID)
        .optional("selectedModelID", session.selectedModelID)
        .optional("selectedModelRevision", session.selectedModelRevision)
        .optional("providerTarget", session.providerTarget)
        .optional("companionCharacter", session.companionCharacter)
        .optional("brightArcConfigurationJSON", session.brightArcConfigurationJSON)
        .optional("contextSummary", session.contextSummary)
        .field("attachments", session.attachments)
        .field("attachmentRejections", session.attachmentRejections)
        .field("turns", session.turns)
        .take();
}

// Reads into a local value and moves it out at the end, so `out` keeps its earlier content if a
// read throws.
void fromJSON(const JSON& json, KORVELSession& out) {
    const JSONObjectReader reader(json);
    KORVELSession session;
    reader.required("id", session.id);
    reader.required("title", session.title);
    reader.required("createdAt", session.createdAt);
    reader.required("updatedAt", session.updatedAt);
    reader.required("isPinned", session.isPinned);
    reader.required("isArchived", session.isArchived);
    reader.optional("projectID", session.projectID);
    reader.optional("folderID", session.folderID);
    reader.optional("selectedModelID", session.selectedModelID);
    reader.optional("selectedModelRevision", session.selectedModelRevision);
    reader.optional("providerTarget", session.providerTarget);
    reader.optional("companionCharacter", session.companionCharacter);
    reader.optional("brightArcConfigurationJSON", session.brightArcConfigurationJSON);
    reader.optional("contextSummary", session.contextSummary);
    session.attachments = reader.valueOr("attachments", std::vector<KORVELAcceptedAttachment>{});
    session.attachmentRejections = reader.valueOr("attachmentRejections", std::vector<KORVELRejectedAttachment>{});
    session.turns = reader.valueOr("turns", std::vector<KORVELTurn>{});
    out = std::move(session);
}

}  // namespace korvel

// Attachments and rejections enter by id alone, so Sessions differing just in an attachment's
// other fields hash alike yet compare unequal, which a hash may do.
std::size_t std::hash<korvel::KORVELSession>::operator()(const korvel::KORVELSession& s) const {
    using namespace korvel;
    std::size_t seed = hashCombine(hashOf(s.id), textHash(s.title));
    seed = hashCombine(seed, hashValues(s.createdAt, s.updatedAt, s.isPinned, s.isArchived, s.projectID, s.folderID));
    seed = hashCombine(seed, textHash(s.selectedModelID));
    seed = hashCombine(seed, textHash(s.selectedModelRevision));
    // The added 1 keeps a present value whose hash is 0 apart from an absent one, which
    // contributes 0.
    seed = hashCombine(seed, s.providerTarget ? std::hash<KORVELProviderTarget>{}(*s.providerTarget) + 1 : 0);
    seed = hashCombine(seed, hashOf(s.companionCharacter));
    seed = hashCombine(seed, textHash(s.brightArcConfigurationJSON));
    seed = hashCombine(seed, s.contextSummary ? std::hash<KORVELSessionSummary>{}(*s.contextSummary) + 1 : 0);
    // Attachment records have no hash of their own; their identities stand for them.
    seed = hashCombine(seed, s.attachments.size());
    for (const auto& attachment : s.attachments) seed = hashCombine(seed, hashOf(attachment.id));
    // The sizes mark where one list ends: one attachment X and no rejections feeds 1, X, 0, while
    // the reverse feeds 0, 1, X.
    seed = hashCombine(seed, s.attachmentRejections.size());
    for (const auto& rejection : s.attachmentRejections) seed = hashCombine(seed, hashOf(rejection.id));
    seed = hashCombine(seed, s.turns.size());
    for (const auto& turn : s.turns) seed = hashCombine(seed, std::hash<KORVELTurn>{}(turn));
    return seed;
}

/*
 * Appends a ready answer to a session as a completed exchange, and looks up or marks as failed the
 * submission held for a session. The session list and the map of submissions are both changed in
 * memory, but only the appended exchange is queued for storage.
 */
#include <string>
#include <utility>

#include "Application/Workspace/RequestExchangeTurns.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

void WorkspaceModel::acceptAppModelDisclosure(const std::string& answer, const KORVELRequestSnapshot& snapshot, std::size_t sessionIndex,
                                              std::optional<KORVELCompanionCharacter> requestedCharacter) {
    assertOnMain();
    if (sessionIndex >= sessions().size()) return;
    KORVELTurn user = RequestExchangeTurns::user(snapshot);
    KORVELTurn assistant = RequestExchangeTurns::answer(user);
    assistant.text = answer;
    assistant.completedAt = now();
    assistant.origin = KORVELTurnOrigin::appModelDisclosure;

    KORVELSession copy = sessions()[sessionIndex];
    // The requested character only fills an empty place; one the session already has stays.
    if (requestedCharacter && !copy.companionCharacter) copy.companionCharacter = requestedCharacter;
    RequestExchangeTurns::append(copy, std::move(user), std::move(assistant), now());
    // The copy is put back whole, so nothing may suspend or edit this session between taking it
    // and this line.
    editSessionAt(sessionIndex, [&](KORVELSession& session) { session = copy; });
    (void)persist(copy);
}

std::optional<PendingSessionSubmission> WorkspaceModel::pendingSubmission(const UUID& sessionID) const {
    assertOnMain();
    const auto& map = pendingSessionSubmissions();
    const auto found = map.find(sessionID);
    return found == map.end() ? std::nullopt : std::optional<PendingSessionSubmission>(found->second);
}

void WorkspaceModel::failPendingSubmission(const UUID& sessionID, const UUID& requestID, const std::string& message) {
    assertOnMain();
    const auto& submissions = pendingSessionSubmissions();
    auto found = submissions.find(sessionID);
    // The request id must match as well, so that a late failure of an earlier request does not
    // mark a newer submission that took its place.
    if (found == submissions.end() || found->second.requestID != requestID) return;
    PendingSessionSubmission failed = found->second;
    failed.failureMessage = message;
    // The entry stays in the map with its message, so pendingSubmission still returns it after the
    // failure.
    pendingSessionSubmissions.modify([&](auto& map) { map[sessionID] = std::move(failed); });
}

}  // namespace korvel

#include <string>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

void WorkspaceModel::acceptAppModelDisclosure(const std::string& answer, const KORVELRequestSnapshot& snapshot, std::size_t sessionIndex,
                                              std::optional<KORVELCompanionCharacter> requestedCharacter) {
    assertOnMain();
    if (sessionIndex >= sessions().size()) return;
    KORVELTurn user;
    user.id = UUID::random();
    user.requestID = snapshot.requestID;
    user.role = KORVELTurnRole::user;
    user.text = snapshot.directPrompt;
    user.state = KORVELTurnState::completed;
    user.modelID = snapshot.modelID;
    user.modelRevision = snapshot.modelRevision;
    user.createdAt = snapshot.capturedAt;
    user.completedAt = snapshot.capturedAt;
    user.requestSnapshot = snapshot;

    KORVELTurn assistant = user;
    assistant.id = UUID::random();
    assistant.role = KORVELTurnRole::assistant;
    assistant.text = answer;
    assistant.completedAt = now();
    assistant.origin = KORVELTurnOrigin::appModelDisclosure;

    KORVELSession copy = sessions()[sessionIndex];
    if (requestedCharacter && !copy.companionCharacter) copy.companionCharacter = requestedCharacter;
    if (copy.companionCharacter && CompanionSessionTitle::isAutomaticTitle(copy, *copy.companionCharacter)) {
        copy.title = CompanionSessionTitle::make(user.createdAt, *copy.companionCharacter, CompanionSessionTitle::currentTimeZone());
    }
    copy.turns.push_back(std::move(user));
    copy.turns.push_back(std::move(assistant));
    copy.updatedAt = now();
    sessions.modify([&](auto& list) { list[sessionIndex] = copy; });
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
    if (found == submissions.end() || found->second.requestID != requestID) return;
    PendingSessionSubmission failed = found->second;
    failed.failureMessage = message;
    pendingSessionSubmissions.modify([&](auto& map) { map[sessionID] = std::move(failed); });
}

}  // namespace korvel

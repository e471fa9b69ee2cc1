#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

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

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Application/RuntimeServing.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/ModelOutput/KORVELReasoningPresentationSnapshot.h"
#include "KORVELCore/Runtime/RuntimeEvent.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELRequestSnapshot.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class WorkspaceModel;

// Operations of the workspace model's request side (generation, stopping, Client requests) that
// other operations call before that side is built. Each member here is replaced by the real
// member of WorkspaceModel when it exists; tests script them.
//
// Called on the model's main executor with the model itself.
class WorkspaceRequestOperations {
public:
    virtual ~WorkspaceRequestOperations() = default;

    // Starts the ordinary stop of the Session's running request, with its escalation to Hard
    // Stop; returns at once.
    virtual void cancelGeneration(WorkspaceModel& model, std::optional<UUID> sessionID) = 0;
    // Appends the request's turns and starts streaming the prepared request, which now owns its
    // memory reservation.
    virtual void beginGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& requestSnapshot, UUID sessionID,
                                 std::size_t sessionIndex, const KORVELReasoningPresentationSnapshot& reasoningPresentation) = 0;
    // Decides, once the Session's work has ended, which workers are released; returns at once.
    virtual void settleSessionWorkerAfterTerminalWork(WorkspaceModel& model, UUID sessionID) = 0;
    // Sends a message to a Client Session as it stands; whether it was accepted.
    virtual bool sendProviderPrompt(WorkspaceModel& model, const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                                    std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                                    const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                                    std::optional<KORVELCompanionCharacter> requestedCharacter) = 0;
};

// What runs until the real operations exist: members do nothing or answer false.
class UnbuiltWorkspaceRequestOperations final : public WorkspaceRequestOperations {
public:
    void cancelGeneration(WorkspaceModel& model, std::optional<UUID> sessionID) override;
    // Does nothing: no generation starts before streaming exists.
    void beginGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& requestSnapshot, UUID sessionID, std::size_t sessionIndex,
                         const KORVELReasoningPresentationSnapshot& reasoningPresentation) override;
    // Nothing to settle.
    void settleSessionWorkerAfterTerminalWork(WorkspaceModel& model, UUID sessionID) override;
    // Refused: false.
    bool sendProviderPrompt(WorkspaceModel& model, const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                            std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                            const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                            std::optional<KORVELCompanionCharacter> requestedCharacter) override;
};

}  // namespace korvel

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

// Operations of the workspace model's request side (model loading, the protected fallback,
// stopping, worker clients) that other operations call before that side is built. Each member
// here is replaced by the real member of WorkspaceModel when it exists; tests script them.
//
// Called on the model's main executor with the model itself.
class WorkspaceRequestOperations {
public:
    virtual ~WorkspaceRequestOperations() = default;

    // Requires the shared runtime's cleanup, then configures the installed protected fallback model
    // on the runtime that serves it. Throws when a runtime refuses or an exit is unconfirmed.
    virtual Task<void> restoreProtectedFallbackConfiguration(WorkspaceModel& model) = 0;
    // Makes `localModel` the Session's model, drops its Client target, saves the Session and, when
    // the model changed under Session workers, resets the Session's worker. False when refused:
    // the persistence gate refuses, a factory reset runs, the model is not installed and enabled,
    // the Session is unknown, archived or busy, or its worker is being reset.
    virtual bool selectLocalModel(WorkspaceModel& model, const CuratedModel& localModel, UUID sessionID) = 0;
    // Appends the request's turns and starts streaming the prepared request, which now owns its
    // memory reservation.
    virtual void beginGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& requestSnapshot, UUID sessionID,
                                 std::size_t sessionIndex, const KORVELReasoningPresentationSnapshot& reasoningPresentation) = 0;
    // Lets a fallback model take a failed request over; true when one did.
    virtual Task<bool> attemptFallback(WorkspaceModel& model, KORVELRequestSnapshot from, UUID sessionID,
                                       RuntimeErrorCode reasonCode, std::string reason, bool replacingPersistedTurns,
                                       bool announceModelMemoryFallback) = 0;
    // Decides, once the Session's work has ended, which workers are released; returns at once.
    virtual void settleSessionWorkerAfterTerminalWork(WorkspaceModel& model, UUID sessionID) = 0;
    // Validates the Session's BrightArc options (`source`, JSON text) and continues the request
    // with them; returns at once.
    virtual void prepareFlashConfiguration(WorkspaceModel& model, const KORVELRequestSnapshot& draftSnapshot, const std::string& source,
                                           const CuratedModel& localModel, const UUID& sessionID) = 0;
    // Sends a message to a Client Session as it stands; whether it was accepted.
    virtual bool sendProviderPrompt(WorkspaceModel& model, const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                                    std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                                    const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                                    std::optional<KORVELCompanionCharacter> requestedCharacter) = 0;
};

// What runs until the real operations exist: members that answer do nothing or answer none or
// false, and members that can fail throw RuntimeClientError(serviceUnavailable).
class UnbuiltWorkspaceRequestOperations final : public WorkspaceRequestOperations {
public:
    Task<void> restoreProtectedFallbackConfiguration(WorkspaceModel& model) override;
    // Refuses: a Session changes its model only once worker resets exist.
    bool selectLocalModel(WorkspaceModel& model, const CuratedModel& localModel, UUID sessionID) override;
    // Does nothing: no generation starts before streaming exists.
    void beginGeneration(WorkspaceModel& model, const KORVELRequestSnapshot& requestSnapshot, UUID sessionID, std::size_t sessionIndex,
                         const KORVELReasoningPresentationSnapshot& reasoningPresentation) override;
    // No fallback model takes over.
    Task<bool> attemptFallback(WorkspaceModel& model, KORVELRequestSnapshot from, UUID sessionID, RuntimeErrorCode reasonCode,
                               std::string reason, bool replacingPersistedTurns, bool announceModelMemoryFallback) override;
    // Nothing to settle.
    void settleSessionWorkerAfterTerminalWork(WorkspaceModel& model, UUID sessionID) override;
    // Nothing happens: the request stays pending until BrightArc configuration exists.
    void prepareFlashConfiguration(WorkspaceModel& model, const KORVELRequestSnapshot& draftSnapshot, const std::string& source,
                                   const CuratedModel& localModel, const UUID& sessionID) override;
    // Refused: false.
    bool sendProviderPrompt(WorkspaceModel& model, const std::string& prompt, const UUID& sessionID, KORVELContextStrategy strategy,
                            std::int64_t maxOutputTokens, const std::vector<KORVELAcceptedAttachment>& attachments,
                            const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                            std::optional<KORVELCompanionCharacter> requestedCharacter) override;
};

}  // namespace korvel

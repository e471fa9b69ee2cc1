#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionVoiceAttachmentSelection.h"
#include "Companion/CompanionVoiceConversation.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

class CompanionDesktopState;

// What the companion's voice call asks of the workspace: exactly the members the call controller
// calls, so a test can stand in for the workspace model. `WorkspaceCompanionCallWorkspace` is
// the application's, over the workspace model. Main thread only.
class CompanionCallWorkspace {
public:
    virtual ~CompanionCallWorkspace() = default;

    // The executor every task of the call runs on.
    virtual Executor& mainExecutor() const = 0;

    // ---- State ----
    virtual std::optional<KORVELSession> session(const std::optional<UUID>& sessionID) const = 0;
    virtual bool isSessionStoreLoaded() const = 0;
    virtual bool canPerformBackupMaintenance() const = 0;
    virtual bool canSend(const UUID& sessionID) const = 0;
    virtual bool featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const = 0;
    virtual std::optional<std::string> companionModelIssue(const std::optional<CompanionModelChoice>& choice) const = 0;

    // ---- Requests ----
    virtual bool isRequestActive(const UUID& sessionID) const = 0;
    virtual std::optional<UUID> companionActiveRequestID(const UUID& sessionID) const = 0;
    virtual std::optional<PendingSessionSubmission> pendingSubmission(const UUID& sessionID) const = 0;
    // The output budget a typed request of the Session would ask for (0: automatic).
    virtual std::int64_t maximumOutputTokens(const UUID& sessionID) const = 0;
    virtual bool sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                            const std::vector<KORVELAcceptedAttachment>& attachments,
                            const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs, KORVELPDFProcessingMode pdfProcessingMode,
                            std::optional<KORVELCompanionCharacter> companionCharacter) = 0;
    virtual void cancelGeneration(const UUID& sessionID) = 0;

    // ---- The call's files ----
    // The files the message Session the companion shows would send; none when there are none.
    // Throws an error with the reason when they cannot go into a call.
    virtual std::optional<CompanionVoiceAttachmentSelection> makeCompanionVoiceAttachmentSelection(CompanionDesktopState& state) = 0;
    // Stored copies of the selection's files for the call Session. Throws when a copy fails.
    virtual Task<std::vector<KORVELAcceptedAttachment>> prepareCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection,
                                                                                         UUID sessionID) = 0;
    virtual bool beginCompanionVoiceAttachmentPreparation(const UUID& sessionID, const UUID& sourceSessionID) = 0;
    virtual void endCompanionVoiceAttachmentPreparation(const UUID& sessionID) = 0;
    virtual Task<void> commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments) = 0;
    // Deletes copies that were never committed, under the default storage root; never throws.
    virtual Task<void> removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID) = 0;

    // ---- The companion state's call steps, which take the workspace model itself ----
    virtual std::optional<UUID> beginCall(CompanionDesktopState& state) = 0;
    virtual std::optional<CompanionVoiceConversation::Context> callContext(CompanionDesktopState& state) = 0;
    virtual void endCall(CompanionDesktopState& state) = 0;
};

}  // namespace korvel

#pragma once

#include "Application/Companion/CompanionCallWorkspace.h"

namespace korvel {

class WorkspaceModel;

// The voice call's workspace over the application's workspace model: each member forwards to the
// model's own, and removing copies goes to its attachment import. Whoever owns the model keeps
// this for as long as the model lives; the call holds it weakly.
class WorkspaceCompanionCallWorkspace : public CompanionCallWorkspace {
public:
    explicit WorkspaceCompanionCallWorkspace(WorkspaceModel& model) : model_(model) {}

    WorkspaceModel& model() const { return model_; }

    Executor& mainExecutor() const override;
    std::optional<KORVELSession> session(const std::optional<UUID>& sessionID) const override;
    bool isSessionStoreLoaded() const override;
    bool canPerformBackupMaintenance() const override;
    bool canSend(const UUID& sessionID) const override;
    bool featureEnabled(const FeatureID& feature, const std::set<std::string, std::less<>>& capabilities) const override;
    std::optional<std::string> companionModelIssue(const std::optional<CompanionModelChoice>& choice) const override;
    bool isRequestActive(const UUID& sessionID) const override;
    std::optional<UUID> companionActiveRequestID(const UUID& sessionID) const override;
    std::optional<PendingSessionSubmission> pendingSubmission(const UUID& sessionID) const override;
    // requestedMaximumOutputTokens over the Session and the model's user defaults; 0 without it.
    std::int64_t maximumOutputTokens(const UUID& sessionID) const override;
    bool sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                    const std::vector<KORVELAcceptedAttachment>& attachments, const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                    KORVELPDFProcessingMode pdfProcessingMode, std::optional<KORVELCompanionCharacter> companionCharacter) override;
    void cancelGeneration(const UUID& sessionID) override;
    std::optional<CompanionVoiceAttachmentSelection> makeCompanionVoiceAttachmentSelection(CompanionDesktopState& state) override;
    // The checked call Session's verified copies of the selection's files from its Session.
    Task<std::vector<KORVELAcceptedAttachment>> prepareCompanionVoiceAttachments(CompanionVoiceAttachmentSelection selection,
                                                                                 UUID sessionID) override;
    bool beginCompanionVoiceAttachmentPreparation(const UUID& sessionID, const UUID& sourceSessionID) override;
    void endCompanionVoiceAttachmentPreparation(const UUID& sessionID) override;
    Task<void> commitCompanionCallAttachments(UUID sessionID, std::vector<KORVELAcceptedAttachment> attachments) override;
    Task<void> removePreparedVoiceAttachments(std::vector<KORVELAcceptedAttachment> prepared, UUID sessionID) override;
    std::optional<UUID> beginCall(CompanionDesktopState& state) override;
    std::optional<CompanionVoiceConversation::Context> callContext(CompanionDesktopState& state) override;
    void endCall(CompanionDesktopState& state) override;

private:
    WorkspaceModel& model_;
};

}  // namespace korvel

#include "Application/Companion/CompanionDesktopState.h"

#include "Application/Workspace/WorkspaceModel.h"

namespace korvel {

namespace {

// The controller of a state without a panel: no call ever opens, so nothing observes it.
class IdleCallController final : public CompanionCallController {
public:
    IdleCallController() = default;
};

class IdleCompanionDesktopState final : public CompanionDesktopState {
public:
    std::optional<UUID> callSessionID() const override { return std::nullopt; }
    std::optional<UUID> conversationID() const override { return std::nullopt; }
    CompanionCallController& callController() override { return controller_; }
    void endCall(WorkspaceModel&) override {}

private:
    IdleCallController controller_;
};

}  // namespace

std::optional<CompanionVoiceConversation::Context> CompanionDesktopState::voiceContext(const WorkspaceModel& model) {
    const std::optional<UUID> selected = windowSessionID();
    if (!selected || !ownsSession(*selected)) return std::nullopt;
    const std::optional<KORVELSession> session = model.session(*selected);
    if (!session) return std::nullopt;
    CompanionPreferences& settings = preferences();
    const KORVELCompanionCharacter character = settings.character();
    return CompanionVoiceConversation::Context{*selected, character, settings.modelChoice(character), session->providerTarget,
                                               settings.voiceLocaleIdentifier(character)};
}

std::optional<std::string> CompanionDesktopState::greetingSourceID() const {
    if (!presentedSessionID_) return std::nullopt;
    return "companion-greeting-" + presentedSessionID_->uuidString() + "-" + std::to_string(presentationRevision_);
}

void CompanionDesktopState::beginPresentation(const WorkspaceModel& model) {
    presentedSessionID_ = windowSessionID();
    assistantTurnIDBeforePresentation_.reset();
    userTurnIDBeforePresentation_.reset();
    pendingSubmissionIDBeforePresentation_.reset();
    if (presentedSessionID_) {
        if (const std::optional<KORVELSession> session = model.session(*presentedSessionID_)) {
            for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
                std::optional<UUID>& recorded =
                    turn->role == KORVELTurnRole::assistant ? assistantTurnIDBeforePresentation_ : userTurnIDBeforePresentation_;
                if (!recorded) recorded = turn->id;
            }
        }
        if (const std::optional<PendingSessionSubmission> pending = model.pendingSubmission(*presentedSessionID_)) {
            pendingSubmissionIDBeforePresentation_ = pending->requestID;
        }
    }
    ++presentationRevision_;
    changes_.notifyChanged();
}

std::shared_ptr<CompanionDesktopState> CompanionDesktopState::shared() {
    static const std::shared_ptr<CompanionDesktopState> state = std::make_shared<IdleCompanionDesktopState>();
    return state;
}

}  // namespace korvel

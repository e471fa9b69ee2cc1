#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionCharacter.h"
#include "Companion/CompanionModelChoice.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceAttachmentSelection.h"
#include "Companion/CompanionVoiceConversation.h"
#include "Foundation/ChangeNotifier.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "Foundation/OwningThreadExecutor.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class WorkspaceModel;

// The shared state of the floating companion window: the conversation Session of each character
// and the one shown now, message or call mode, whether the response panels and the composer are
// shown, a pending composer focus request, the remembered compact and expanded frames, the
// attachment preparations of the companion's conversation, and the bookkeeping of the one current
// or last voice call, whose end it confirms by waiting until everything of the call is written.
// It keeps only Session identifiers and asks the workspace model for the Sessions.
//
// Persistence: one user-defaults key per character's conversation (upper-case UUID text), the
// two frames (a JSON array of four numbers), the last message-mode `isExpanded` (written, never
// read back) and an older Session key that `reset()` removes. Nothing else outlives the run.
//
// Observation: `registrar()` hears each observed property by its name when it really changes;
// the two revisions, "conversationIDs" and "attachmentPreparationSessions" are heard on every
// in-place change. `changes()` is told after every change the registrar hears. The handlers,
// the call's model, its saving task and epoch, the values from before a call and
// `hasPreparedPresentationForReveal` are plain members.
//
// Confined to the thread that made it, the main thread. The members other objects call are
// virtual so that a test can stand in for them; `shared()` is the application's one state.
class CompanionDesktopState {
public:
    enum class InteractionMode { messages, call };
    // Whether the current or last call's transcript is confirmed saved.
    enum class CallSaveState { idle, saving, saved, failed };

    // Without a suffix: the conversation of `oska`; "." and the raw value for the others.
    static constexpr std::string_view conversationIDKey = "korvel.tessary.companion.desktop.conversationID";
    static constexpr std::string_view expandedKey = "korvel.tessary.companion.desktop.expanded";
    static constexpr std::string_view expandedFrameKey = "korvel.tessary.companion.desktop.expandedFrame";
    static constexpr std::string_view compactFrameKey = "korvel.tessary.companion.desktop.compactFrame";
    // Written by older versions; only `reset()` touches it, to remove it.
    static constexpr std::string_view legacySessionIDKey = "korvel.tessary.companion.desktop.sessionID";

    static constexpr const char* callSaveUnconfirmedMessage =
        "KORVEL could not confirm that the call transcript was saved. Review the storage error in Sessions.";
    static constexpr const char* callStorageUnavailableMessage = "The call ended, but transcript storage is unavailable.";
    // How often the confirmation of an ended call looks whether its reply is still running.
    static constexpr Executor::Clock::duration callSavePollInterval = std::chrono::milliseconds(100);

    // Restores each character's conversation from `defaults` and selects the current character's
    // in a new window state. Without `voice`, a voice conversation without input is made.
    CompanionDesktopState(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CompanionPreferences> preferences,
                          std::shared_ptr<CompanionVoiceConversation> voice = nullptr);
    virtual ~CompanionDesktopState();
    CompanionDesktopState(const CompanionDesktopState&) = delete;
    CompanionDesktopState& operator=(const CompanionDesktopState&) = delete;

    // The application's one state over the standard user defaults and the shared preferences,
    // made on first use.
    static std::shared_ptr<CompanionDesktopState> shared();
    // The user-defaults key of a character's conversation identifier.
    static std::string conversationKey(CompanionCharacter character);

    ObservationRegistrar& registrar() { return registrar_; }
    // Told after every change the registrar hears, and after the voice conversation or the
    // attachment preparations changed.
    ChangeNotifier& changes() { return changes_; }
    // The companion's own window state: its selection is the Session the message surface shows.
    WorkspaceWindowState& windowState() { return *windowState_; }
    const WorkspaceWindowState& windowState() const { return *windowState_; }

    // ---- Handlers, installed by the controller and the shell; each called only when set ----
    std::function<void(std::optional<UUID>)> openWorkspaceHandler;
    std::function<void(std::optional<UUID>)> toggleWorkspaceHandler;
    std::function<void()> openSettingsHandler;
    std::function<void()> toggleSettingsWindowHandler;

    // ---- Collaborators ----
    // The companion settings this state was made with (the shared ones for a stand-in).
    virtual CompanionPreferences& preferences();
    // The adopted voice conversation, else the state's own.
    virtual CompanionVoiceConversation& voice() { return adoptedVoice_ ? *adoptedVoice_ : *voice_; }
    // Makes `conversation` the state's voice conversation (none: its own again). The shell gives
    // the application's one at launch and takes it back when it goes.
    void adoptVoice(std::shared_ptr<CompanionVoiceConversation> conversation) { adoptedVoice_ = std::move(conversation); }
    virtual CompanionCallController& callController() { return *callController_; }

    // ---- Conversations ----
    // The current character's conversation Session.
    virtual std::optional<UUID> conversationID() const { return conversationID_(); }
    const std::map<CompanionCharacter, UUID>& conversationIDs() const { return conversationIDs_(); }
    // The Session the window state selects.
    virtual std::optional<UUID> windowSessionID() const { return windowState_->selectedSessionID(); }
    // Whether the Session is the companion's own: its conversation, shown in its window.
    bool ownsSession(const UUID& sessionID) const {
        const std::optional<UUID> conversation = conversationID();
        return conversation && *conversation == sessionID && windowSessionID() == conversation;
    }
    // Once the store has loaded (`storeLoaded`): forgets, in memory and in the user defaults,
    // every character's conversation that is not among `availableSessionIDs` (archived ones are
    // kept), then selects the current character's. Does nothing before.
    void validateRestoredSelection(const std::set<UUID>& availableSessionIDs, bool storeLoaded);

    // ---- Attachment preparations of sends into the companion's conversation ----
    // Each token with its Session. Only the companion's own Session gets a token; ending with a
    // token or none is always allowed.
    const std::map<UUID, UUID>& attachmentPreparationSessions() const { return attachmentPreparationSessions_(); }
    std::optional<UUID> beginAttachmentPreparation(const UUID& sessionID);
    void endAttachmentPreparation(const std::optional<UUID>& token);
    // Whether a preparation for the current conversation is under way.
    bool isPreparingAttachments() const;

    // ---- Presentation ----
    // Records the window's selected Session as presented, with its last assistant turn, last user
    // turn and pending submission as they are now, raises the revision and marks the presentation
    // prepared. In call mode the panels follow the character's transcript setting; in message
    // mode they collapse unless a composer focus is pending.
    void beginPresentation(const WorkspaceModel& model);
    std::uint64_t presentationRevision() const { return presentationRevision_(); }
    std::uint64_t resetRevision() const { return resetRevision_(); }
    const std::optional<UUID>& presentationSessionID() const { return presentationSessionID_(); }
    const std::optional<UUID>& presentedSessionID() const { return presentationSessionID(); }
    const std::optional<UUID>& assistantTurnIDBeforePresentation() const { return assistantTurnIDBeforePresentation_(); }
    const std::optional<UUID>& userTurnIDBeforePresentation() const { return userTurnIDBeforePresentation_(); }
    const std::optional<UUID>& pendingSubmissionIDBeforePresentation() const { return pendingSubmissionIDBeforePresentation_(); }
    // Set by `beginPresentation`; cleared by `hide()` and by the controller when it reveals the
    // panel.
    bool hasPreparedPresentationForReveal = false;
    // The Reader source of the greeting: "companion-greeting-<Session UUID>-<revision>" for the
    // presented Session; none before a presentation began.
    virtual std::optional<std::string> greetingSourceID() const;
    // The Session the Reader's navigation follows: the call's in call mode, else the window's.
    virtual std::optional<UUID> readerNavigationSessionID() const;

    // ---- Panels and focus ----
    bool isExpanded() const { return isExpanded_(); }
    virtual void setExpanded(bool expanded) { isExpanded_.set(expanded); }
    bool isComposerVisible() const { return isComposerVisible_(); }
    void setComposerVisible(bool visible) { isComposerVisible_.set(visible); }
    const std::optional<UUID>& focusRequestID() const { return focusRequestID_(); }
    // Shows the companion collapsed (message mode) unless it is shown already.
    void show();
    // Ends a call presentation and the voice presentation, drops the focus requests and the
    // prepared presentation, and turns the preferences' `enabled` off.
    virtual void hide();
    // In message mode without an open call: shows the companion expanded with its composer and
    // issues a new focus token.
    virtual void requestComposerFocus();
    // Clears the pending focus request when it carries `token`.
    void consumeFocusRequest(const UUID& token);
    // On a shown companion in message mode without a call: opens both panels with a focus
    // request when both are closed, else closes both.
    void toggleComposerVisibility();

    // ---- Remembered frames, in the geometry's y-up screen space ----
    // Stores a valid frame for the expanded or the compact window; false, storing nothing, for an
    // invalid frame or when `expectedResetRevision` is given and a reset happened since.
    bool rememberFrame(const KORVELRect& frame, bool expanded, std::optional<std::uint64_t> expectedResetRevision = std::nullopt);
    // The stored frame when it is exactly four finite numbers forming a valid frame.
    std::optional<KORVELRect> rememberedFrame(bool expanded) const;

    // Back to the first-run condition: the call ended, every identifier and map cleared, message
    // mode, collapsed, and the frame and conversation keys removed.
    virtual void reset();

    // ---- Mode and the voice call ----
    virtual InteractionMode interactionMode() const { return interactionMode_(); }
    // The mode cannot change while a call is open; answers whether `mode` is now the mode.
    bool selectInteractionMode(InteractionMode mode);
    // Back to message mode with the panels as they were when call mode began, unless a call is
    // open or the mode is not `call`.
    void restoreMessagePresentationAfterVoiceChat();
    // A call is open: it began and has not ended.
    virtual bool isCallOpen() const;
    virtual bool isPreparingCallAttachments() const { return isPreparingCallAttachments_(); }
    // Ends the open call and starts confirming that its transcript was saved.
    virtual void endCall(WorkspaceModel& model);
    // Ends the open call; when the call's model is gone, marks it failed instead.
    void cancelCallPresentation();
    // The ended call made from the conversation now shown; none otherwise.
    std::optional<UUID> endedCallForCurrentConversation() const;

    // The fields of the current or last call.
    virtual std::optional<UUID> callSessionID() const { return callSessionID_(); }
    const std::optional<UUID>& callOriginMessageSessionID() const { return callOriginMessageSessionID_(); }
    virtual std::optional<Date> callStartedAt() const { return callStartedAt_(); }
    const std::optional<Date>& callEndedAt() const { return callEndedAt_(); }
    const std::optional<CompanionCharacter>& callCharacter() const { return callCharacter_(); }
    const std::optional<CompanionModelChoice>& callModelChoice() const { return callModelChoice_(); }
    CallSaveState callSaveState() const { return callSaveState_(); }
    const std::optional<std::string>& callSaveError() const { return callSaveError_(); }
    virtual std::vector<KORVELAcceptedAttachment> callAttachments() const { return callAttachments_(); }
    virtual std::vector<std::string> callAttachmentNames() const { return callAttachmentNames_(); }
    virtual KORVELPDFProcessingMode callPDFProcessingMode() const { return callPDFProcessingMode_(); }
    // Bookkeeping of the call's saving.
    const std::optional<WorkspaceTask>& callSaveTask() const { return callSaveTask_; }
    const std::optional<UUID>& callSaveEpoch() const { return callSaveEpoch_; }
    const std::optional<bool>& messageExpansionBeforeVoiceChat() const { return messageExpansionBeforeVoiceChat_; }
    const std::optional<bool>& messageComposerVisibilityBeforeVoiceChat() const { return messageComposerVisibilityBeforeVoiceChat_; }

    // ---- Conversations and calls over the workspace's companion members ----
    // Shows the companion for `character`: a shown companion already on that character's usable
    // conversation stays as it is; otherwise a new conversation is made and the companion shown.
    // False, changing nothing, while the store has not loaded successfully, while attachments are
    // prepared for the shown conversation, or when no conversation could be made.
    virtual bool showPresentation(KORVELCompanionCharacter character, WorkspaceModel& model);
    // Ends what the current conversation shows and has the model make a new conversation Session
    // for `character`, selects it, applies the character's model choice and begins presenting it;
    // its Session, or none with nothing changed.
    virtual std::optional<UUID> newConversation(KORVELCompanionCharacter character, WorkspaceModel& model);
    // What a dictation into the companion's window is for: its selected Session while that is the
    // companion's own and the model still holds it, with the current character, its model choice,
    // the Session's Client target at the connection's current version and the character's speech
    // locale. None otherwise.
    std::optional<CompanionVoiceConversation::Context> voiceContext(const WorkspaceModel& model);
    // In call mode with no call open: has the model make the call's Session for the current
    // character and its model choice and records the call (saving, a new epoch, the panels after
    // the transcript setting); its Session, or none with nothing changed.
    virtual std::optional<UUID> beginCall(WorkspaceModel& model);
    // What the open call's turns are sent with, while the character, its model choice, the call
    // Session and its Local model or Client connection still match the call; none otherwise.
    virtual std::optional<CompanionVoiceConversation::Context> callContext(WorkspaceModel& model);
    // Records the names and PDF mode of the files being prepared for the open call of that
    // Session; false, changing nothing, for any other Session or without an open call.
    virtual bool beginCallAttachmentPreparation(const UUID& sessionID, const CompanionVoiceAttachmentSelection& selection);
    // Stores the prepared files as the call's while a preparation for that open call runs.
    virtual bool finishCallAttachmentPreparation(const UUID& sessionID, const std::vector<KORVELAcceptedAttachment>& attachments);

protected:
    // For a stand-in: no user defaults (it stores nothing), the shared preferences unless it
    // overrides `preferences()`, a stand-in call controller and no restored conversation.
    CompanionDesktopState();

    // Clears `focusRequestID` and the window's composer focus request.
    void clearFocusRequests();

private:
    struct StandInTag {};
    CompanionDesktopState(StandInTag, std::shared_ptr<UserDefaults> defaults, std::shared_ptr<CompanionPreferences> preferences,
                          std::shared_ptr<CompanionVoiceConversation> voice);

    void clearWindowFocusRequest();
    // `target` with the current version of its connection in the model's Client store (none
    // when the connection is gone); none without a target.
    static std::optional<KORVELProviderTarget> refreshedTarget(const WorkspaceModel& model, const std::optional<KORVELProviderTarget>& target);
    void writeExpanded();
    static Task<void> confirmCallSaved(std::weak_ptr<CompanionDesktopState*> state, std::weak_ptr<WorkspaceModel*> model, UUID sessionID,
                                       UUID epoch);
    // The state after a suspension, when it still exists and still waits for `epoch`.
    static CompanionDesktopState* current(const std::weak_ptr<CompanionDesktopState*>& state, const UUID& epoch);

    OwningThreadExecutor thread_;  // the registrar's, the window state's and the call controller's
    std::shared_ptr<UserDefaults> defaults_;  // none for a stand-in
    std::shared_ptr<CompanionPreferences> preferences_;
    std::shared_ptr<CompanionVoiceConversation> voice_;
    std::shared_ptr<CompanionVoiceConversation> adoptedVoice_;
    std::unique_ptr<CompanionCallController> callController_;

    ObservationRegistrar registrar_{thread_};
    ChangeNotifier changes_;
    ObservationRegistrar::Subscription forwarding_;
    std::unique_ptr<WorkspaceWindowState> windowState_;

    Observed<InteractionMode> interactionMode_{registrar_, "interactionMode", InteractionMode::messages};
    Observed<std::optional<UUID>> callSessionID_{registrar_, "callSessionID"};
    Observed<std::optional<UUID>> callOriginMessageSessionID_{registrar_, "callOriginMessageSessionID"};
    Observed<std::optional<Date>> callStartedAt_{registrar_, "callStartedAt"};
    Observed<std::optional<Date>> callEndedAt_{registrar_, "callEndedAt"};
    Observed<std::optional<CompanionCharacter>> callCharacter_{registrar_, "callCharacter"};
    Observed<std::optional<CompanionModelChoice>> callModelChoice_{registrar_, "callModelChoice"};
    Observed<CallSaveState> callSaveState_{registrar_, "callSaveState", CallSaveState::idle};
    Observed<std::optional<std::string>> callSaveError_{registrar_, "callSaveError"};
    Observed<std::vector<KORVELAcceptedAttachment>> callAttachments_{registrar_, "callAttachments"};
    Observed<std::vector<std::string>> callAttachmentNames_{registrar_, "callAttachmentNames"};
    Observed<KORVELPDFProcessingMode> callPDFProcessingMode_{registrar_, "callPDFProcessingMode", KORVELPDFProcessingMode::automatic};
    Observed<bool> isPreparingCallAttachments_{registrar_, "isPreparingCallAttachments", false};
    std::weak_ptr<WorkspaceModel*> callModel_;
    std::optional<WorkspaceTask> callSaveTask_;
    std::optional<UUID> callSaveEpoch_;
    std::optional<bool> messageExpansionBeforeVoiceChat_;
    std::optional<bool> messageComposerVisibilityBeforeVoiceChat_;
    bool expandedAsLastWritten_ = false;  // what `isExpanded` held after its previous assignment
    Observed<bool> isExpanded_{registrar_, "isExpanded", false};
    Observed<bool> isComposerVisible_{registrar_, "isComposerVisible", false};
    Observed<std::optional<UUID>> focusRequestID_{registrar_, "focusRequestID"};
    Observed<std::uint64_t> resetRevision_{registrar_, "resetRevision", 0};
    Observed<std::uint64_t> presentationRevision_{registrar_, "presentationRevision", 0};
    Observed<std::optional<UUID>> presentationSessionID_{registrar_, "presentationSessionID"};
    Observed<std::optional<UUID>> assistantTurnIDBeforePresentation_{registrar_, "assistantTurnIDBeforePresentation"};
    Observed<std::optional<UUID>> userTurnIDBeforePresentation_{registrar_, "userTurnIDBeforePresentation"};
    Observed<std::optional<UUID>> pendingSubmissionIDBeforePresentation_{registrar_, "pendingSubmissionIDBeforePresentation"};
    Observed<std::optional<UUID>> conversationID_{registrar_, "conversationID"};
    Observed<std::map<CompanionCharacter, UUID>> conversationIDs_{registrar_, "conversationIDs"};
    Observed<std::map<UUID, UUID>> attachmentPreparationSessions_{registrar_, "attachmentPreparationSessions"};

    // What the saving task holds instead of the state; empty once the state has gone.
    std::shared_ptr<CompanionDesktopState*> lifetime_;
};

}  // namespace korvel

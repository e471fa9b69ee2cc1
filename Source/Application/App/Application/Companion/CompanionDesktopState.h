#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceAttachmentSelection.h"
#include "Companion/CompanionVoiceConversation.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class WorkspaceModel;

// The companion's shared desktop state: the Session of a running voice call, the Session of the
// companion conversation, the call controller, the Reader's companion sources and the companion
// settings. One object serves the application
// (`shared()`); the workspace model reads it and ends a call through it.
//
// Main thread only.
class CompanionDesktopState {
public:
    virtual ~CompanionDesktopState() = default;

    // The application's one companion state. Until the companion window exists it is an idle
    // state: no call, no conversation, and ending a call does nothing.
    static std::shared_ptr<CompanionDesktopState> shared();

    // The Session of the running voice call.
    virtual std::optional<UUID> callSessionID() const = 0;
    // The Session of the companion conversation.
    virtual std::optional<UUID> conversationID() const = 0;
    virtual CompanionCallController& callController() = 0;
    // Ends the voice call: records its end time, saves the call and restores the message
    // presentation.
    virtual void endCall(WorkspaceModel& model) = 0;

    // The Session the companion window's own window state selects; none without a panel.
    virtual std::optional<UUID> windowSessionID() const { return std::nullopt; }
    // Whether the Session is the companion's own: its conversation, shown in its window.
    bool ownsSession(const UUID& sessionID) const {
        const std::optional<UUID> conversation = conversationID();
        return conversation && *conversation == sessionID && windowSessionID() == conversation;
    }

    // The attachment preparations of sends under way, each token with its Session. A send to the
    // companion's own Session registers one while it verifies its files (none for any other
    // Session); ending it with the token, or none, is always allowed.
    const std::map<UUID, UUID>& attachmentPreparationSessions() const { return attachmentPreparationSessions_; }
    std::optional<UUID> beginAttachmentPreparation(const UUID& sessionID) {
        if (!ownsSession(sessionID)) return std::nullopt;
        const UUID token = UUID::random();
        attachmentPreparationSessions_.emplace(token, sessionID);
        changes_.notifyChanged();
        return token;
    }
    void endAttachmentPreparation(const std::optional<UUID>& token) {
        if (!token || attachmentPreparationSessions_.erase(*token) == 0) return;
        changes_.notifyChanged();
    }
    // Whether a send to the companion's conversation is preparing its attachments.
    bool isPreparingAttachments() const {
        const std::optional<UUID> conversation = conversationID();
        if (!conversation) return false;
        for (const auto& entry : attachmentPreparationSessions_) {
            if (entry.second == *conversation) return true;
        }
        return false;
    }

    // The Session whose turns the Reader follows in companion mode; none without a panel.
    virtual std::optional<UUID> readerNavigationSessionID() const { return std::nullopt; }
    // The Reader source of the companion greeting: "companion-greeting-<Session UUID>-<revision>"
    // for the Session being presented; none before a presentation began.
    virtual std::optional<std::string> greetingSourceID() const;

    // ---- The presentation of the companion's Session ----
    // Records the window's selected Session as presented, with its last assistant turn, last user
    // turn and pending submission as they are now (what the presentation hides), and raises the
    // revision by one.
    void beginPresentation(const WorkspaceModel& model);
    std::uint64_t presentationRevision() const { return presentationRevision_; }
    const std::optional<UUID>& presentedSessionID() const { return presentedSessionID_; }
    const std::optional<UUID>& assistantTurnIDBeforePresentation() const { return assistantTurnIDBeforePresentation_; }
    const std::optional<UUID>& userTurnIDBeforePresentation() const { return userTurnIDBeforePresentation_; }
    const std::optional<UUID>& pendingSubmissionIDBeforePresentation() const { return pendingSubmissionIDBeforePresentation_; }
    // The expanded form of the window shows the speech bubble; the panel remembers a change.
    bool isExpanded() const { return isExpanded_; }
    virtual void setExpanded(bool expanded) {
        if (isExpanded_ == expanded) return;
        isExpanded_ = expanded;
        changes_.notifyChanged();
    }
    bool isComposerVisible() const { return isComposerVisible_; }
    void setComposerVisible(bool visible) {
        if (isComposerVisible_ == visible) return;
        isComposerVisible_ = visible;
        changes_.notifyChanged();
    }
    // The companion settings; the shared ones unless a state was made with others.
    virtual CompanionPreferences& preferences() { return *CompanionPreferences::shared(); }

    // Shows the companion panel for `character` with its conversation; false when it cannot (the
    // store has not loaded successfully, attachments are being prepared, no conversation could
    // be made). Without a panel it always refuses.
    virtual bool showPresentation(KORVELCompanionCharacter character, WorkspaceModel& model) {
        (void)character;
        (void)model;
        return false;
    }
    // Hides the companion: ends a call presentation and the voice presentation, drops the pending
    // focus requests and turns the preferences' `enabled` off. Without a panel only the last.
    virtual void hide() { preferences().setEnabled(false); }
    // Starts a new companion conversation for `character`; its Session, or none when none could be
    // made. Without a panel there is never one.
    virtual std::optional<UUID> newConversation(KORVELCompanionCharacter character, WorkspaceModel& model) {
        (void)character;
        (void)model;
        return std::nullopt;
    }
    // Asks the panel to put keyboard focus into its composer; nothing without a panel.
    virtual void requestComposerFocus() {}
    // What a dictation into the companion's window would be for now: its selected Session while
    // that is the companion's own and the model still holds it, with the current character, that
    // character's model choice and speech locale, and the Session's Client target. None otherwise.
    std::optional<CompanionVoiceConversation::Context> voiceContext(const WorkspaceModel& model);
    // The voice conversation: the adopted one, else an inert one, unless a state was made with
    // another.
    virtual CompanionVoiceConversation& voice() {
        static CompanionVoiceConversation inert;
        return adoptedVoice_ ? *adoptedVoice_ : inert;
    }
    // Makes `conversation` the state's voice conversation (none: the inert one again). The shell
    // gives the application's one at launch and takes it back when it goes.
    void adoptVoice(std::shared_ptr<CompanionVoiceConversation> conversation) { adoptedVoice_ = std::move(conversation); }

    // Forgets the companion window's saved state (a factory reset); the idle state saves none.
    virtual void reset() {}

    // Whether a voice call is open, and whether the attachments of a call are being prepared;
    // never without a panel.
    virtual bool isCallOpen() const { return false; }
    virtual bool isPreparingCallAttachments() const { return false; }

    // ---- The voice call, as the conversation and the call read it; idle without a panel ----
    enum class InteractionMode { messages, call };
    virtual InteractionMode interactionMode() const { return InteractionMode::messages; }
    // When the open or last call began.
    virtual std::optional<Date> callStartedAt() const { return std::nullopt; }
    // The call's prepared files and their display names, in attachment order, and its PDF mode.
    virtual std::vector<KORVELAcceptedAttachment> callAttachments() const { return {}; }
    virtual std::vector<std::string> callAttachmentNames() const { return {}; }
    virtual KORVELPDFProcessingMode callPDFProcessingMode() const { return KORVELPDFProcessingMode::automatic; }
    // In call mode with no call open: makes the call's Session for the current character and
    // its model choice and records the call; its Session, or none with nothing changed.
    virtual std::optional<UUID> beginCall(WorkspaceModel& model) {
        (void)model;
        return std::nullopt;
    }
    // What the open call's conversation is for, while the character, its model choice and the
    // call Session still match the call; none otherwise.
    virtual std::optional<CompanionVoiceConversation::Context> callContext(WorkspaceModel& model) {
        (void)model;
        return std::nullopt;
    }
    // Records the names and PDF mode of the files being prepared for the open call of that
    // Session; false, changing nothing, for any other Session or without an open call.
    virtual bool beginCallAttachmentPreparation(const UUID& sessionID, const CompanionVoiceAttachmentSelection& selection) {
        (void)sessionID;
        (void)selection;
        return false;
    }
    // Stores the prepared files as the call's while that preparation is the one recorded.
    virtual bool finishCallAttachmentPreparation(const UUID& sessionID, const std::vector<KORVELAcceptedAttachment>& attachments) {
        (void)sessionID;
        (void)attachments;
        return false;
    }

    // Told after the call, the attachment preparation or the voice conversation changed.
    ChangeNotifier& changes() { return changes_; }

    // Opens the settings; the panel's destination notice calls it. Set by the shell, cleared on quit.
    std::function<void()> openSettingsHandler;

private:
    std::shared_ptr<CompanionVoiceConversation> adoptedVoice_;
    ChangeNotifier changes_;
    std::map<UUID, UUID> attachmentPreparationSessions_;
    std::uint64_t presentationRevision_ = 0;
    std::optional<UUID> presentedSessionID_;
    std::optional<UUID> assistantTurnIDBeforePresentation_;
    std::optional<UUID> userTurnIDBeforePresentation_;
    std::optional<UUID> pendingSubmissionIDBeforePresentation_;
    bool isExpanded_ = true;
    bool isComposerVisible_ = true;
};

}  // namespace korvel

/*
 * Recording doubles for the companion: one for its voice conversation, and one that is desktop
 * state, call controller and model choice at once. Tests set fields to decide the answers and
 * afterwards read the logs and captured arguments. The companion hands out its own recording voice
 * unless a test supplies another, and acts as its own call controller unless a real one is plugged
 * in. A call goes through `beginCall`, optional attachment preparation and `endCall`, with the
 * steps between depending on `isCallOpen()`. Voice and companion keep separate `calls` logs, so
 * order between the two is not recorded.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Companion/CompanionModelChoiceOperations.h"

namespace korvel::test {

// A voice conversation a test scripts: what it holds is set directly, and what the Session view
// asks of it is logged in `calls` ("endReview", "cancelAutomaticReply", "setReply",
// "setReplyReader", "observeReply", "start", "finishInput", "cancelInput", "stopConversation: <message>").
// What the dictation rules store lands in the same fields a test sets.
class RecordingVoice final : public CompanionVoiceConversation {
public:
    // No method of this class changes `phase` or `active`: starting or stopping a conversation
    // leaves both alone, so a test that needs them to follow must set them itself.
    Phase phase = Phase::stopped;
    std::optional<std::string> error;
    std::optional<std::string> lastNotice;
    std::optional<std::string> heardNotice;
    int completions = 0;
    struct Start {
        Context context;
        std::string draft;
    };
    // One entry for each `start`, kept even after `held` has been replaced or cleared.
    std::vector<Start> starts;
    // Runs inside `start`, as if the user acted while the microphone was being prepared.
    std::function<void()> duringStart;
    // The input state `finishInput` leaves behind.
    CompanionVoiceInputState afterFinish = CompanionVoiceInputState::ready;

    std::vector<std::string> calls;
    bool active = false;
    CompanionVoiceInputState input = CompanionVoiceInputState::idle;
    std::string transcript;
    // The current capture: filled by `start`, replaced or cleared by `storeCapture`, and untouched
    // by `finishInput` and `cancelInput`.
    std::optional<Capture> held;
    std::optional<UUID> reviewSession;
    std::optional<KORVELCompanionCharacter> reviewedCharacter;
    std::optional<Reply> pendingReply;
    // Set through `setReplyReader` alone; the Reader given to `start` is not kept. Being weak, it
    // does not keep the Reader alive.
    std::weak_ptr<ReaderService> reader;
    struct Observation {
        std::optional<KORVELSession> session;
        bool isVisible = false;
        bool readerEnabled = false;
    };
    std::vector<Observation> observations;

    std::optional<Reply> reply() const override { return pendingReply; }
    // Clearing the reply is logged in the same way as setting one, so check `pendingReply` to tell
    // them apart.
    void setReply(std::optional<Reply> value) override {
        calls.push_back("setReply");
        pendingReply = std::move(value);
    }
    void setReplyReader(std::weak_ptr<ReaderService> value) override {
        calls.push_back("setReplyReader");
        reader = std::move(value);
    }
    void cancelAutomaticReply() override { calls.push_back("cancelAutomaticReply"); }
    bool isConversationActive() const override { return active; }
    CompanionVoiceInputState inputState() const override { return input; }
    std::string inputTranscript() const override { return transcript; }
    std::optional<Capture> capture() const override { return held; }
    std::optional<UUID> reviewSessionID() const override { return reviewSession; }
    std::optional<KORVELCompanionCharacter> reviewCharacter() const override { return reviewedCharacter; }
    void endReview() override {
        calls.push_back("endReview");
        reviewSession.reset();
        reviewedCharacter.reset();
    }
    // The Session is copied, so each observation shows it as it was at that moment, even if the
    // caller changes it later.
    void observeReply(const std::optional<KORVELSession>& session, bool isVisible, bool readerEnabled) override {
        calls.push_back("observeReply");
        observations.push_back({session, isVisible, readerEnabled});
    }

    Phase conversationPhase() const override { return phase; }
    std::optional<std::string> dictationError() const override { return error; }
    std::optional<std::string> notice() const override { return lastNotice; }
    std::optional<std::string> inputNotice() const override { return heardNotice; }
    int completionRevision() const override { return completions; }
    Task<void> start(Context context, std::string draft, std::weak_ptr<ReaderService>) override {
        calls.push_back("start");
        starts.push_back({context, draft});
        // Capture and listening state are set before `duringStart` runs, so the callback sees a
        // started input and whatever it changes, for instance by cancelling, still stands when the
        // task ends.
        held = Capture{UUID::random(), context, draft, std::nullopt};
        input = CompanionVoiceInputState::listening;
        if (duringStart) duringStart();
        co_return;
    }
    Task<std::optional<std::string>> finishInput() override {
        calls.push_back("finishInput");
        // The transcript is returned even if a test chose a failing or idle `afterFinish`; state
        // and text are scripted separately.
        input = afterFinish;
        co_return transcript;
    }

    // The store methods and `beginReview` write their fields without a log entry, so tests check
    // the fields for these.
    void storeCapture(std::optional<Capture> capture) override { held = std::move(capture); }
    void storeDictationError(std::optional<std::string> value) override { error = std::move(value); }
    void storeNotice(std::optional<std::string> value) override { lastNotice = std::move(value); }
    void beginReview(const UUID& sessionID, KORVELCompanionCharacter character) override {
        reviewSession = sessionID;
        reviewedCharacter = character;
    }
    // Resets only the input state; transcript and capture remain readable afterwards.
    void cancelInput() override {
        calls.push_back("cancelInput");
        input = CompanionVoiceInputState::idle;
    }
    void stopConversation(const std::string& message) override {
        // The message is part of the entry: stopping with "Busy" logs "stopConversation: Busy".
        // This happens with or without a running conversation, whereas `lastNotice` changes only
        // when one was running.
        calls.push_back("stopConversation: " + message);
        // A hands-free conversation ends and keeps the message as its notice.
        if (identity) {
            identity.reset();
            sending = false;
            lastNotice = message;
        }
    }

    // ---- A hands-free conversation: started by a call, it runs with `identity` ----
    struct ConversationStart {
        // The callbacks below are stored and not called by this double; a test invokes them to
        // play the conversation's part.
        Context context;
        std::weak_ptr<ReaderService> reader;
        bool continuousCall = false;
        ConversationValidation validate;
        ConversationSnapshotSource snapshot;
        ConversationSubmission submit;
        ConversationRequestCancellation cancelRequest;
    };
    std::vector<ConversationStart> conversationStarts;
    // Set while a hands-free conversation runs: `startConversation` fills it and
    // `stopConversation` clears it.
    std::optional<UUID> identity;
    // Whether the running conversation is sending its turn (then it accepts its identity).
    bool sending = false;
    // The arguments of one automatic reply, including the conversation it belongs to, if there is
    // one.
    struct AutomaticReply {
        UUID sessionID;
        UUID requestID;
        std::optional<UUID> voiceProfileID;
        bool speaksReply = false;
        std::optional<UUID> conversationID;
        std::weak_ptr<ReaderService> reader;
    };
    std::vector<AutomaticReply> automaticReplies;

    void startConversation(Context context, std::shared_ptr<ReaderService> speaker, bool continuousCall, ConversationValidation validate,
                           ConversationSnapshotSource snapshot, ConversationSubmission submit,
                           ConversationRequestCancellation cancelRequest) override {
        calls.push_back("startConversation");
        // The shared Reader is stored as a weak pointer, so the test must hold its own reference
        // if it wants to use the Reader from this record.
        conversationStarts.push_back({std::move(context), std::move(speaker), continuousCall, std::move(validate), std::move(snapshot),
                                      std::move(submit), std::move(cancelRequest)});
        // Each start gets a new identity, so a submission still carrying the ID of an earlier
        // conversation is turned down.
        identity = UUID::random();
        sending = false;
    }
    // Both conditions are needed: the right ID is refused until the test sets `sending`, and with
    // no conversation running an empty `identity` matches no candidate.
    bool acceptsConversationSubmission(const UUID& candidate) const override { return sending && identity == candidate; }
    std::optional<UUID> conversationID() const override { return identity; }
    void beginAutomaticReply(const UUID& sessionID, const UUID& requestID, const std::optional<UUID>& voiceProfileID, bool speaksReply,
                             const std::optional<UUID>& conversationID, std::weak_ptr<ReaderService> speaker) override {
        // The Reader pointer is copied here because the next statement moves it away. Unlike most
        // overrides here, this one then runs the real base behaviour, so the reply rules still
        // apply.
        automaticReplies.push_back({sessionID, requestID, voiceProfileID, speaksReply, conversationID, speaker});
        CompanionVoiceConversation::beginAutomaticReply(sessionID, requestID, voiceProfileID, speaksReply, conversationID, std::move(speaker));
    }
    // Counted here rather than logged in `calls`.
    int presentationEnds = 0;
    void endPresentation() override { ++presentationEnds; }
};

// The companion's call controller, desktop state and model choice in one double; every call is
// logged in `calls` ("endCall", "applyCompanionModel", …).
class RecordingCompanion final : public CompanionDesktopState, public CompanionCallController, public CompanionModelChoiceOperations {
public:
    // Starts with the response panels and the composer shown, as the surfaces under test expect.
    RecordingCompanion() {
        setExpanded(true);
        setComposerVisible(true);
    }
    std::vector<std::string> calls;
    // Stays set after `endCall`, so an ID here does not mean that a call is open; ask
    // `isCallOpen()`.
    std::optional<UUID> callSession;
    std::optional<UUID> conversation;
    // The Session the companion's window selects.
    std::optional<UUID> windowSession;
    std::optional<WorkspaceTask> monitorTask;
    std::optional<std::string> reason;
    bool appliesCompanionModel = true;
    bool companionModelApplied = true;
    std::optional<UUID> ownedSession;
    std::optional<std::string> selectionIssue;
    bool acceptsCompanionModel = true;
    std::vector<CompanionModelChoice> selectedChoices;
    RecordingVoice recordingVoice;

    // The application's conversation instead of the recording one, when a test gives it.
    std::shared_ptr<CompanionVoiceConversation> conversationModel;
    // When `conversationModel` is set, `recordingVoice` is bypassed and its logs stay empty, so
    // checks must then look at the given conversation.
    CompanionVoiceConversation& voice() override { return conversationModel ? *conversationModel : recordingVoice; }
    // Settings of the test's own instead of the shared ones, when given.
    CompanionPreferences* ownPreferences = nullptr;
    // Not owned: the preferences must live as long as this double can be asked for them.
    CompanionPreferences& preferences() override { return ownPreferences ? *ownPreferences : CompanionDesktopState::preferences(); }

    std::optional<UUID> callSessionID() const override { return callSession; }
    std::optional<UUID> conversationID() const override { return conversation; }
    std::optional<UUID> windowSessionID() const override { return windowSession; }
    // A real controller, when a test gives one, replaces the stand-in below; `endCall` then ends
    // the call as the companion's state does.
    CompanionCallController* controller = nullptr;
    // With no real controller this object answers, and the monitor, end reason and cancellation
    // below are then what the code under test reaches.
    CompanionCallController& callController() override { return controller ? *controller : *this; }
    void endCall(WorkspaceModel&) override {
        calls.push_back("endCall");
        // Without a real controller ending is only logged and the call stays open until the test
        // changes the fields. With one, a second `endCall` is logged but stops here, since
        // `callEnd` is already set.
        if (!controller || !isCallOpen()) return;
        // Preparation is cancelled while the call still counts as open; the end date that closes
        // it is set further down.
        controller->cancelAttachmentPreparation();
        preparingCall = false;
        voice().endPresentation();
        // `beginCall` starts at Date{0}, so a finished call runs from 0 to 1 whatever the clock
        // says. Setting this value is what turns `isCallOpen()` false.
        callEnd = Date{1};
        // `beginCall` requires call mode, so a test must set `mode` back to call before it can
        // open another one.
        mode = InteractionMode::messages;
    }

    std::optional<WorkspaceTask> monitor() const override { return monitorTask; }
    void setMonitor(std::optional<WorkspaceTask> monitor) override {
        // Only clearing is logged; installing a task shows in `monitorTask` alone. `setEndReason`
        // follows the same rule.
        if (!monitor) calls.push_back("clearMonitor");
        monitorTask = std::move(monitor);
    }
    std::optional<std::string> endReason() const override { return reason; }
    void setEndReason(std::optional<std::string> value) override {
        if (!value) calls.push_back("clearEndReason");
        reason = std::move(value);
    }
    void cancelAttachmentPreparation() override { calls.push_back("cancelAttachmentPreparation"); }

    void reconcilePrivateModeCompanionDefaults(WorkspaceModel&, CompanionDesktopState&) override {
        calls.push_back("reconcilePrivateModeCompanionDefaults");
    }
    bool applyCompanionModel(WorkspaceModel&, CompanionDesktopState&) override {
        calls.push_back("applyCompanionModel");
        return appliesCompanionModel;
    }
    bool companionModelIsApplied(const WorkspaceModel&, CompanionDesktopState&) const override { return companionModelApplied; }
    bool ownsSession(const WorkspaceModel&, const CompanionDesktopState&, const UUID& sessionID) const override {
        // With `ownedSession` empty the comparison is false for every ID, so by default no Session
        // is owned.
        return ownedSession == sessionID;
    }
    std::optional<std::string> companionModelSelectionIssue(const WorkspaceModel&, const CompanionDesktopState&) const override {
        return selectionIssue;
    }
    bool selectCompanionModel(WorkspaceModel&, CompanionDesktopState&, const CompanionModelChoice& choice) override {
        calls.push_back("selectCompanionModel");
        // Recorded before the answer, so refused choices appear here too.
        selectedChoices.push_back(choice);
        return acceptsCompanionModel;
    }

    // ---- The voice call: a call is open while `callSession` and `callStart` are set ----
    InteractionMode mode = InteractionMode::messages;
    std::optional<Date> callStart;
    std::vector<KORVELAcceptedAttachment> preparedCallAttachments;
    std::vector<std::string> preparedCallAttachmentNames;
    KORVELPDFProcessingMode callPDFMode = KORVELPDFProcessingMode::automatic;
    bool preparingCall = false;
    // What `beginCall` makes and `callContext` answers.
    std::optional<UUID> nextCallSession;
    std::optional<CompanionVoiceConversation::Context> openCallContext;

    std::optional<Date> callEnd;
    // Example: after `beginCall`, with a Session, start 0 and no end, this is true; after
    // `endCall` sets the end to 1 it is false, although Session and start remain.
    bool isCallOpen() const override { return callSession.has_value() && callStart.has_value() && !callEnd; }
    bool isPreparingCallAttachments() const override { return preparingCall; }
    InteractionMode interactionMode() const override { return mode; }
    std::optional<Date> callStartedAt() const override { return callStart; }
    std::vector<KORVELAcceptedAttachment> callAttachments() const override { return preparedCallAttachments; }
    std::vector<std::string> callAttachmentNames() const override { return preparedCallAttachmentNames; }
    KORVELPDFProcessingMode callPDFProcessingMode() const override { return callPDFMode; }
    // Whether `beginCall` has the workspace model make the call's Session (for the current
    // character and its model choice) instead of taking `nextCallSession`; `callContext` then
    // answers for that Session.
    bool createsCalls = false;
    std::optional<UUID> beginCall(WorkspaceModel& model) override;
    // Gives no context once the call has ended, even though `openCallContext` still holds the last
    // one.
    std::optional<CompanionVoiceConversation::Context> callContext(WorkspaceModel&) override {
        return isCallOpen() ? openCallContext : std::nullopt;
    }
    bool refusesCallAttachmentPreparation = false;
    // Accepts only the Session of the open call. A refusal is logged but leaves names, PDF mode
    // and `preparingCall` as they were.
    bool beginCallAttachmentPreparation(const UUID& sessionID, const CompanionVoiceAttachmentSelection& selection) override {
        calls.push_back("beginCallAttachmentPreparation");
        if (refusesCallAttachmentPreparation || !isCallOpen() || callSession != sessionID) return false;
        preparedCallAttachmentNames.clear();
        // The names are shown from the selection at once, while `preparedCallAttachments` keeps
        // its earlier content until the preparation finishes.
        for (const KORVELAcceptedAttachment& attachment : selection.attachments) preparedCallAttachmentNames.push_back(attachment.displayName);
        callPDFMode = selection.pdfProcessingMode;
        preparingCall = true;
        return true;
    }
    bool finishCallAttachmentPreparation(const UUID& sessionID, const std::vector<KORVELAcceptedAttachment>& attachments) override {
        calls.push_back("finishCallAttachmentPreparation");
        // `preparingCall` must still be true, so a result that arrives after `endCall`, or a
        // second finish for the same preparation, is refused and changes nothing.
        if (!isCallOpen() || callSession != sessionID || !preparingCall) return false;
        preparedCallAttachments = attachments;
        // The names are rebuilt from the finished files, which may differ from the selection: if
        // three were chosen and two arrive, two names remain.
        preparedCallAttachmentNames.clear();
        for (const KORVELAcceptedAttachment& attachment : attachments) preparedCallAttachmentNames.push_back(attachment.displayName);
        preparingCall = false;
        return true;
    }
};

}  // namespace korvel::test

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionVoiceConversation.h"
#include "Companion/CompanionVoiceInput.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

class CompanionVoiceConversationTestAccess;

// The application's one voice conversation: the hands-free conversation's phase, pause and
// spoken-turn finalisation, the dictation capture and its review, and the reply spoken
// automatically once its answer arrives. It alone drives the voice input; "the microphone is
// off" means that input was cancelled.
//
// Work that outlives a call (the spoken-turn finalisation) holds the model weakly and compares
// identities before it acts, so stale work never touches a newer conversation; both Readers are
// held weakly, and a Reader or validity check that has gone away refuses. Task handles are
// cancelled, never awaited. Main thread only; make it with `make`.
class CompanionVoiceConversationModel final : public CompanionVoiceConversation,
                                              public std::enable_shared_from_this<CompanionVoiceConversationModel> {
    struct Token {};
    ObservationRegistrar registrar_;  // first: the properties below are its

public:
    using ConversationPhase = Phase;

    static constexpr const char* turnChangedNotice = "Voice chat changed before the spoken turn could finish. The microphone is off.";
    static constexpr const char* unavailableNotice = "Voice chat is no longer available. The microphone is off.";
    static constexpr const char* pauseRefusedNotice = "Reply speech could not pause. Voice chat ended; its transcript is preserved.";
    static constexpr const char* resumeRefusedNotice = "Reply speech could not resume. Voice chat ended; its transcript is preserved.";
    static constexpr const char* otherReadingNotice = "Conversation stopped for another reading. The microphone is off.";

    // The voice input of a voice chat: two minutes at most, a turn ending after 1.2 s of quiet
    // once the text has settled for 0.6 s, giving up after 30 s without speech.
    static constexpr CompanionVoiceEndpointPolicy endpointPolicy{1.2, 0.6, 30, 0.01F};

    // Without an input, one over the on-device recogniser with the limits above.
    static std::shared_ptr<CompanionVoiceConversationModel> make(Executor& mainExecutor, std::shared_ptr<CompanionVoiceInput> input = nullptr);
    CompanionVoiceConversationModel(Token, Executor& mainExecutor, std::shared_ptr<CompanionVoiceInput> input);
    ~CompanionVoiceConversationModel() override;

    ObservationRegistrar& registrar() { return registrar_; }
    ObservationRegistrar* observationRegistrar() override { return &registrar_; }
    CompanionVoiceInput& input() { return *input_; }
    std::shared_ptr<CompanionVoiceInput> sharedInput() const override { return input_; }

    // ---- Observed state; the loop, the call and the composer set it ----
    Observed<Phase> phase{registrar_, "conversationPhase", Phase::stopped};
    Observed<std::optional<UUID>> identifier{registrar_, "conversationID"};
    Observed<bool> paused{registrar_, "isConversationPaused", false};
    Observed<std::optional<UUID>> reviewedSession{registrar_, "reviewSessionID"};
    Observed<std::optional<KORVELCompanionCharacter>> reviewedCharacter{registrar_, "reviewCharacter"};
    Observed<std::optional<std::string>> conversationNotice{registrar_, "notice"};
    Observed<std::optional<std::string>> error{registrar_, "dictationError"};

    bool isConversationPaused() const override { return paused(); }
    // True only for the running conversation's identifier while its turn is being sent.
    bool acceptsConversationSubmission(const UUID& candidate) const override;
    // The text shown as the conversation's input: the transcript kept across a pause while a
    // capture must be resumed (or while preparing with the input idle), else what is heard now.
    std::string conversationInputText() const override;
    // The transcript kept across a pause, and whether capture must restart on resume.
    const std::string& pausedTranscript() const { return pausedTranscript_; }
    bool captureNeedsResume() const { return captureNeedsResume_; }

    // ---- Spoken turn ----
    bool canSendSpokenTurn() const override;
    // Starts finishing the heard turn; false when it cannot be sent now or one is already going.
    bool sendSpokenTurn() override;

    // ---- Conversation control ----
    // The loop holds the conversation from its first step until it ends, and `reader` with it;
    // the check it installs for pause, resume and a manual send holds both weakly.
    void startConversation(Context context, std::shared_ptr<ReaderService> reader, bool continuousCall, ConversationValidation validate,
                           ConversationSnapshotSource snapshot, ConversationSubmission submit,
                           ConversationRequestCancellation cancelRequest) override;
    // Ends the conversation with `message` as its notice (none: no notice); a pending request is
    // cancelled last, once everything else is clean.
    void stopConversation(std::optional<std::string> message);
    void stopConversation(const std::string& message) override { stopConversation(std::optional<std::string>(message)); }
    // Only for the conversation's own Reader; a gone validity check ends the conversation.
    void pauseConversation(ReaderService& reader) override;
    void resumeConversation(ReaderService& reader) override;
    void prepareForReaderPlayback(const std::string& sourceID) override;
    void endPresentation() override;

    // ---- Automatic reply ----
    // In a conversation the reply's request is also the one the conversation waits on.
    void beginAutomaticReply(const UUID& sessionID, const UUID& requestID, const std::optional<UUID>& voiceProfileID, bool speaksReply,
                             const std::optional<UUID>& conversationID, std::weak_ptr<ReaderService> reader) override;
    void observeReply(const std::optional<KORVELSession>& session, bool isVisible, bool readerEnabled) override;
    void cancelAutomaticReply() override;

    // ---- The seam ----
    std::optional<Reply> reply() const override { return reply_(); }
    void setReply(std::optional<Reply> value) override { reply_.set(std::move(value)); }
    void setReplyReader(std::weak_ptr<ReaderService> reader) override { replyReader_ = std::move(reader); }
    bool isConversationActive() const override { return identifier().has_value(); }
    std::optional<UUID> conversationID() const override { return identifier(); }
    CompanionVoiceInputState inputState() const override { return input_->state(); }
    std::string inputTranscript() const override { return input_->transcript(); }
    std::optional<Capture> capture() const override { return capture_(); }
    std::optional<UUID> reviewSessionID() const override { return reviewedSession(); }
    std::optional<KORVELCompanionCharacter> reviewCharacter() const override { return reviewedCharacter(); }
    void endReview() override;
    Phase conversationPhase() const override { return phase(); }
    std::optional<std::string> dictationError() const override { return error(); }
    std::optional<std::string> notice() const override { return conversationNotice(); }
    std::optional<std::string> inputNotice() const override { return input_->notice(); }
    int completionRevision() const override { return static_cast<int>(input_->completionRevision()); }

    // ---- Dictation ----
    // Ends the presentation, stops `reader` (interrupted) so nothing reads over the recording,
    // records a fresh capture of `context` from `draft` and starts the input without end-of-turn
    // detection; a start that failed for this capture leaves the input's notice as the
    // dictation error.
    Task<void> start(Context context, std::string draft, std::weak_ptr<ReaderService> reader) override;
    Task<std::optional<std::string>> finishInput() override;

protected:
    void storeCapture(std::optional<Capture> value) override { capture_.set(std::move(value)); }
    void storeDictationError(std::optional<std::string> value) override { error.set(std::move(value)); }
    void storeNotice(std::optional<std::string> value) override { conversationNotice.set(std::move(value)); }
    void beginReview(const UUID& sessionID, KORVELCompanionCharacter character) override;
    void cancelInput() override { input_->cancel(); }

private:
    friend class CompanionVoiceConversationTestAccess;

    // What the loop installs when it starts a conversation: its identity and Reader, the check
    // that it may go on and the way to cancel its request.
    void beginConversation(const UUID& conversationID, const std::shared_ptr<ReaderService>& reader, std::function<bool()> canContinue,
                           std::function<void(const UUID&)> cancelRequest);
    bool mayContinue() const { return canContinueConversation_ && canContinueConversation_(); }

    // ---- The conversation loop ----
    struct ConversationLoop;  // what the loop task keeps for its whole life
    // What a pass leaves the loop to do next.
    enum class Next { end, sleep, passNow, captureThenPass, listenAgainAfterReply, listenAgainAfterSilence };
    static Task<void> runConversation(std::weak_ptr<CompanionVoiceConversationModel> weak, std::shared_ptr<ConversationLoop> loop);
    Task<void> runConversationPasses(ConversationLoop& loop);
    // Opens one capture of conversation `id` unless it was replaced, is paused or the Reader reads.
    Task<void> beginConversationCapture(Context context, UUID id, std::shared_ptr<ReaderService> reader, bool continuousCall);
    Next conversationPass(ConversationLoop& loop);
    Next followCapture(ConversationLoop& loop);
    Next completeTurn(ConversationLoop& loop);
    Next watchSubmission(ConversationLoop& loop);
    Next followReply(ConversationLoop& loop);
    // Whether listening may go on after the settling pause.
    bool mayListenAgain(ConversationLoop& loop);
    Next stopWith(const char* message);
    void cancelSpokenTurnFinalization();
    static Task<void> finishSpokenTurn(std::weak_ptr<CompanionVoiceConversationModel> weak, UUID conversation, UUID capture,
                                       UUID finalization);

    Observed<std::optional<Capture>> capture_{registrar_, "capture"};
    Observed<std::optional<Reply>> reply_{registrar_, "reply"};

    Executor& mainExecutor_;
    std::shared_ptr<CompanionVoiceInput> input_;
    std::optional<WorkspaceTask> conversationTask_;
    std::optional<WorkspaceTask> spokenTurnFinalizationTask_;
    std::optional<UUID> spokenTurnFinalizationID_;
    std::optional<UUID> conversationRequestID_;
    std::function<void(const UUID&)> cancelConversationRequest_;
    std::function<bool()> canContinueConversation_;
    bool captureNeedsResume_ = false;
    std::string pausedTranscript_;
    std::weak_ptr<ReaderService> conversationReader_;
    std::weak_ptr<ReaderService> replyReader_;
};

}  // namespace korvel

/*
 * Runs the voice side of a chat, either a hands-free conversation or a single dictation, and
 * tracks the reply that is read aloud. Speech comes in through the voice input; replies go out
 * through a weakly held reader, so a reader that is gone has to be handled wherever it is used. In
 * a conversation, sending a turn moves the phase to finalizing and beginning the automatic reply
 * moves it to waiting, while a stop clears input and reply together. Work that crosses an await or
 * a task carries identifiers and compares them with the current state before acting, since a stop,
 * a pause or a new dictation may have come between.
 */
#include "Companion/CompanionVoiceConversationModel.h"

#include <chrono>
#include <utility>

#include "Application/Reader/ReaderService.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

bool isBlank(const std::string& text) { return unicode::trimmingWhitespace(text).empty(); }

// A reader that no longer exists counts as not idle, so without one a turn can be neither sent nor
// finished.
bool readerIsIdle(const std::weak_ptr<ReaderService>& weak) {
    const std::shared_ptr<ReaderService> reader = weak.lock();
    return reader && reader->activity().isIdle();
}

}  // namespace

std::shared_ptr<CompanionVoiceConversationModel> CompanionVoiceConversationModel::make(Executor& mainExecutor,
                                                                                       std::shared_ptr<CompanionVoiceInput> input) {
    // The null driver makes the input choose its own default one.
    if (!input) input = CompanionVoiceInput::make(mainExecutor, nullptr, std::chrono::seconds(120), endpointPolicy);
    return std::make_shared<CompanionVoiceConversationModel>(Token{}, mainExecutor, std::move(input));
}

CompanionVoiceConversationModel::CompanionVoiceConversationModel(Token, Executor& mainExecutor, std::shared_ptr<CompanionVoiceInput> input)
    : registrar_(mainExecutor), mainExecutor_(mainExecutor), input_(std::move(input)) {}

CompanionVoiceConversationModel::~CompanionVoiceConversationModel() {
    if (conversationTask_) conversationTask_->cancel();
    if (spokenTurnFinalizationTask_) spokenTurnFinalizationTask_->cancel();
}

bool CompanionVoiceConversationModel::acceptsConversationSubmission(const UUID& candidate) const {
    return identifier() == candidate && phase() == Phase::sending;
}

// Cancelling the input clears its transcript, so after a pause the saved copy stands in. The same
// holds while a capture is being prepared and the input is still idle; otherwise the text would
// vanish from view until the new run begins.
std::string CompanionVoiceConversationModel::conversationInputText() const {
    if (captureNeedsResume_) return pausedTranscript_;
    if (phase() == Phase::preparing && input_->state() == CompanionVoiceInputState::idle) return pausedTranscript_;
    return input_->transcript();
}

void CompanionVoiceConversationModel::endReview() {
    reviewedSession.set(std::nullopt);
    if (reviewedCharacter()) reviewedCharacter.set(std::nullopt);
}

void CompanionVoiceConversationModel::beginReview(const UUID& sessionID, KORVELCompanionCharacter character) {
    reviewedSession.set(sessionID);
    reviewedCharacter.set(character);
}

// Stores what the conversation needs but does not open the microphone. The reader is held weakly,
// and both callbacks are kept until stopConversation drops them.
void CompanionVoiceConversationModel::beginConversation(const UUID& conversationID, const std::shared_ptr<ReaderService>& reader,
                                                        std::function<bool()> canContinue, std::function<void(const UUID&)> cancelRequest) {
    identifier.set(conversationID);
    conversationReader_ = reader;
    canContinueConversation_ = std::move(canContinue);
    cancelConversationRequest_ = std::move(cancelRequest);
    phase.set(Phase::preparing);
}

// ---- Spoken turn ----

bool CompanionVoiceConversationModel::canSendSpokenTurn() const {
    if (!isConversationActive() || paused() || phase() != Phase::listening) return false;
    // A finalisation identity that is still set blocks a second send of the same turn, even after
    // its task has ended.
    if (input_->state() != CompanionVoiceInputState::listening || !capture_() || spokenTurnFinalizationID_) return false;
    if (isBlank(input_->transcript())) return false;
    if (!readerIsIdle(conversationReader_)) return false;
    return mayContinue();
}

bool CompanionVoiceConversationModel::sendSpokenTurn() {
    if (!canSendSpokenTurn()) return false;
    const std::optional<UUID> conversation = identifier();
    const std::optional<Capture> held = capture_();
    if (!conversation || !held) return false;
    // The turn is tied to three identities: conversation, capture and this fresh one. It is stored
    // before the task starts because finishSpokenTurn compares its own copy with the field and
    // quits on a mismatch.
    const UUID finalization = UUID::random();
    spokenTurnFinalizationID_ = finalization;
    if (phase() != Phase::finalizing) phase.set(Phase::finalizing);
    spokenTurnFinalizationTask_ = WorkspaceTask::start(mainExecutor_, finishSpokenTurn(weak_from_this(), *conversation, held->id, finalization));
    return true;
}

// Runs as its own task and sorts out what happened since it was queued: a superseded turn ends
// silently, a paused one is left alone, and one that can no longer continue stops the whole
// conversation with a notice. Otherwise the input is asked to finish.
Task<void> CompanionVoiceConversationModel::finishSpokenTurn(std::weak_ptr<CompanionVoiceConversationModel> weak, UUID conversation,
                                                             UUID capture, UUID finalization) {
    // Declared before the guard below, whose destructor reads the model: locals are destroyed in
    // reverse order, so the model outlives the guard.
    const std::shared_ptr<CompanionVoiceConversationModel> model = weak.lock();
    if (!model) co_return;
    // However the task ends from here, a still-current finalisation forgets its handle; its
    // identity stays, so no second turn is sent until the loop or a stop clears it.
    struct ForgetHandle {
        CompanionVoiceConversationModel& model;
        UUID finalization;
        ~ForgetHandle() {
            if (model.spokenTurnFinalizationID_ == finalization) model.spokenTurnFinalizationTask_.reset();
        }
    } forget{*model, finalization};
    const std::optional<Capture> held = model->capture_();
    // If the turn was queued for capture A and a pause has cleared it since, or capture B has
    // replaced it, the identities differ and the input of the newer state is not touched.
    if (model->spokenTurnFinalizationID_ != finalization || model->identifier() != conversation || !held || held->id != capture) co_return;
    if (model->paused()) co_return;
    if (!model->mayContinue() || !readerIsIdle(model->conversationReader_)) {
        // The stop also clears the finalisation identity and handle, so the guard then finds no
        // match and has nothing to reset.
        model->stopConversation(std::optional<std::string>(turnChangedNotice));
        co_return;
    }
    // The returned text is dropped here; the input keeps it as its transcript and raises its
    // completion revision when the run completes.
    Task<std::optional<std::string>> finishing = model->input_->finish();
    (void)co_await std::move(finishing);
}

void CompanionVoiceConversationModel::cancelSpokenTurnFinalization() {
    // Clearing the identity is what disarms a task that has not yet begun its checks, since
    // finishSpokenTurn does not look at its stop token itself. It also keeps that task's guard
    // from resetting the handle of a later finalisation.
    spokenTurnFinalizationID_.reset();
    if (spokenTurnFinalizationTask_) spokenTurnFinalizationTask_->cancel();
    spokenTurnFinalizationTask_.reset();
}

// ---- Conversation control ----

void CompanionVoiceConversationModel::stopConversation(std::optional<std::string> message) {
    // The request and its callback are taken out first because the fields are cleared long before
    // the callback runs at the end. If the callback leads to another stop, that one finds no
    // request left to cancel.
    const std::optional<UUID> requestID = std::exchange(conversationRequestID_, std::nullopt);
    const std::function<void(const UUID&)> cancelRequest = std::exchange(cancelConversationRequest_, nullptr);
    identifier.set(std::nullopt);
    paused.set(false);
    captureNeedsResume_ = false;
    pausedTranscript_.clear();
    canContinueConversation_ = nullptr;
    conversationReader_.reset();
    if (phase() != Phase::stopped) phase.set(Phase::stopped);
    if (conversationTask_) conversationTask_->cancel();
    conversationTask_.reset();
    cancelSpokenTurnFinalization();
    capture_.set(std::nullopt);
    input_->cancel();
    endReview();
    cancelAutomaticReply();
    // Replaces an earlier notice as well; passing none clears it.
    conversationNotice.set(std::move(message));
    // Called last, when the conversation is already fully stopped, and only if a reply request had
    // been recorded.
    if (requestID && cancelRequest) cancelRequest(*requestID);
}

void CompanionVoiceConversationModel::pauseConversation(ReaderService& reader) {
    // A pause from some other reader is ignored. An expired conversation reader locks to null,
    // which cannot equal the address of the given one, so it is ignored too.
    if (!isConversationActive() || paused() || conversationReader_.lock().get() != &reader) return;
    if (!mayContinue()) {
        stopConversation(std::optional<std::string>(unavailableNotice));
        return;
    }
    const std::optional<Reply> current = reply_();
    // The reader is asked to pause only if it is reading this very reply. A refusal ends the
    // conversation, because the reply would otherwise go on playing while the model claims to be
    // paused.
    if (current && current->sourceID && reader.activity().isActive(*current->sourceID) && !reader.pause(*current->sourceID)) {
        stopConversation(std::optional<std::string>(pauseRefusedNotice));
        return;
    }
    paused.set(true);
    cancelSpokenTurnFinalization();
    const Phase now = phase();
    // In these phases the input is cancelled rather than suspended, so capture has to be started
    // afresh after the pause. In other phases, such as waiting, the request goes on and
    // observeReply holds back playback until the pause ends.
    if (now == Phase::preparing || now == Phase::listening || now == Phase::finalizing || now == Phase::resuming) {
        // The saved text is taken once per interrupted capture. Pause at "book a table", resume
        // and pause again before capture restarts: the input is empty by then, and copying it
        // would lose the words.
        if (!captureNeedsResume_) {
            if (now == Phase::resuming) {
                pausedTranscript_.clear();
            } else if (input_->state() != CompanionVoiceInputState::idle) {
                // Must come before the cancel below, which empties the transcript. An idle input
                // has no text of its own, so the text saved earlier is kept in that case.
                pausedTranscript_ = input_->transcript();
            }
        }
        captureNeedsResume_ = true;
        capture_.set(std::nullopt);
        input_->cancel();
    }
    conversationNotice.set(std::nullopt);
}

// Lifts the pause and restarts a reply paused in the reader, but not the capture:
// captureNeedsResume_ and the saved transcript stay set for whoever reopens the microphone.
void CompanionVoiceConversationModel::resumeConversation(ReaderService& reader) {
    if (!isConversationActive() || !paused() || conversationReader_.lock().get() != &reader) return;
    if (!mayContinue()) {
        stopConversation(std::optional<std::string>(unavailableNotice));
        return;
    }
    const std::optional<Reply> current = reply_();
    // If the reader holds a different paused source, or none, it is left as it is and the
    // conversation still resumes.
    if (current && current->sourceID && reader.pausedSourceID() == current->sourceID && !reader.resume(*current->sourceID)) {
        stopConversation(std::optional<std::string>(resumeRefusedNotice));
        return;
    }
    paused.set(false);
    conversationNotice.set(std::nullopt);
}

// Called ahead of playback to settle who owns the audio. The conversation's own started reply may
// play; another reading stops the conversation. Outside a conversation, a dictation keeps its
// capture but loses its microphone run.
void CompanionVoiceConversationModel::prepareForReaderPlayback(const std::string& sourceID) {
    if (isConversationActive()) {
        const std::optional<Reply> current = reply_();
        if (!paused() && current && current->started && current->sourceID == sourceID) return;
        stopConversation(std::optional<std::string>(otherReadingNotice));
        return;
    }
    std::optional<Capture> held = capture_();
    if (!held) return;
    // Saved before the cancel empties the transcript, and only the first time: a second playback
    // would find an empty transcript and overwrite the dictated words with it.
    if (!held->interruptedTranscript) held->interruptedTranscript = input_->transcript();
    capture_.set(std::move(held));
    input_->cancel();
}

// The later steps repeat part of stopConversation because a dictation, a review or a spoken reply
// can exist without an active conversation.
void CompanionVoiceConversationModel::endPresentation() {
    if (isConversationActive()) stopConversation(std::nullopt);
    conversationNotice.set(std::nullopt);
    cancelCapture();
    endReview();
    cancelAutomaticReply();
}

// ---- Dictation ----

Task<void> CompanionVoiceConversationModel::start(Context context, std::string draft, std::weak_ptr<ReaderService> reader) {
    // Keeps the model alive across the await below, even if its owner lets go of it meanwhile.
    const std::shared_ptr<CompanionVoiceConversationModel> self = shared_from_this();
    endPresentation();
    if (const std::shared_ptr<ReaderService> reading = reader.lock()) reading->stop(ReaderPlaybackOutcome::interrupted);
    conversationNotice.set(std::nullopt);
    const UUID id = UUID::random();
    // Copied now because the context is moved into the capture on the next line.
    const std::string locale = context.localeIdentifier;
    capture_.set(Capture{id, std::move(context), std::move(draft), std::nullopt});
    // Both flags are off, so a pause in speech does not end the dictation; it runs until it is
    // finished, cancelled, fails or reaches the time limit.
    Task<void> starting = input_->start(locale, false, false, std::string(), [] { return true; });
    co_await std::move(starting);
    // A newer start or a cancellation during the await replaces or clears the capture, and a
    // failure is reported only to the capture it belongs to.
    const std::optional<Capture> held = capture_();
    if (held && held->id == id && input_->state() == CompanionVoiceInputState::failed) error.set(input_->notice());
}

Task<std::optional<std::string>> CompanionVoiceConversationModel::finishInput() {
    const std::shared_ptr<CompanionVoiceConversationModel> self = shared_from_this();
    Task<std::optional<std::string>> finishing = input_->finish();
    co_return co_await std::move(finishing);
}

// ---- Automatic reply ----

void CompanionVoiceConversationModel::beginAutomaticReply(const UUID& sessionID, const UUID& requestID,
                                                          const std::optional<UUID>& voiceProfileID, bool speaksReply,
                                                          const std::optional<UUID>& conversationID, std::weak_ptr<ReaderService> reader) {
    CompanionVoiceConversation::beginAutomaticReply(sessionID, requestID, voiceProfileID, speaksReply, conversationID, std::move(reader));
    if (!conversationID) return;
    // Remembered only for a conversation, so that stopConversation can cancel this request. A
    // reply outside a conversation leaves the field and the phase untouched.
    conversationRequestID_ = requestID;
    if (phase() != Phase::waiting) phase.set(Phase::waiting);
}

// Meant to be called again as the session changes: it waits until the answer has text, then starts
// playback once. A hidden view, a disabled reader or a different session drops the reply instead.
void CompanionVoiceConversationModel::observeReply(const std::optional<KORVELSession>& session, bool isVisible, bool readerEnabled) {
    std::optional<Reply> current = reply_();
    if (!current) return;
    if (!isVisible || !readerEnabled || !session || session->id != current->sessionID) {
        cancelAutomaticReply();
        return;
    }
    const KORVELTurn* answer = nullptr;
    // Searched from the newest turn backwards, so the latest assistant turn for the request wins.
    for (auto turn = session->turns.rbegin(); turn != session->turns.rend(); ++turn) {
        if (turn->role == KORVELTurnRole::assistant && turn->requestID == current->requestID) {
            answer = &*turn;
            break;
        }
    }
    if (answer == nullptr || current->started) return;
    if (answer->state == KORVELTurnState::cancelled || answer->state == KORVELTurnState::failed) {
        cancelAutomaticReply();
        return;
    }
    // The reply stays pending and unstarted; a later call after the pause can still begin it.
    if (paused()) return;
    const std::string text = answer->finalAnswerText();
    // A streaming answer may have no visible text yet, so this waits rather than giving up.
    if (isBlank(text)) return;
    const std::shared_ptr<ReaderService> reader = replyReader_.lock();
    if (!reader || !reader->activity().isIdle()) {
        cancelAutomaticReply();
        return;
    }
    // Marked started before the Reader is called: its will-start hook then sees the
    // conversation's own reply and leaves the conversation running.
    current->started = true;
    current->sourceID = answer->id.uuidString();
    const std::optional<ReaderPlaybackCompletion>& last = reader->lastPlaybackCompletion();
    // Read before playback begins, so it marks the last completion that precedes this reply; 0
    // means there was none.
    current->playbackRevision = last ? last->revision : 0;
    // The identifier and the profile are copied out because the reply is moved away before the
    // reader is called.
    const std::string sourceID = *current->sourceID;
    const std::optional<UUID> profile = current->voiceProfileID;
    reply_.set(std::move(current));
    reader->toggleMessage(sourceID, text, answer->state == KORVELTurnState::streaming, reader->playbackSettings(profile));
}

// Stops the reader only while it is active on this reply, so a reading started for something else
// goes on.
void CompanionVoiceConversationModel::cancelAutomaticReply() {
    const std::optional<Reply> current = reply_();
    if (current && current->sourceID) {
        if (const std::shared_ptr<ReaderService> reader = replyReader_.lock();
            reader && reader->activity().isActive(*current->sourceID)) {
            reader->stop(ReaderPlaybackOutcome::interrupted);
        }
    }
    reply_.set(std::nullopt);
    replyReader_.reset();
}

}  // namespace korvel

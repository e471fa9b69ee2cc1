/*
 * Runs a spoken exchange: it captures speech, submits the transcript, follows the answer while the
 * Reader speaks it, and listens again. startConversation starts a main-executor task whose loop
 * inspects the shared state and moves the phase on; sending, pausing and resuming from outside
 * change that state for the next pass to find. Asynchronous steps carry the identity of their
 * conversation, capture or finalisation and give up when it is no longer current. stopConversation
 * is the common way out. Dictation and single automatic replies use the same capture and reply
 * state without the loop.
 */
#include "Application/Companion/CompanionVoiceConversationModel.h"

#include <chrono>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELPlatform/Cancellation.h"
#include "Reader/ReaderService.h"

namespace korvel {

namespace {

bool isBlank(const std::string& text) { return unicode::trimmingWhitespace(text).empty(); }

// A Reader that is gone counts as not idle, so callers refuse instead of going on without one.
bool readerIsIdle(const std::weak_ptr<ReaderService>& weak) {
    const std::shared_ptr<ReaderService> reader = weak.lock();
    return reader && reader->activity().isIdle();
}

// The answer to `requestID`: the last assistant turn of that request.
const KORVELTurn* replyTurn(const KORVELSession& session, const std::optional<UUID>& requestID) {
    if (!requestID) return nullptr;
    for (auto turn = session.turns.rbegin(); turn != session.turns.rend(); ++turn) {
        // The role check matters because the user's turn can carry the same request; the search
        // from the back takes the latest answer.
        if (turn->role == KORVELTurnRole::assistant && turn->requestID == *requestID) return &*turn;
    }
    return nullptr;
}

// A null turn means that no answer exists yet, which is not a bad ending.
bool endedBadly(const KORVELTurn* turn) {
    return turn != nullptr && (turn->state == KORVELTurnState::cancelled || turn->state == KORVELTurnState::failed);
}

// The Reader's last completion, when it ended a reading of `reply` after the reply was handed over.
std::optional<ReaderPlaybackOutcome> replyCompletion(const ReaderService& reader, const CompanionVoiceConversation::Reply& reply) {
    const std::optional<ReaderPlaybackCompletion>& last = reader.lastPlaybackCompletion();
    // The revision separates this reading from earlier ones of the same source. With 4 recorded at
    // the handover, a last completion numbered 4 is old and is ignored, while 5 ends this reading.
    if (!last || !reply.sourceID || last->sourceID != *reply.sourceID || last->revision <= reply.playbackRevision) return std::nullopt;
    return last->outcome;
}

constexpr std::chrono::milliseconds pollingPeriod{100};
// Waited between the end of a reply, or a silent turn, and the next capture.
constexpr std::chrono::milliseconds settlingPause{300};
// Measured from the moment the turn is submitted until the phase leaves sending.
constexpr std::chrono::seconds submissionLimit{15};

constexpr const char* unavailableAtStartNotice = "Conversation is unavailable. The microphone is off.";
constexpr const char* availabilityChangedNotice = "Conversation stopped because the companion, model, language or Reader availability changed.";
constexpr const char* changedWhilePausedNotice = "Voice chat changed while paused. The microphone is off.";
constexpr const char* inputStoppedNotice = "Voice input could not continue.";
constexpr const char* changedBeforeSendNotice = "Voice chat changed before the spoken turn could be sent. The microphone is off.";
constexpr const char* nothingHeardNotice = "No speech was recognized. Start Conversation to try again.";
constexpr const char* callTurnLostNotice = "Your spoken turn could not be processed. The call has ended.";
constexpr const char* turnNotSubmittedNotice = "The spoken message could not be submitted. Review the draft and try again.";
constexpr const char* sessionGoneNotice = "The conversation is no longer available.";
constexpr const char* replyIncompleteNotice = "The reply did not complete. Conversation stopped; partial output is preserved.";
constexpr const char* replacedNotice = "Another request replaced the conversation. The microphone is off.";
constexpr const char* noReplySpeechNotice = "Automatic reply speech is unavailable. Conversation stopped.";
constexpr const char* playbackStoppedNotice = "Reply playback stopped. Start Conversation when you are ready to listen again.";
constexpr const char* notSpokenNotice = "The reply could not be spoken. Check Reader and Voice Profile settings, then try again.";
constexpr const char* unreadableNotice = "The reply contained no readable answer. Conversation stopped.";
constexpr const char* callNoReplyNotice = "The assistant could not provide a reply. The call has ended.";
constexpr const char* noReplyNotice = "The spoken request ended without a reply. Review the message and try again.";
constexpr const char* callGoneNotice = "The call is no longer available. The microphone is off.";

}  // namespace

std::shared_ptr<CompanionVoiceConversationModel> CompanionVoiceConversationModel::make(Executor& mainExecutor,
                                                                                       std::shared_ptr<CompanionVoiceInput> input) {
    if (!input) input = CompanionVoiceInput::make(mainExecutor, nullptr, std::chrono::seconds(120), endpointPolicy);
    // The model must be owned by a shared_ptr, because its tasks and checks are built on
    // weak_from_this and shared_from_this.
    return std::make_shared<CompanionVoiceConversationModel>(Token{}, mainExecutor, std::move(input));
}

CompanionVoiceConversationModel::CompanionVoiceConversationModel(Token, Executor& mainExecutor, std::shared_ptr<CompanionVoiceInput> input)
    : registrar_(mainExecutor), mainExecutor_(mainExecutor), input_(std::move(input)) {}

CompanionVoiceConversationModel::~CompanionVoiceConversationModel() {
    // A conversation task past its first step holds the model itself, so the task cancelled here
    // has not begun or is just ending.
    if (conversationTask_) conversationTask_->cancel();
    if (spokenTurnFinalizationTask_) spokenTurnFinalizationTask_->cancel();
}

bool CompanionVoiceConversationModel::acceptsConversationSubmission(const UUID& candidate) const {
    // The phase is part of the test, so a submission that arrives after the turn was given up, or
    // for a replaced conversation, is refused.
    return identifier() == candidate && phase() == Phase::sending;
}

std::string CompanionVoiceConversationModel::conversationInputText() const {
    // The pause cancelled the input, so the words spoken before it are kept here until a new
    // capture takes them over.
    if (captureNeedsResume_) return pausedTranscript_;
    // Covers the short time after a resume when the new capture is recorded but the input has not
    // left idle.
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

void CompanionVoiceConversationModel::beginConversation(const UUID& conversationID, const std::shared_ptr<ReaderService>& reader,
                                                        std::function<bool()> canContinue, std::function<void(const UUID&)> cancelRequest) {
    identifier.set(conversationID);
    paused.set(false);
    captureNeedsResume_ = false;
    pausedTranscript_.clear();
    conversationReader_ = reader;
    canContinueConversation_ = std::move(canContinue);
    cancelConversationRequest_ = std::move(cancelRequest);
    // The phase is set last, so whoever reacts to it finds the new identity, Reader and callbacks
    // in place.
    phase.set(Phase::preparing);
}

// ---- The conversation loop ----

struct CompanionVoiceConversationModel::ConversationLoop {
    // Compared with identifier throughout the loop. A stop clears identifier and a new start
    // changes it, so either one ends this loop.
    UUID id;
    Context context;
    std::shared_ptr<ReaderService> reader;
    // In a call a silent turn leads back to listening; otherwise it stops the conversation. It
    // also selects the wording of some notices.
    bool continuousCall = false;
    ConversationValidation validate;
    ConversationSnapshotSource snapshot;
    ConversationSubmission submit;
    ContinuousClock clock;
    // When the turn went out, timing the wait for the workspace to accept it.
    std::optional<ContinuousClock::time_point> sentAt;
};

void CompanionVoiceConversationModel::startConversation(Context context, std::shared_ptr<ReaderService> reader, bool continuousCall,
                                                        ConversationValidation validate, ConversationSnapshotSource snapshot,
                                                        ConversationSubmission submit, ConversationRequestCancellation cancelRequest) {
    // This must come before beginConversation, because stopping an earlier conversation clears the
    // same fields that are filled there.
    endPresentation();
    // Capture requires an idle Reader; a reading left running would end the conversation at its
    // first pass.
    if (reader) reader->stop(ReaderPlaybackOutcome::interrupted);
    const UUID id = UUID::random();
    // Holds the conversation and the Reader weakly: a gone one refuses.
    std::function<bool()> check = [weak = weak_from_this(), weakReader = std::weak_ptr<ReaderService>(reader), validate, snapshot,
                                   sessionID = context.sessionID] {
        const std::shared_ptr<CompanionVoiceConversationModel> model = weak.lock();
        const std::shared_ptr<ReaderService> reading = weakReader.lock();
        if (!model || !reading || !validate || !validate() || !snapshot) return false;
        const ConversationSnapshot now = snapshot();
        if (!now.readerEnabled || !now.session) return false;
        if (now.session->id != sessionID || now.session->isArchived) return false;
        if (now.failureMessage && !now.failureMessage->empty()) return false;
        const std::optional<UUID>& requestID = model->conversationRequestID_;
        // Before the request's id is known, an active request is accepted during sending, since it
        // may be the one for this turn. In another phase it belongs to something else and the
        // check refuses.
        if (!requestID) return model->phase() == Phase::sending || !now.requestIsActive;
        if (now.activeRequestID && now.activeRequestID != requestID) return false;
        if (endedBadly(replyTurn(*now.session, requestID))) return false;
        if (const std::optional<Reply> current = model->reply_(); current && current->started && current->sourceID) {
            // No outcome yet, or a finished one, lets the conversation go on; an interrupted or
            // failed reading ends it.
            const std::optional<ReaderPlaybackOutcome> outcome = replyCompletion(*reading, *current);
            if (outcome == ReaderPlaybackOutcome::interrupted || outcome == ReaderPlaybackOutcome::failed) return false;
        }
        return true;
    };
    beginConversation(id, reader, std::move(check), std::move(cancelRequest));
    // The check above captured its own copies of validate, snapshot and the Session id, so moving
    // the originals into the loop leaves it intact.
    auto loop = std::make_shared<ConversationLoop>(ConversationLoop{id, std::move(context), std::move(reader), continuousCall, std::move(validate),
                                                                    std::move(snapshot), std::move(submit), ContinuousClock::of(mainExecutor_),
                                                                    std::nullopt});
    conversationTask_ = WorkspaceTask::start(mainExecutor_, runConversation(weak_from_this(), std::move(loop)));
}

Task<void> CompanionVoiceConversationModel::runConversation(std::weak_ptr<CompanionVoiceConversationModel> weak,
                                                            std::shared_ptr<ConversationLoop> loop) {
    // Kept from the first step until the task ends; every stop cancels the task.
    const std::shared_ptr<CompanionVoiceConversationModel> model = weak.lock();
    if (!model) co_return;
    try {
        Task<void> passes = model->runConversationPasses(*loop);
        co_await std::move(passes);
    } catch (const CancellationError&) {
        // Replaced or stopped during a wait: the stop said what there was to say.
    }
}

Task<void> CompanionVoiceConversationModel::runConversationPasses(ConversationLoop& loop) {
    const UUID id = loop.id;
    if (identifier() != id || !loop.validate() || !loop.snapshot().readerEnabled) {
        // The state may have changed between the start and this first step. The identity test
        // keeps a replaced loop from stopping its successor.
        if (identifier() == id) stopConversation(std::optional<std::string>(unavailableAtStartNotice));
        co_return;
    }
    {
        Task<void> opening = beginConversationCapture(loop.context, id, loop.reader, loop.continuousCall);
        co_await std::move(opening);
    }
    loop.sentAt.reset();
    for (;;) {
        // A pass does not suspend: it decides on the state as it stands and returns what to do
        // next, and the waits are made here.
        Next next = conversationPass(loop);
        if (next == Next::captureThenPass) {
            Task<void> opening = beginConversationCapture(loop.context, id, loop.reader, loop.continuousCall);
            co_await std::move(opening);
            continue;
        }
        if (next == Next::listenAgainAfterReply || next == Next::listenAgainAfterSilence) {
            Task<void> settling = sleepUntil(loop.clock, loop.clock.now() + settlingPause);
            co_await std::move(settling);
            // A pause during the settling time has already marked the capture for resuming, so the
            // passes take over and reopen it later.
            if (paused()) continue;
            // Availability, requests and the Reader can change while settling, so the conditions
            // are tested again before the microphone is opened.
            if (!mayListenAgain(loop)) {
                if (identifier() == id) {
                    stopWith(next == Next::listenAgainAfterReply ? conversationStoppedMessage : callGoneNotice);
                }
                co_return;
            }
            Task<void> opening = beginConversationCapture(loop.context, id, loop.reader, loop.continuousCall);
            co_await std::move(opening);
            // After a reply the loop waits one polling period before the next pass; after silence
            // it looks again at once.
            next = next == Next::listenAgainAfterReply ? Next::sleep : Next::passNow;
        }
        if (next == Next::end) co_return;
        if (next == Next::sleep) {
            Task<void> waiting = sleepUntil(loop.clock, loop.clock.now() + pollingPeriod);
            co_await std::move(waiting);
        }
    }
}

bool CompanionVoiceConversationModel::mayListenAgain(ConversationLoop& loop) {
    if (identifier() != loop.id || !loop.validate()) return false;
    const ConversationSnapshot now = loop.snapshot();
    // An active request or a busy Reader at this point belongs to something other than the
    // finished exchange.
    return now.readerEnabled && !now.requestIsActive && loop.reader->activity().isIdle();
}

// Returns Next::end so that a pass can stop the conversation and leave in one statement.
CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::stopWith(const char* message) {
    stopConversation(std::optional<std::string>(message));
    return Next::end;
}

CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::conversationPass(ConversationLoop& loop) {
    // Leaves without a notice, because whoever stopped or replaced the conversation has set its
    // own.
    if (identifier() != loop.id) return Next::end;
    if (conversationTask_ && conversationTask_->isCancelled()) return Next::end;
    // Tested before the pause, so a paused conversation also ends when it becomes unavailable.
    if (!loop.validate() || !loop.snapshot().readerEnabled) return stopWith(availabilityChangedNotice);
    // During a pause the loop does no work but keeps watching, so a change is reported then and
    // not at the resume.
    if (paused()) return mayContinue() ? Next::sleep : stopWith(changedWhilePausedNotice);
    // Reached after a resume, when the pause had given up the microphone. A busy Reader would be
    // picked up by the new capture, so it stops the conversation.
    if (captureNeedsResume_) return loop.reader->activity().isIdle() ? Next::captureThenPass : stopWith(otherReadingNotice);
    switch (phase()) {
        case Phase::preparing:
        case Phase::listening:
        case Phase::finalizing: return followCapture(loop);
        case Phase::sending: return watchSubmission(loop);
        case Phase::waiting:
        case Phase::speaking: return followReply(loop);
        case Phase::stopped:
        case Phase::resuming: break;
    }
    return Next::sleep;
}

CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::followCapture(ConversationLoop& loop) {
    // Listening and reading aloud exclude each other; a reading that appears during capture ends
    // the conversation.
    if (!loop.reader->activity().isIdle()) return stopWith(otherReadingNotice);
    switch (input_->state()) {
        // The capture was opened before this pass, so an idle input means that it was ended from
        // elsewhere.
        case CompanionVoiceInputState::idle: return stopWith(conversationStoppedMessage);
        case CompanionVoiceInputState::preparing:
            // The phase mirrors the input's state and is set only when it differs, so repeated
            // passes cause no needless changes.
            if (phase() != Phase::preparing) phase.set(Phase::preparing);
            return Next::sleep;
        case CompanionVoiceInputState::listening:
            if (phase() != Phase::listening) phase.set(Phase::listening);
            return Next::sleep;
        case CompanionVoiceInputState::finalizing:
            if (phase() != Phase::finalizing) phase.set(Phase::finalizing);
            return Next::sleep;
        case CompanionVoiceInputState::failed: {
            const std::optional<std::string> reason = input_->notice();
            // The input's own reason is preferred; a missing or blank one is replaced by the
            // general notice.
            stopConversation(reason && !isBlank(*reason) ? reason : std::optional<std::string>(inputStoppedNotice));
            return Next::end;
        }
        case CompanionVoiceInputState::ready: return completeTurn(loop);
    }
    return Next::sleep;
}

CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::completeTurn(ConversationLoop& loop) {
    // An identity here means that the turn was sent through sendSpokenTurn. Finishing the input
    // took time, so the full check is repeated before the text goes out.
    if (spokenTurnFinalizationID_ && !mayContinue()) return stopWith(changedBeforeSendNotice);
    // Also reopens the way for the next turn, as canSendSpokenTurn refuses while a finalisation
    // identity is set.
    cancelSpokenTurnFinalization();
    if (loop.continuousCall && isBlank(input_->transcript())) {
        // Silence in a call: listen again without a word.
        capture_.set(std::nullopt);
        conversationNotice.set(std::nullopt);
        endReview();
        phase.set(Phase::resuming);
        return Next::listenAgainAfterSilence;
    }
    const std::optional<std::string> draft = takeCompletedDraft(loop.context, std::string());
    if (!draft || draft->empty()) {
        // Read before the stop, which replaces the notice.
        const std::optional<std::string> reason = conversationNotice();
        stopConversation(reason ? reason : std::optional<std::string>(nothingHeardNotice));
        return Next::end;
    }
    // The phase and the time are set before submit, because acceptsConversationSubmission requires
    // sending and an immediate beginAutomaticReply moves on to waiting, which must not be
    // overwritten.
    if (phase() != Phase::sending) phase.set(Phase::sending);
    loop.sentAt = loop.clock.now();
    loop.submit(*draft, loop.id);
    return Next::sleep;
}

CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::watchSubmission(ConversationLoop& loop) {
    const ContinuousClock::time_point now = loop.clock.now();
    if (!loop.sentAt) loop.sentAt = now;
    // At exactly 15 seconds the loop still waits; the first pass after that stops. Acceptance
    // shows as beginAutomaticReply changing the phase, after which this function is no longer
    // called.
    if (now - *loop.sentAt > submissionLimit) return stopWith(loop.continuousCall ? callTurnLostNotice : turnNotSubmittedNotice);
    return Next::sleep;
}

CompanionVoiceConversationModel::Next CompanionVoiceConversationModel::followReply(ConversationLoop& loop) {
    const ConversationSnapshot now = loop.snapshot();
    if (!conversationRequestID_ || !now.session || now.session->id != loop.context.sessionID || now.session->isArchived) {
        return stopWith(sessionGoneNotice);
    }
    // The pointer leads into the snapshot held by this function, so it stays usable through the
    // calls below.
    const KORVELTurn* const answer = replyTurn(*now.session, conversationRequestID_);
    // A failure message names the cause and therefore comes before the general notices.
    if (now.failureMessage && !now.failureMessage->empty()) {
        stopConversation(now.failureMessage);
        return Next::end;
    }
    if (endedBadly(answer)) return stopWith(replyIncompleteNotice);
    // No active request is fine, as the answer may be complete; a different one means that this
    // exchange was replaced.
    if (now.activeRequestID && now.activeRequestID != conversationRequestID_) return stopWith(replacedNotice);
    // observeReply may begin the reading. The update after it passes on the turn's latest text, so
    // speech can follow an answer that is still growing.
    observeReply(now.session, true, now.readerEnabled);
    if (answer != nullptr) {
        loop.reader->observeMessageUpdate(answer->id.uuidString(), answer->finalAnswerText(), answer->state == KORVELTurnState::streaming);
    }
    // The calls into the Reader can lead back to prepareForReaderPlayback and stop the
    // conversation, so its identity is tested again.
    if (identifier() != loop.id) return Next::end;
    const std::optional<Reply> current = reply_();
    // observeReply drops the reply when the Reader is gone or busy, which leaves nothing to wait
    // for.
    if (!current) return stopWith(noReplySpeechNotice);
    // Both are needed: a completed turn whose request is still active does not yet end the
    // exchange.
    const bool over = answer != nullptr && answer->state == KORVELTurnState::completed && !now.requestIsActive;
    if (current->started && current->sourceID) {
        if (phase() != Phase::speaking) phase.set(Phase::speaking);
        const std::optional<ReaderPlaybackOutcome> outcome = replyCompletion(*loop.reader, *current);
        // Without a completion for this reading, an idle Reader means that the reply is not being
        // spoken; a busy one is still at work.
        if (!outcome) return loop.reader->activity().isIdle() ? stopWith(notSpokenNotice) : Next::sleep;
        if (*outcome != ReaderPlaybackOutcome::finished) return stopWith(playbackStoppedNotice);
        if (!over) return Next::sleep;
        // The exchange is over: settle, then listen again.
        if (phase() != Phase::resuming) phase.set(Phase::resuming);
        reply_.set(std::nullopt);
        // With the old id kept, the running check would treat the next turn's request as a foreign
        // one and refuse it.
        conversationRequestID_.reset();
        endReview();
        return Next::listenAgainAfterReply;
    }
    // Reading starts as soon as the answer has text that is not blank, so a completed answer that
    // was not started had nothing to read.
    if (over) return stopWith(unreadableNotice);
    if (answer == nullptr && !now.requestIsActive) return stopWith(loop.continuousCall ? callNoReplyNotice : noReplyNotice);
    return Next::sleep;
}

Task<void> CompanionVoiceConversationModel::beginConversationCapture(Context context, UUID id, std::shared_ptr<ReaderService> reader,
                                                                     bool continuousCall) {
    if (identifier() != id || paused()) co_return;
    if (!reader->activity().isIdle()) co_return;
    const UUID captureID = UUID::random();
    // Copied first, because the context is moved into the capture on the next line.
    const std::string locale = context.localeIdentifier;
    capture_.set(Capture{captureID, std::move(context), std::string(), std::nullopt});
    captureNeedsResume_ = false;
    if (phase() != Phase::preparing) phase.set(Phase::preparing);
    // Goes false after a stop, a pause or a newer capture, and holds the model weakly so that the
    // input does not keep it alive.
    std::function<bool()> stillCurrent = [weak = weak_from_this(), id, captureID] {
        const std::shared_ptr<CompanionVoiceConversationModel> model = weak.lock();
        if (!model || model->identifier() != id || model->paused()) return false;
        const std::optional<Capture> held = model->capture_();
        return held && held->id == captureID;
    };
    Task<void> starting = input_->start(locale, true, continuousCall, pausedTranscript_, std::move(stillCurrent));
    co_await std::move(starting);
    const std::optional<Capture> held = capture_();
    // The conversation may have been stopped, paused or given another capture while the input was
    // starting; its state is then no longer this call's to change.
    if (identifier() != id || paused() || !held || held->id != captureID) co_return;
    // Cleared only now, because a pause during the start leaves at the check above and may still
    // need the earlier words.
    pausedTranscript_.clear();
    if (input_->state() == CompanionVoiceInputState::listening && phase() != Phase::listening) phase.set(Phase::listening);
}

// ---- Spoken turn ----

bool CompanionVoiceConversationModel::canSendSpokenTurn() const {
    if (!isConversationActive() || paused() || phase() != Phase::listening) return false;
    // A finalisation identity means that a turn is already on its way, so a second press sends
    // nothing.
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
    const UUID finalization = UUID::random();
    // Set before the task starts, since finishSpokenTurn compares it with its own copy and the
    // loop reads it in completeTurn.
    spokenTurnFinalizationID_ = finalization;
    if (phase() != Phase::finalizing) phase.set(Phase::finalizing);
    spokenTurnFinalizationTask_ = WorkspaceTask::start(mainExecutor_, finishSpokenTurn(weak_from_this(), *conversation, held->id, finalization));
    return true;
}

Task<void> CompanionVoiceConversationModel::finishSpokenTurn(std::weak_ptr<CompanionVoiceConversationModel> weak, UUID conversation,
                                                             UUID capture, UUID finalization) {
    const std::shared_ptr<CompanionVoiceConversationModel> model = weak.lock();
    if (!model) co_return;
    // However the task ends from here, a still-current finalisation forgets its handle; its
    // identity stays, so no second turn is sent until the loop or a stop clears it.
    struct ForgetHandle {
        // A plain reference is enough: this object is declared after the owning pointer and is
        // therefore destroyed before it.
        CompanionVoiceConversationModel& model;
        UUID finalization;
        ~ForgetHandle() {
            // A newer finalisation has its own handle, which an older task must not drop.
            if (model.spokenTurnFinalizationID_ == finalization) model.spokenTurnFinalizationTask_.reset();
        }
    } forget{*model, finalization};
    const std::optional<Capture> held = model->capture_();
    if (model->spokenTurnFinalizationID_ != finalization || model->identifier() != conversation || !held || held->id != capture) co_return;
    if (model->paused()) co_return;
    // The turn is still the current one here, so the changed conditions are reported instead of
    // leaving silently.
    if (!model->mayContinue() || !readerIsIdle(model->conversationReader_)) {
        model->stopConversation(std::optional<std::string>(turnChangedNotice));
        co_return;
    }
    // The result is not used. Finishing makes the input ready, and the loop then takes the
    // transcript in completeTurn and submits it.
    Task<std::optional<std::string>> finishing = model->input_->finish();
    (void)co_await std::move(finishing);
}

void CompanionVoiceConversationModel::cancelSpokenTurnFinalization() {
    // The identity goes first, so the cancelled task no longer matches and leaves later handles
    // alone.
    spokenTurnFinalizationID_.reset();
    if (spokenTurnFinalizationTask_) spokenTurnFinalizationTask_->cancel();
    spokenTurnFinalizationTask_.reset();
}

// ---- Conversation control ----

void CompanionVoiceConversationModel::stopConversation(std::optional<std::string> message) {
    // The request and its canceller are taken out first and used last, when the stop is complete.
    // A call that comes back in from there finds no request and cannot cancel it twice.
    const std::optional<UUID> requestID = std::exchange(conversationRequestID_, std::nullopt);
    const std::function<void(const UUID&)> cancelRequest = std::exchange(cancelConversationRequest_, nullptr);
    identifier.set(std::nullopt);
    paused.set(false);
    captureNeedsResume_ = false;
    pausedTranscript_.clear();
    canContinueConversation_ = nullptr;
    conversationReader_.reset();
    if (phase() != Phase::stopped) phase.set(Phase::stopped);
    // The loop can stop itself this way; it then ends through Next::end or its identity test.
    if (conversationTask_) conversationTask_->cancel();
    conversationTask_.reset();
    cancelSpokenTurnFinalization();
    capture_.set(std::nullopt);
    input_->cancel();
    endReview();
    cancelAutomaticReply();
    conversationNotice.set(std::move(message));
    if (requestID && cancelRequest) cancelRequest(*requestID);
}

void CompanionVoiceConversationModel::pauseConversation(ReaderService& reader) {
    // The Reader must be the one the conversation began with; a Reader that is gone gives null and
    // does not match.
    if (!isConversationActive() || paused() || conversationReader_.lock().get() != &reader) return;
    if (!mayContinue()) {
        stopConversation(std::optional<std::string>(unavailableNotice));
        return;
    }
    const std::optional<Reply> current = reply_();
    // If the Reader cannot pause the running reply, the conversation stops, because it would
    // otherwise show a pause while speech goes on.
    if (current && current->sourceID && reader.activity().isActive(*current->sourceID) && !reader.pause(*current->sourceID)) {
        stopConversation(std::optional<std::string>(pauseRefusedNotice));
        return;
    }
    // Set before the input is cancelled, so the capture's check and the next pass see a pause and
    // not a lost input.
    paused.set(true);
    cancelSpokenTurnFinalization();
    const Phase now = phase();
    // In these phases the microphone is given up. In sending, waiting and speaking the request
    // runs on and there is no capture to end.
    if (now == Phase::preparing || now == Phase::listening || now == Phase::finalizing || now == Phase::resuming) {
        // On a second pause before the loop has reopened the capture, the words kept by the first
        // one are left as they are.
        if (!captureNeedsResume_) {
            // The last turn's text has already been dealt with and must not reappear in the next
            // one.
            if (now == Phase::resuming) {
                pausedTranscript_.clear();
            } else if (input_->state() != CompanionVoiceInputState::idle) {
                pausedTranscript_ = input_->transcript();
            }
        }
        captureNeedsResume_ = true;
        capture_.set(std::nullopt);
        input_->cancel();
    }
    conversationNotice.set(std::nullopt);
}

void CompanionVoiceConversationModel::resumeConversation(ReaderService& reader) {
    if (!isConversationActive() || !paused() || conversationReader_.lock().get() != &reader) return;
    if (!mayContinue()) {
        stopConversation(std::optional<std::string>(unavailableNotice));
        return;
    }
    const std::optional<Reply> current = reply_();
    // A reply that the pause did not hold needs no resume, for example one whose reading had not
    // begun.
    if (current && current->sourceID && reader.pausedSourceID() == current->sourceID && !reader.resume(*current->sourceID)) {
        stopConversation(std::optional<std::string>(resumeRefusedNotice));
        return;
    }
    // Clearing the flag is enough: the next pass finds captureNeedsResume_ and opens the
    // microphone, or follows the reply.
    paused.set(false);
    conversationNotice.set(std::nullopt);
}

void CompanionVoiceConversationModel::prepareForReaderPlayback(const std::string& sourceID) {
    if (isConversationActive()) {
        const std::optional<Reply> current = reply_();
        // Recognises the conversation's own reply, which observeReply marks as started before it
        // calls the Reader. Another source stops the conversation.
        if (!paused() && current && current->started && current->sourceID == sourceID) return;
        stopConversation(std::optional<std::string>(otherReadingNotice));
        return;
    }
    std::optional<Capture> held = capture_();
    if (!held) return;
    // Taken before the input is cancelled, and only the first time, so a later reading does not
    // replace the words already saved.
    if (!held->interruptedTranscript) held->interruptedTranscript = input_->transcript();
    capture_.set(std::move(held));
    input_->cancel();
}

void CompanionVoiceConversationModel::endPresentation() {
    // Clears a conversation, a dictation and a pending reply alike, which is why both start
    // functions call it first.
    if (isConversationActive()) stopConversation(std::nullopt);
    conversationNotice.set(std::nullopt);
    cancelCapture();
    endReview();
    cancelAutomaticReply();
}

// ---- Dictation ----

Task<void> CompanionVoiceConversationModel::start(Context context, std::string draft, std::weak_ptr<ReaderService> reader) {
    // Keeps the model alive across the wait even if the caller lets go of it.
    const std::shared_ptr<CompanionVoiceConversationModel> self = shared_from_this();
    endPresentation();
    if (const std::shared_ptr<ReaderService> reading = reader.lock()) reading->stop(ReaderPlaybackOutcome::interrupted);
    conversationNotice.set(std::nullopt);
    const UUID id = UUID::random();
    const std::string locale = context.localeIdentifier;
    capture_.set(Capture{id, std::move(context), std::move(draft), std::nullopt});
    // Dictation gives no condition of its own here; whether the capture is still current is judged
    // by its id after the wait.
    Task<void> starting = input_->start(locale, false, false, std::string(), [] { return true; });
    co_await std::move(starting);
    const std::optional<Capture> held = capture_();
    // A second start during the wait has another id, so a failure is reported only for the capture
    // that began here.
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
    // Without a conversation this is a single spoken reply, and the request id and phase stay
    // untouched.
    if (!conversationID) return;
    conversationRequestID_ = requestID;
    // Moves the loop from watching the submission to following the reply.
    if (phase() != Phase::waiting) phase.set(Phase::waiting);
}

void CompanionVoiceConversationModel::observeReply(const std::optional<KORVELSession>& session, bool isVisible, bool readerEnabled) {
    std::optional<Reply> current = reply_();
    if (!current) return;
    if (!isVisible || !readerEnabled || !session || session->id != current->sessionID) {
        cancelAutomaticReply();
        return;
    }
    const KORVELTurn* answer = replyTurn(*session, current->requestID);
    if (answer == nullptr || current->started) return;
    if (answer->state == KORVELTurnState::cancelled || answer->state == KORVELTurnState::failed) {
        cancelAutomaticReply();
        return;
    }
    // The reply stays pending during a pause and is begun by an observation after the resume. A
    // failed answer was handled above, so it is dropped even while paused.
    if (paused()) return;
    const std::string text = answer->finalAnswerText();
    // A streaming answer may have no text yet; a later observation tries again.
    if (isBlank(text)) return;
    const std::shared_ptr<ReaderService> reader = replyReader_.lock();
    // A busy Reader is reading something else, so the reply is given up instead of interrupting
    // it.
    if (!reader || !reader->activity().isIdle()) {
        cancelAutomaticReply();
        return;
    }
    // Marked started before the Reader is called: its will-start hook then sees the
    // conversation's own reply and leaves the conversation running.
    current->started = true;
    current->sourceID = answer->id.uuidString();
    const std::optional<ReaderPlaybackCompletion>& last = reader->lastPlaybackCompletion();
    // Taken before the reading starts, so that replyCompletion accepts only later completions; 0
    // stands for none so far.
    current->playbackRevision = last ? last->revision : 0;
    // Copied out because the reply is moved into the shared state before the Reader is called.
    const std::string sourceID = *current->sourceID;
    const std::optional<UUID> profile = current->voiceProfileID;
    reply_.set(std::move(current));
    reader->toggleMessage(sourceID, text, answer->state == KORVELTurnState::streaming, reader->playbackSettings(profile));
}

void CompanionVoiceConversationModel::cancelAutomaticReply() {
    const std::optional<Reply> current = reply_();
    // A source is set once reading has begun, so a reply still pending has nothing to stop.
    if (current && current->sourceID) {
        // The Reader is stopped only while it is on this reply; another reading is left alone.
        if (const std::shared_ptr<ReaderService> reader = replyReader_.lock();
            reader && reader->activity().isActive(*current->sourceID)) {
            reader->stop(ReaderPlaybackOutcome::interrupted);
        }
    }
    reply_.set(std::nullopt);
    replyReader_.reset();
}

}  // namespace korvel

/*
 * Drives a recognition run from preparing through listening and finalizing to ready, with failed
 * and idle as the other ways out. The driver reports through events that reach receive, which
 * updates the transcript and feeds the endpoint detector. A finished turn, the recording limit and
 * the caller all end a run through finish, so the final text is settled in one place. Clearing or
 * replacing the run identity is what makes pending work harmless, and it is done before the driver
 * is told to cancel.
 */
#include "Companion/CompanionVoiceInput.h"

#include <utility>

#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel {

namespace {

constexpr const char* preparingNotice = "Preparing on-device speech recognition…";
// The figures in these texts are written out, so they have to be kept in step with the transcript
// limit and the endpoint policy.
constexpr const char* startOverLimitNotice =
    "The recording exceeded the 16,000-character transcript limit. Please start a shorter turn.";
constexpr const char* transcriptOverLimitNotice =
    "The recording exceeded the 16,000-character transcript limit. Your last partial transcript is shown; record a shorter message.";
constexpr const char* noSpeechNotice =
    "No speech was recognized for 30 seconds. Conversation stopped; choose Start Conversation when you are ready.";
constexpr const char* watchdogNotice = "Speech recognition took too long to finish. Your partial transcript is shown; please try again.";

// Counts characters as a reader sees them, not bytes: an "e" with a combining accent is one.
// Exactly 16,000 still passes.
bool overLimit(const std::string& text) { return unicode::graphemeCount(text) > CompanionVoiceInput::transcriptCharacterLimit; }

}  // namespace

std::shared_ptr<CompanionVoiceInput> CompanionVoiceInput::make(Executor& mainExecutor, std::shared_ptr<CompanionVoiceInputDriving> driver,
                                                               Duration maximumRecordingDuration, CompanionVoiceEndpointPolicy endpointPolicy) {
    return std::make_shared<CompanionVoiceInput>(Token{}, mainExecutor, std::move(driver), maximumRecordingDuration, endpointPolicy);
}

CompanionVoiceInput::CompanionVoiceInput(Token, Executor& mainExecutor, std::shared_ptr<CompanionVoiceInputDriving> driver,
                                         Duration maximumRecordingDuration, CompanionVoiceEndpointPolicy endpointPolicy)
    : registrar_(mainExecutor),
      mainExecutor_(mainExecutor),
      driver_(driver ? std::move(driver) : NativeCompanionVoiceInputDriver::makeDefault(mainExecutor)),
      maximumRecordingDuration_(maximumRecordingDuration),
      endpointPolicy_(endpointPolicy) {}

CompanionVoiceInput::~CompanionVoiceInput() { cancelTasks(); }

bool CompanionVoiceInput::isBusy() const {
    const CompanionVoiceInputState current = state();
    return current == CompanionVoiceInputState::preparing || current == CompanionVoiceInputState::listening ||
           current == CompanionVoiceInputState::finalizing;
}

Task<void> CompanionVoiceInput::start(std::string localeIdentifier, bool detectEndOfTurn, bool continueAfterSilence,
                                      std::string initialTranscript, std::function<bool()> validateStart) {
    const std::shared_ptr<CompanionVoiceInput> self = shared_from_this();
    if (isBusy()) co_return;
    if (validateStart && !validateStart()) co_return;

    // Clears whatever the driver still holds from an earlier run that ended as ready or failed.
    driver_->cancel();
    const UUID run = UUID::random();
    // Set before the driver starts, because receive drops events whose run does not match this
    // field.
    runID_ = run;
    resumedTranscriptPrefix_ = std::string(unicode::trimmingWhitespace(initialTranscript));
    if (overLimit(resumedTranscriptPrefix_)) {
        fail(startOverLimitNotice);
        co_return;
    }
    transcript.set(resumedTranscriptPrefix_);
    notice.set(std::string(preparingNotice));
    selectedLocaleIdentifier.set(localeIdentifier);
    endpointDetector_.reset();
    if (detectEndOfTurn) {
        endpointDetector_.emplace();
        endpointDetector_->policy = endpointPolicy_;
        // A continued turn already counts as recognised text.
        endpointDetector_->updateTranscript(resumedTranscriptPrefix_);
    }
    continuesAfterSilence_ = continueAfterSilence && detectEndOfTurn;
    // Has to precede the driver's start: receive accepts events only in a busy state.
    state.set(CompanionVoiceInputState::preparing);

    const std::weak_ptr<CompanionVoiceInput> weak = self;
    // The handler remembers its own run, so a late event from an earlier run is told apart from
    // the current one.
    CompanionVoiceInputDriving::Events events = [weak, run](CompanionVoiceInputEvent event) {
        if (const std::shared_ptr<CompanionVoiceInput> model = weak.lock()) model->receive(event, run);
    };
    std::exception_ptr failure;
    try {
        // Made before the await: GCC 12 destroys temporaries of a co_await expression twice.
        Task<void> starting = driver_->start(std::move(localeIdentifier), std::move(events));
        co_await std::move(starting);
    } catch (...) {
        // Kept for later rather than handled here, because the run check comes first: an error
        // from a run that was cancelled during the await must not mark its successor as failed.
        failure = std::current_exception();
    }
    // A failure event during preparation also ends up here, since fail clears the run identity;
    // its notice and state stay as they are.
    if (runID_ != run) co_return;
    if (failure) {
        fail(message(failure));
        co_return;
    }
    state.set(CompanionVoiceInputState::listening);
    notice.set(detectEndOfTurn ? "Listening. Pause when you have finished speaking." : "Listening. Stop to review your message.");
    // Started only once the run listens, so time spent preparing does not count towards the limit.
    limitTask_ = WorkspaceTask::start(mainExecutor_, runRecordingLimit(weak, run, detectEndOfTurn, maximumRecordingDuration_));
}

void CompanionVoiceInput::receive(const CompanionVoiceInputEvent& event, const UUID& run) {
    // Finalizing counts as busy, so the last words delivered while the driver finishes are still
    // taken. Once the run is ready, further events are dropped.
    if (runID_ != run || !isBusy()) return;
    using Kind = CompanionVoiceInputEvent::Kind;
    switch (event.kind) {
        case Kind::preparing:
            notice.set(event.text);
            return;
        case Kind::transcript: {
            // The event's text replaces that of the previous event and follows the resumed prefix:
            // "book a table" and then "for two" give "book a table for two".
            std::string combined = resumedTranscriptPrefix_;
            if (combined.empty()) {
                combined = event.text;
            } else if (!event.text.empty()) {
                combined += " " + event.text;
            }
            if (overLimit(combined)) {
                fail(transcriptOverLimitNotice);
                return;
            }
            // Returns before the cancel below, so a repeat of the same text does not withdraw a
            // pending end of the turn.
            if (combined == transcript()) return;
            // New words mean the speaker went on, so an end already scheduled is withdrawn.
            cancelEndpointTask();
            transcript.set(combined);
            if (endpointDetector_) endpointDetector_->updateTranscript(combined);
            return;
        }
        case Kind::audioActivity: {
            // Levels that arrive while preparing or finalizing do not advance the detector's
            // clock.
            if (state() != CompanionVoiceInputState::listening || !endpointDetector_) return;
            switch (endpointDetector_->receive(event.rms, event.duration)) {
                case CompanionVoiceEndpointDetector::Decision::keepListening:
                    cancelEndpointTask();
                    return;
                case CompanionVoiceEndpointDetector::Decision::endOfTurn:
                    scheduleEndpoint(run);
                    return;
                case CompanionVoiceEndpointDetector::Decision::noSpeech:
                    // The run then ends through finish, as ready with an empty transcript, instead
                    // of as failed.
                    if (continuesAfterSilence_) {
                        scheduleEndpoint(run);
                    } else {
                        fail(noSpeechNotice);
                    }
                    return;
            }
            return;
        }
        case Kind::failed:
            fail(event.text);
            return;
    }
}

// The end is queued as a task rather than carried out inside the event, which leaves room for a
// following event to withdraw it.
void CompanionVoiceInput::scheduleEndpoint(const UUID& run) {
    // Repeated decisions neither restart nor duplicate a pending end of the turn.
    if (endpointTask_) return;
    endpointTask_ = WorkspaceTask::start(mainExecutor_, runEndpoint(weak_from_this(), run));
}

Task<void> CompanionVoiceInput::runEndpoint(std::weak_ptr<CompanionVoiceInput> weak, UUID run) {
    // Withdrawing an end leaves the run and its state unchanged, so the checks below would not
    // notice it; the stop token does.
    if ((co_await currentStopToken()).stop_requested()) co_return;
    const std::shared_ptr<CompanionVoiceInput> model = weak.lock();
    if (!model || model->runID_ != run || model->state() != CompanionVoiceInputState::listening) co_return;
    // The handle is dropped first because finish cancels a pending endpoint task, which would be
    // this one while it is awaiting that very call.
    model->endpointTask_.reset();
    Task<std::optional<std::string>> finishing = model->finish();
    (void)co_await std::move(finishing);
}

Task<void> CompanionVoiceInput::runRecordingLimit(std::weak_ptr<CompanionVoiceInput> weak, UUID run, bool detectEndOfTurn, Duration limit) {
    try {
        co_await sleep(limit);
    } catch (const CancellationError&) {
        co_return;
    }
    const std::shared_ptr<CompanionVoiceInput> model = weak.lock();
    if (!model || model->runID_ != run || model->state() != CompanionVoiceInputState::listening) co_return;
    // Dropped for the same reason: finish cancels the limit task if it still has a handle.
    model->limitTask_.reset();
    Task<std::optional<std::string>> finishing = model->finish();
    (void)co_await std::move(finishing);
    // finish has already set a notice for a normal end. It is replaced only if this run did
    // complete, so a failure or a newer run keeps its own.
    if (model->runID_ == run && model->state() == CompanionVoiceInputState::ready) {
        model->notice.set(detectEndOfTurn ? "Spoken turn ended at the two-minute limit."
                                          : "Recording stopped at the two-minute limit. Review your message before sending.");
    }
}

Task<void> CompanionVoiceInput::runWatchdog(std::weak_ptr<CompanionVoiceInput> weak, UUID run) {
    try {
        co_await sleep(finalizationLimit);
    } catch (const CancellationError&) {
        co_return;
    }
    const std::shared_ptr<CompanionVoiceInput> model = weak.lock();
    if (!model || model->runID_ != run || model->state() != CompanionVoiceInputState::finalizing) co_return;
    // Clears the run identity, so the finish call still waiting for the driver returns no text
    // once it wakes up.
    model->fail(watchdogNotice);
}

// The first caller moves the state to finalizing, so a second call meanwhile gets nothing at once.
// Final words may still arrive as events while the driver finishes, which is why the transcript is
// read only afterwards.
Task<std::optional<std::string>> CompanionVoiceInput::finish() {
    const std::shared_ptr<CompanionVoiceInput> self = shared_from_this();
    if (state() != CompanionVoiceInputState::listening || !runID_) co_return std::nullopt;
    // Copied because cancel and fail clear the field during the await, and the checks after it
    // need the original value.
    const UUID run = *runID_;
    state.set(CompanionVoiceInputState::finalizing);
    cancelEndpointTask();
    notice.set(std::string("Finishing transcription…"));
    if (limitTask_) {
        limitTask_->cancel();
        limitTask_.reset();
    }
    // Started before the driver is awaited, so the time limit covers the whole wait.
    finalizationWatchdog_ = WorkspaceTask::start(mainExecutor_, runWatchdog(self, run));

    std::exception_ptr failure;
    try {
        Task<void> finishing = driver_->finish();
        co_await std::move(finishing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // If the watchdog or a cancel has already ended the run, a late driver error must not
        // overwrite the state and notice it left.
        if (runID_ == run) fail(message(failure));
        co_return std::nullopt;
    }
    // The watchdog or a failure event may have ended the run meanwhile.
    if (runID_ != run || state() != CompanionVoiceInputState::finalizing) co_return std::nullopt;
    if (finalizationWatchdog_) {
        finalizationWatchdog_->cancel();
        finalizationWatchdog_.reset();
    }
    std::string text(unicode::trimmingWhitespace(transcript()));
    transcript.set(text);
    state.set(CompanionVoiceInputState::ready);
    // A detector exists only in runs that end by themselves, so its presence selects the wording:
    // there is nothing for the user to review there.
    const bool detected = endpointDetector_.has_value();
    if (text.empty()) {
        notice.set(std::string(detected ? "No speech was recognized." : "No speech was recognized. Please try again."));
    } else {
        notice.set(std::string(detected ? "Spoken turn complete." : "Review your message, then choose Send."));
    }
    // Raised last, so whoever reacts to it finds the transcript, state and notice already final.
    completionRevision.set(completionRevision() + 1);
    co_return text;
}

void CompanionVoiceInput::cancel() {
    // Cleared before the driver is cancelled, so events it sends while shutting down are dropped
    // by receive.
    runID_.reset();
    endpointDetector_.reset();
    continuesAfterSilence_ = false;
    cancelTasks();
    driver_->cancel();
    resumedTranscriptPrefix_.clear();
    transcript.set({});
    notice.set(std::nullopt);
    state.set(CompanionVoiceInputState::idle);
}

// Tears the run down as cancel does but leaves the transcript in place, so the partial text can
// still be shown beside the notice.
void CompanionVoiceInput::fail(std::string text) {
    runID_.reset();
    endpointDetector_.reset();
    continuesAfterSilence_ = false;
    cancelTasks();
    driver_->cancel();
    notice.set(std::move(text));
    state.set(CompanionVoiceInputState::failed);
}

void CompanionVoiceInput::cancelEndpointTask() {
    if (!endpointTask_) return;
    endpointTask_->cancel();
    endpointTask_.reset();
}

void CompanionVoiceInput::cancelTasks() {
    cancelEndpointTask();
    // The endpoint task is handled above; these two share the same pattern. Resetting the handle
    // marks the slot as free.
    for (std::optional<WorkspaceTask>* task : {&limitTask_, &finalizationWatchdog_}) {
        if (!*task) continue;
        (*task)->cancel();
        task->reset();
    }
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Handlers are tried
// in order, so cancellation gets its own text before the general ones apply.
std::string CompanionVoiceInput::message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return "Voice input was cancelled. Please try again.";
    } catch (const Error& described) {
        const std::string text = described.description();
        if (!text.empty()) return text;
        // An error without a description falls back to what(), so the user still sees a reason
        // after the general sentence.
        return "Speech recognition could not continue: " + std::string(described.what());
    } catch (const std::exception& other) {
        return "Speech recognition could not continue: " + std::string(other.what());
    } catch (...) {
    }
    return "Speech recognition could not continue: an unknown error occurred.";
}

}  // namespace korvel

// The Reader's playback: readings cut into chunks, streaming replies followed piece by piece,
// pause, resume and stop, completions and speech cues, and the voice-profile preview.
#include <cmath>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "Reader/ReaderChunker.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderSpokenText.h"
#include "Reader/ReaderStreamingChunker.h"
#include "Reader/ReaderVoiceProfilePreviewError.h"

namespace korvel {

namespace {

// One limit for both paths: whole texts are cut by it, and so are the pieces taken from a growing
// reply.
constexpr int maximumChunkCharacters = 800;
constexpr int minimumWordBoundaryCharacters = 96;
constexpr const char* previewSample = "The quick brown fox jumps over the lazy dog.";
constexpr const char* previewSourcePrefix = "voice-profile-editor-preview-";

std::string_view trimmed(std::string_view text) { return unicode::trimmingWhitespace(text); }

// Both ends are included, so a rate of 0.1 or 1.0 passes. A value outside, such as 0.05, is
// refused here and not clamped as the setters do.
bool within(float value, float lowest, float highest) { return std::isfinite(value) && value >= lowest && value <= highest; }

}  // namespace

// ---- State ----

ReaderActivity ReaderService::activity() const { return activity_(); }

// Takes the source from the current activity, so it must run before the activity goes to idle.
// When idle it records nothing, which is what makes a stop without a reading leave the last
// completion alone.
void ReaderService::recordCompletion(ReaderPlaybackOutcome outcome) {
    const ReaderActivity& current = activity_();
    if (current.isIdle()) return;
    // The revision grows with each recorded ending, so two endings with the same source and
    // outcome can still be told apart.
    ++playbackCompletionRevision_;
    lastPlaybackCompletion_.set(ReaderPlaybackCompletion{playbackCompletionRevision_, current.sourceID, outcome});
}

// Needs a current utterance and a speaking activity. Callers therefore publish before they clear
// either one, and a reading that waits for text publishes nothing.
void ReaderService::publishSpeechCue(ReaderSpeechCue::Kind kind) {
    if (!currentUtteranceID_) return;
    const ReaderActivity& current = activity_();
    if (current.kind != ReaderActivity::Kind::speaking || current.isPreview) return;
    speechProgress_.publish(current.sourceID, *currentUtteranceID_, std::move(kind), currentSpeechRate_);
}

ReaderService::PlaybackSettings ReaderService::currentReaderSettings() const {
    PlaybackSettings settings;
    // Without an effective voice the identifier keeps its default and the other three values are
    // still filled in.
    if (const std::optional<ReaderVoice> voice = effectiveVoice()) settings.voiceIdentifier_ = voice->identifier;
    settings.rate_ = rate();
    settings.pitch_ = pitch();
    settings.volume_ = volume();
    return settings;
}

ReaderService::PlaybackSettings ReaderService::playbackSettings(const std::optional<UUID>& voiceProfileID) const {
    if (voiceProfileID) {
        const ReaderVoiceProfile* profile = storedProfile(*voiceProfileID);
        if (profile != nullptr && voiceCatalog().voice(profile->voiceIdentifier) != nullptr) {
            PlaybackSettings settings;
            settings.voiceIdentifier_ = profile->voiceIdentifier;
            settings.rate_ = profile->rate;
            settings.pitch_ = profile->pitch;
            settings.volume_ = profile->volume;
            return settings;
        }
    }
    // A missing profile or one whose voice is gone reads with all four current settings.
    return currentReaderSettings();
}

// ---- Starting ----

void ReaderService::start(const std::string& sourceID, const std::string& text, bool isPreview) {
    // No settings are passed, so each chunk asks for the current ones: a rate changed during chunk
    // 2 is heard from chunk 3 on.
    beginReading(sourceID, text, std::nullopt, isPreview);
}

void ReaderService::beginReading(const std::string& sourceID, const std::string& text, std::optional<PlaybackSettings> settings,
                                 bool isPreview) {
    registrar_.assertOnExecutor();
    // Prepared and tested before anything is stopped, so blank text leaves the running reading and
    // its observers undisturbed.
    const std::string prepared = ReaderSpokenText::prepared(text);
    if (trimmed(prepared).empty()) return;
    if (willStartPlayback) willStartPlayback(sourceID);
    // Must come before the new state is stored, because stop clears the chunks, the settings and
    // the index.
    stop(ReaderPlaybackOutcome::interrupted);
    std::vector<std::string> cut = ReaderChunker::chunks(prepared, maximumChunkCharacters);
    if (cut.empty()) return;
    chunks_ = std::move(cut);
    playbackSettings_ = std::move(settings);
    currentChunkIndex_ = 0;
    // The activity counts from 1 while currentChunkIndex_ counts from 0. It is set before speaking
    // because cues are published only for a speaking activity.
    activity_.set(ReaderActivity::speaking(sourceID, 1, static_cast<int>(chunks_.size()), isPreview));
    speakCurrentChunk();
}

void ReaderService::toggleMessage(const std::string& sourceID, const std::string& text, const std::optional<UUID>& voiceProfileID) {
    if (activity_().isActive(sourceID)) {
        stop(ReaderPlaybackOutcome::interrupted);
        return;
    }
    // Settings are resolved here once and always present, so later changes in the Reader's
    // settings do not reach this reading.
    beginReading(sourceID, text, playbackSettings(voiceProfileID), false);
}

void ReaderService::toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming) {
    toggleMessage(sourceID, text, isStreaming, std::nullopt);
}

void ReaderService::toggleMessage(const std::string& sourceID, const std::string& text, bool isStreaming,
                                  std::optional<PlaybackSettings> settings) {
    if (activity_().isActive(sourceID)) {
        stop(ReaderPlaybackOutcome::interrupted);
        return;
    }
    if (isStreaming) {
        startFollowing(sourceID, text, std::move(settings));
        return;
    }
    beginReading(sourceID, text, std::move(settings), false);
}

void ReaderService::startFollowing(const std::string& sourceID, const std::string& text, std::optional<PlaybackSettings> settings) {
    // Only the raw text is tested. A reply whose beginning prepares to nothing speakable is still
    // followed and simply waits for more.
    if (trimmed(text).empty()) return;
    if (willStartPlayback) willStartPlayback(sourceID);
    stop(ReaderPlaybackOutcome::interrupted);
    // Both copies begin as the whole text: observedText detects growth, pendingText shrinks as
    // pieces are taken for speech. Assigned after stop, which drops any earlier follow.
    streamingFollow_ = StreamingFollow{sourceID, text, text, true};
    // A followed reply keeps these settings to its end.
    playbackSettings_ = settings ? std::move(settings) : std::optional(currentReaderSettings());
    speakNextStreamingChunkOrWait();
}

// ---- Streaming ----

void ReaderService::observeMessageUpdate(const std::string& sourceID, const std::string& text, bool isStreaming) {
    registrar_.assertOnExecutor();
    // Also the path for updates that arrive after the reading was stopped, since stop drops the
    // follow.
    if (!streamingFollow_ || streamingFollow_->sourceID != sourceID) return;
    StreamingFollow& follow = *streamingFollow_;
    if (text != follow.observedText) {
        // Compared as bytes, not as characters: a reply flushed in the middle of a character (an
        // emoji sequence, a letter before its accent) only grew when the rest arrives.
        if (!text.starts_with(follow.observedText)) {
            // stop destroys the follow that the local reference points to, so nothing may use it
            // afterwards.
            stop(ReaderPlaybackOutcome::interrupted);
            return;
        }
        // Appends only the new tail: with "Hello wor" observed and "Hello world. " arriving, the
        // bytes from offset 9, "ld. ", are added.
        follow.pendingText.append(text, follow.observedText.size());
    }
    follow.observedText = text;
    // Updated even when the text is unchanged, so a last call that only reports the end of the
    // reply lets the held-back remainder be spoken.
    follow.isStreaming = isStreaming;
    // While an utterance is in flight the text only collects; driverDidFinish takes up the pending
    // part when that utterance ends.
    if (!currentUtteranceID_) speakNextStreamingChunkOrWait();
}

// Takes the next speakable piece of the pending text, or settles into waiting or finished when
// there is none. It is called on start, on new text, after the last chunk of a piece and on
// resume, so it must do nothing while paused or while an utterance is in flight.
void ReaderService::speakNextStreamingChunkOrWait() {
    if (pausedSourceID_() || currentUtteranceID_ || !streamingFollow_) return;
    StreamingFollow& follow = *streamingFollow_;
    for (;;) {
        // A reply that has ended is passed as final, so that its last words need not wait for
        // further text.
        const std::optional<ReaderStreamingChunker::Piece> piece = ReaderStreamingChunker::next(
            follow.pendingText, !follow.isStreaming, maximumChunkCharacters, minimumWordBoundaryCharacters);
        if (!piece) break;
        const std::string prepared(trimmed(ReaderSpokenText::prepared(piece->raw)));
        // The remainder views the pending text, so it is copied before that changes.
        std::string remainder(piece->remainder);
        follow.pendingText = std::move(remainder);
        // A piece with nothing to say is consumed and the next one tried, so it cannot hold up the
        // text behind it.
        if (prepared.empty()) continue;
        // Cut again because the limit above applied to the raw piece, not to the prepared text.
        // The total shown in the activity thus covers this piece only.
        chunks_ = ReaderChunker::chunks(prepared, maximumChunkCharacters);
        currentChunkIndex_ = 0;
        activity_.set(ReaderActivity::speaking(follow.sourceID, 1, static_cast<int>(chunks_.size()), false));
        // The driver may end the utterance inside this call and so re-enter this method or drop
        // the follow. Return at once and do not touch the local reference again.
        speakCurrentChunk();
        return;
    }
    chunks_.clear();
    currentChunkIndex_ = 0;
    // The follow and its settings stay in place, so the next update continues with the same voice.
    if (follow.isStreaming) {
        activity_.set(ReaderActivity::waitingForMoreText(follow.sourceID));
        return;
    }
    // The reply is complete and all of it spoken.
    streamingFollow_.reset();
    playbackSettings_.reset();
    // Recorded while the activity still names the source; after the switch to idle it would be
    // ignored.
    recordCompletion(ReaderPlaybackOutcome::finished);
    activity_.set(ReaderActivity::idle());
}

// ---- Speaking ----

void ReaderService::speakCurrentChunk() {
    // A chunk that becomes due during a pause is not spoken; the index already points at it and
    // resume speaks it.
    if (pausedSourceID_()) return;
    if (currentChunkIndex_ < 0 || static_cast<std::size_t>(currentChunkIndex_) >= chunks_.size()) {
        stop(ReaderPlaybackOutcome::interrupted);
        return;
    }
    // Recorded before the driver is called: it may end the utterance inside `speak`.
    const UUID utteranceID = UUID::random();
    currentUtteranceID_ = utteranceID;
    startedSpeechUtteranceID_.reset();
    // A copy, since a callback from the driver may reset playbackSettings_ while the request is
    // being handled.
    const PlaybackSettings settings = playbackSettings_ ? *playbackSettings_ : currentReaderSettings();
    // Set before the queued cue, which carries this rate.
    currentSpeechRate_ = settings.rate_;
    publishSpeechCue(ReaderSpeechCue::Kind::queued());
    ReaderSpeechRequest request;
    request.utteranceID = utteranceID;
    request.text = chunks_[static_cast<std::size_t>(currentChunkIndex_)];
    request.voiceIdentifier = settings.voiceIdentifier_;
    request.rate = settings.rate_;
    request.pitch = settings.pitch_;
    request.volume = settings.volume_;
    request.requiresExactVoice = settings.requiresExactVoice_;
    // The driver may call back into the Reader and even release what `driver_` holds elsewhere;
    // keep it alive for the call.
    const std::shared_ptr<ReaderSpeechDriving> driver = driver_;
    driver->speak(request);
}

void ReaderService::driverDidFinish(ReaderSpeechDriving& driver, const UUID& utteranceID, bool successfully) {
    // Drops late reports about an utterance that was stopped or replaced, so they cannot advance
    // the reading that followed it.
    if (&driver != driver_.get() || currentUtteranceID_ != utteranceID) return;
    // Published while the utterance identifier is still set. Since it is cleared next, the stop
    // after a failure sends no second cancelled cue.
    publishSpeechCue(successfully ? ReaderSpeechCue::Kind::finished() : ReaderSpeechCue::Kind::cancelled());
    startedSpeechUtteranceID_.reset();
    currentUtteranceID_.reset();
    if (!successfully) {
        stop(ReaderPlaybackOutcome::failed);
        return;
    }
    // With three chunks, the end of index 0 moves to index 1 and shows 2 of 3; at index 2 the test
    // is 3 < 3 and the reading goes on to its end below.
    if (static_cast<std::size_t>(currentChunkIndex_) + 1 < chunks_.size()) {
        ++currentChunkIndex_;
        // Copied, because setting the activity below replaces the value a reference would view.
        const ReaderActivity current = activity_();
        if (current.kind != ReaderActivity::Kind::speaking) {
            stop(ReaderPlaybackOutcome::interrupted);
            return;
        }
        activity_.set(ReaderActivity::speaking(current.sourceID, currentChunkIndex_ + 1, current.totalChunks, current.isPreview));
        speakCurrentChunk();
        return;
    }
    chunks_.clear();
    currentChunkIndex_ = 0;
    if (streamingFollow_) {
        speakNextStreamingChunkOrWait();
        return;
    }
    playbackSettings_.reset();
    pausedSourceID_.set(std::nullopt);
    // The last chunk can end while a pause is held. The driver is stopped to give up that hold, as
    // no resume will come for a finished reading.
    if (driverPauseRequested_) {
        driverPauseRequested_ = false;
        driver_->stop();
    }
    recordCompletion(ReaderPlaybackOutcome::finished);
    activity_.set(ReaderActivity::idle());
}

void ReaderService::driverEvent(ReaderSpeechDriving& driver, const UUID& utteranceID, const ReaderSpeechDriverEvent& event) {
    if (&driver != driver_.get() || currentUtteranceID_ != utteranceID) return;
    const bool paused = pausedSourceID_().has_value();
    const bool started = startedSpeechUtteranceID_ == utteranceID;
    switch (event.kind) {
        case ReaderSpeechDriverEvent::Kind::started:
            startedSpeechUtteranceID_ = utteranceID;
            // A pause asked for before the start held the utterance the moment it started.
            publishSpeechCue(paused ? ReaderSpeechCue::Kind::paused() : ReaderSpeechCue::Kind::started());
            break;
        case ReaderSpeechDriverEvent::Kind::paused:
            // A pause the Reader did not ask for yields no cue.
            if (paused) publishSpeechCue(ReaderSpeechCue::Kind::paused());
            break;
        case ReaderSpeechDriverEvent::Kind::resumed:
            // Resumed, word and phoneme cues need a reported start, so listeners never get them
            // ahead of the started cue.
            if (!paused && started) publishSpeechCue(ReaderSpeechCue::Kind::resumed());
            break;
        case ReaderSpeechDriverEvent::Kind::word:
            if (!paused && started) publishSpeechCue(ReaderSpeechCue::Kind::word(event.text));
            break;
        case ReaderSpeechDriverEvent::Kind::phoneme:
            if (!paused && started) publishSpeechCue(ReaderSpeechCue::Kind::phoneme(event.text));
            break;
    }
}

// ---- Pause, resume, stop ----

bool ReaderService::pause(const std::string& sourceID) {
    registrar_.assertOnExecutor();
    if (!activity_().isActive(sourceID)) return false;
    if (pausedSourceID_() == sourceID) return true;
    // Set before the driver is called, so an event it reports inside pause() already finds the
    // Reader paused. Taken back if the driver refuses.
    pausedSourceID_.set(sourceID);
    if (currentUtteranceID_ && !driver_->pause()) {
        pausedSourceID_.set(std::nullopt);
        return false;
    }
    // False while waiting for text: the driver then holds nothing, and resume need not ask it.
    driverPauseRequested_ = currentUtteranceID_.has_value();
    publishSpeechCue(ReaderSpeechCue::Kind::paused());
    return true;
}

bool ReaderService::resume(const std::string& sourceID) {
    registrar_.assertOnExecutor();
    if (pausedSourceID_() != sourceID || !activity_().isActive(sourceID)) return false;
    // The paused source is cleared only after the driver agrees, so a refusal leaves the state
    // whole and can be tried again.
    if (driverPauseRequested_ && !driver_->resume()) return false;
    driverPauseRequested_ = false;
    pausedSourceID_.set(std::nullopt);
    if (currentUtteranceID_ && startedSpeechUtteranceID_ == currentUtteranceID_) publishSpeechCue(ReaderSpeechCue::Kind::resumed());
    // Nothing is in flight when the pause fell in a wait for text or a chunk ended during it. If
    // chunk 2 of 5 ended while paused, the index is already 2 and chunk 3 is spoken now.
    if (!currentUtteranceID_) {
        if (streamingFollow_) {
            speakNextStreamingChunkOrWait();
        } else if (!chunks_.empty()) {
            speakCurrentChunk();
        }
    }
    return true;
}

void ReaderService::stop(ReaderPlaybackOutcome outcome) {
    registrar_.assertOnExecutor();
    // Decided first, because the resets below erase two of the three conditions.
    const bool stopsDriver = currentUtteranceID_.has_value() || driver_->isSpeaking() || driverPauseRequested_;
    // The completion and the cancelled cue both read the activity, and the cue also the utterance,
    // so they precede every reset.
    recordCompletion(outcome);
    publishSpeechCue(ReaderSpeechCue::Kind::cancelled());
    currentUtteranceID_.reset();
    startedSpeechUtteranceID_.reset();
    pausedSourceID_.set(std::nullopt);
    playbackSettings_.reset();
    streamingFollow_.reset();
    driverPauseRequested_ = false;
    chunks_.clear();
    currentChunkIndex_ = 0;
    activity_.set(ReaderActivity::idle());
    // Last, after the state was reset: a stopped driver says nothing more about its utterances.
    if (stopsDriver) driver_->stop();
}

void ReaderService::recoverAfterApplicationActivation() {
    registrar_.assertOnExecutor();
    // A reading that waits for text has no utterance and is left alone as well.
    if (!pausedSourceID_() && currentUtteranceID_ && !driver_->isSpeaking()) stop(ReaderPlaybackOutcome::interrupted);
}

std::optional<std::string> ReaderService::progressLabel(const std::string& sourceID) const {
    // Tested first, since a paused reading keeps its speaking or waiting activity underneath.
    if (pausedSourceID_() == sourceID) return "Paused";
    const ReaderActivity& current = activity_();
    if (current.sourceID != sourceID) return std::nullopt;
    if (current.kind == ReaderActivity::Kind::waitingForMoreText) return "Waiting for more text";
    if (current.kind != ReaderActivity::Kind::speaking) return std::nullopt;
    // No count here, because the chunk total of a followed reply covers only the piece being
    // spoken.
    if (streamingFollow_ && streamingFollow_->sourceID == sourceID) return "Reading as response arrives";
    return "Speaking " + std::to_string(current.currentChunk) + " of " + std::to_string(current.totalChunks);
}

// ---- Voice profile preview ----

std::string ReaderService::voiceProfilePreviewSourceID(const UUID& editorID) { return previewSourcePrefix + editorID.uuidString(); }

bool ReaderService::isVoiceProfilePreviewActive(const UUID& editorID) const {
    const ReaderActivity& current = activity_();
    return current.kind == ReaderActivity::Kind::speaking && current.isPreview && current.sourceID == voiceProfilePreviewSourceID(editorID);
}

void ReaderService::startVoiceProfilePreview(const UUID& editorID, const std::string& voiceIdentifier, float rate, float pitch, float volume,
                                             bool voiceInputActive) {
    using Case = ReaderVoiceProfilePreviewError::Case;
    registrar_.assertOnExecutor();
    if (voiceInputActive) throw ReaderVoiceProfilePreviewError(Case::voiceInputActive);
    // This editor's own running sample passes; beginReading then stops it as interrupted and
    // starts the new one.
    if (!activity_().isIdle() && !isVoiceProfilePreviewActive(editorID)) throw ReaderVoiceProfilePreviewError(Case::otherReadingActive);
    if (voiceCatalog().voice(voiceIdentifier) == nullptr) throw ReaderVoiceProfilePreviewError(Case::voiceUnavailable);
    if (!within(rate, minimumRate, maximumRate) || !within(pitch, minimumPitch, maximumPitch) || !within(volume, minimumVolume, maximumVolume)) {
        throw ReaderVoiceProfilePreviewError(Case::invalidPlaybackValues);
    }
    PlaybackSettings settings;
    settings.voiceIdentifier_ = voiceIdentifier;
    settings.rate_ = rate;
    settings.pitch_ = pitch;
    settings.volume_ = volume;
    // The draft's own voice or none: the synthesiser may not read it with another.
    settings.requiresExactVoice_ = true;
    // Marked as a preview, which keeps its cues out of the speech progress.
    beginReading(voiceProfilePreviewSourceID(editorID), previewSample, std::move(settings), true);
}

}  // namespace korvel

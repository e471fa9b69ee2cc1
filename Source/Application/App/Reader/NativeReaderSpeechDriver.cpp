/*
 * Turns speech requests into a queue of utterances whose audio is appended to one output stream,
 * so that the time of an event is a frame number counted from the last reset. speak queues an
 * utterance and asks for its synthesis, receive writes the blocks and files their marks as events,
 * and advance tells those events from the head of the queue as the play position passes them. stop
 * raises generation_, and audio, posted events or loops that belong to an older number give up.
 * Deferred callbacks reach the driver through a weak pointer to self_, which expires with it.
 */
#include "Reader/NativeReaderSpeechDriver.h"

#include <algorithm>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/UTF8.h"

namespace korvel {
namespace {

// One element per code point, because addMarks uses espeak's mark positions as indices into this
// text. Byte offsets would drift: "é1" takes three bytes but two elements.
std::u32string codePoints(std::string_view text) {
    std::u32string result;
    for (std::size_t position = 0; position < text.size();) {
        const auto [scalar, length] = utf8::scalarWithLength(text, position);
        result.push_back(scalar);
        position += length;
    }
    return result;
}

std::string encoded(std::u32string_view scalars) {
    std::string result;
    for (const char32_t scalar : scalars) utf8::appendUTF8(result, scalar);
    return result;
}

}  // namespace

NativeReaderSpeechDriver::NativeReaderSpeechDriver(Executor& main, std::shared_ptr<speech::EspeakSynthesizer> synthesizer,
                                                   std::shared_ptr<ReaderAudioOutput> output)
    : main_(main), synthesizer_(std::move(synthesizer)), output_(std::move(output)),
      self_(std::make_shared<NativeReaderSpeechDriver*>(this)) {
    // The output is shared and may outlive the driver, so its callbacks must not hold a plain
    // pointer.
    std::weak_ptr<NativeReaderSpeechDriver*> weak = self_;
    output_->setEvents(ReaderAudioOutput::Events{
        [weak] {
            if (const auto self = weak.lock()) (*self)->advance();
        },
        [weak](const std::string&) {
            if (const auto self = weak.lock()) (*self)->outputFailed();
        }});
}

NativeReaderSpeechDriver::~NativeReaderSpeechDriver() {
    // Goes first, so that tasks already posted, and events raised by the calls below, no longer
    // find a driver that is being torn down.
    self_.reset();
    synthesizer_->stop();
    output_->setEvents({});
    output_->reset();
}

std::vector<ReaderVoice> NativeReaderSpeechDriver::voices() const {
    std::vector<ReaderVoice> result;
    for (speech::EspeakVoice& voice : synthesizer_->voices()) {
        result.push_back(ReaderVoice{std::move(voice.identifier), std::move(voice.name), std::move(voice.language),
                                     ReaderVoiceQuality::standard});
    }
    return result;
}

void NativeReaderSpeechDriver::speak(const ReaderSpeechRequest& request) {
    // Only an identifier equal to a listed one reaches espeak, which would open any other text as
    // a path under its data folder.
    std::string voice;
    if (request.voiceIdentifier) {
        const std::vector<speech::EspeakVoice> listed = synthesizer_->voices();
        const bool known = std::any_of(listed.begin(), listed.end(),
                                       [&](const speech::EspeakVoice& candidate) { return candidate.identifier == *request.voiceIdentifier; });
        if (known) voice = *request.voiceIdentifier;
    }
    // An unlisted identifier has left the voice empty as well. A request that insists on its voice
    // fails here, inside this call and before anything is queued; any other goes on with an empty
    // identifier.
    if (request.requiresExactVoice && voice.empty()) {
        if (const auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, request.utteranceID, false);
        return;
    }

    Utterance utterance;
    utterance.id = request.utteranceID;
    utterance.text = codePoints(request.text);
    // Queued before synthesis is asked for, since receive looks the utterance up by its id and
    // drops output that matches none.
    utterances_.push_back(std::move(utterance));

    speech::EspeakUtterance spoken;
    spoken.text = request.text;
    spoken.voiceIdentifier = voice;
    spoken.rate = speech::espeakRate(request.rate);
    spoken.pitch = speech::espeakPitch(request.pitch);
    spoken.volume = speech::espeakVolume(request.volume);
    std::weak_ptr<NativeReaderSpeechDriver*> weak = self_;
    Executor* main = &main_;
    // Runs on the synthesis thread, so it only passes the output on to the main executor; the
    // driver is locked and touched there. The generation is captured now, which lets receive drop
    // audio that was requested before a stop.
    synthesizer_->synthesize(std::move(spoken), [weak, main, generation = generation_, id = request.utteranceID](speech::EspeakOutput output) {
        main->post([weak, generation, id, output = std::move(output)]() mutable {
            if (const auto self = weak.lock()) (*self)->receive(generation, id, std::move(output));
        });
    });
}

bool NativeReaderSpeechDriver::pause() {
    if (utterances_.empty()) return false;
    const bool headStarted = utterances_.front().started;
    // An output that is already suspended counts as paused, and pausedEventSent keeps a repeated
    // call from telling the event twice.
    if (output_->isSuspended() || output_->suspend()) {
        pauseRequested_ = true;
        if (headStarted && !utterances_.front().pausedEventSent) {
            utterances_.front().pausedEventSent = true;
            postEvent(utterances_.front().id, ReaderSpeechDriverEvent::paused());
        }
        return true;
    }
    if (!headStarted) {
        // Held until the utterance starts, which applies it or gives up.
        pauseRequested_ = true;
        return true;
    }
    pauseRequested_ = false;
    return false;
}

bool NativeReaderSpeechDriver::resume() {
    if (output_->isSuspended()) {
        if (!output_->resume()) return false;
        if (!utterances_.empty() && utterances_.front().pausedEventSent) {
            utterances_.front().pausedEventSent = false;
            postEvent(utterances_.front().id, ReaderSpeechDriverEvent::resumed());
        }
        // What the held position had reached is told on the next turn, not inside this call.
        std::weak_ptr<NativeReaderSpeechDriver*> weak = self_;
        main_.post([weak] {
            if (const auto self = weak.lock()) (*self)->advance();
        });
    }
    // Reached also when the output was not suspended: this withdraws a pause that was still
    // waiting for its utterance to start.
    pauseRequested_ = false;
    return true;
}

void NativeReaderSpeechDriver::stop() {
    pauseRequested_ = false;
    // Makes everything under way stale: output not yet received, events posted by postEvent, and
    // an advance loop whose delegate called stop.
    ++generation_;
    utterances_.clear();
    synthesizer_->stop();
    output_->reset();
    // The reset took the play position back to 0, so the count it is compared with has to restart
    // too.
    appendedFrames_ = 0;
}

void NativeReaderSpeechDriver::receive(std::uint64_t generation, const UUID& id, speech::EspeakOutput output) {
    if (generation != generation_) return;
    const auto found = std::find_if(utterances_.begin(), utterances_.end(), [&](const Utterance& candidate) { return candidate.id == id; });
    if (found == utterances_.end() || found->synthesized) return;
    Utterance& utterance = *found;
    // Utterances follow each other in one stream: when 22050 frames were written before, this one
    // starts at frame 22050. It is set for a finish or failure without audio too, so that start
    // and end are then the same frame.
    if (!utterance.startFrame) utterance.startFrame = appendedFrames_;
    switch (output.kind) {
        case speech::EspeakOutput::Kind::block:
            addMarks(utterance, output.marks);
            if (!output.samples.empty()) {
                output_->write(output.samples);
                // The stream is mono, so one sample is one frame and this total uses the same
                // count as the output's position.
                appendedFrames_ += output.samples.size();
            }
            break;
        case speech::EspeakOutput::Kind::finished:
        case speech::EspeakOutput::Kind::failed:
            utterance.synthesized = true;
            utterance.failed = output.kind == speech::EspeakOutput::Kind::failed;
            // The finish waits for this frame. With an end of 5000, a mark at 5200 is pulled back
            // to 5000, a position that is reached even when no other audio follows.
            utterance.endFrame = appendedFrames_;
            // Marks espeak placed past the last frame are told before the finish.
            for (PendingEvent& event : utterance.events) event.frame = std::min(event.frame, utterance.endFrame);
            break;
    }
    // Progress events alone are not enough: an utterance that failed or gave no audio moves no
    // position, yet has to be finished.
    advance();
}

void NativeReaderSpeechDriver::addMarks(Utterance& utterance, const std::vector<speech::EspeakMark>& marks) {
    const std::uint64_t start = *utterance.startFrame;
    for (const speech::EspeakMark& mark : marks) {
        // Told in espeak's order, never before an earlier mark.
        std::uint64_t frame = start + mark.sample;
        // With a start of 1000 and an event queued at 1100, a mark at sample 50 moves from 1050 to
        // 1100. The queue stays sorted, so advance need look only at its front.
        if (!utterance.events.empty()) frame = std::max(frame, utterance.events.back().frame);
        if (mark.kind == speech::EspeakMark::Kind::word) {
            const std::size_t size = utterance.text.size();
            // Compares with the room left instead of adding start and length, which could
            // overflow; the test before it keeps the subtraction from wrapping. In a text of 10, a
            // word at 8 of length 3 is dropped, as only 2 remain.
            if (mark.length == 0 || mark.start >= size || mark.length > size - mark.start) continue;
            // espeak tells some words again one character on (after a number, a hyphen or at the
            // end of a clause), and sometimes the space after a symbol: a word starting inside one
            // already told, or only blank, is no word of the text.
            if (mark.start < utterance.toldWordsEnd) continue;
            std::string word = encoded(std::u32string_view(utterance.text).substr(mark.start, std::min(mark.length, maximumWordLength)));
            if (unicode::trimmingWhitespace(word).empty()) continue;
            // Counts the full length even when the told word was cut to the maximum, so that a
            // mark inside the cut-off tail is skipped too.
            utterance.toldWordsEnd = mark.start + mark.length;
            utterance.events.push_back(PendingEvent{frame, ReaderSpeechDriverEvent::word(std::move(word))});
        } else {
            std::u32string phoneme = codePoints(mark.phoneme);
            if (phoneme.empty()) continue;
            phoneme.resize(std::min(phoneme.size(), maximumPhonemeLength));
            utterance.events.push_back(PendingEvent{frame, ReaderSpeechDriverEvent::phoneme(encoded(phoneme))});
        }
    }
}

void NativeReaderSpeechDriver::advance() {
    // Delegates are called from inside the loop. A call that leads back here returns at once and
    // leaves the rest to the outer loop, which keeps the events in order.
    if (advancing_) return;
    advancing_ = true;
    const std::uint64_t generation = generation_;
    while (generation == generation_ && !utterances_.empty()) {
        // Taken anew in each round, since finishHead pops the queue and a delegate may have
        // changed it.
        Utterance& head = utterances_.front();
        // Nothing of it was heard, so it ends without a started event and without waiting for the
        // play position, even while the output is suspended.
        if (head.failed && !head.started) {
            if (!finishHead(false)) break;
            continue;
        }
        if (!head.started) {
            if (!head.startFrame || output_->position() < *head.startFrame) break;
            head.started = true;
            if (pauseRequested_ && !output_->isSuspended() && !output_->suspend()) {
                // The pause asked for before the start cannot be applied.
                const UUID id = head.id;
                // Clears the queue and head with it, hence the id copied before. It also raises
                // the generation, so the loop must end here.
                stop();
                if (const auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, id, false);
                break;
            }
            if (!send(head.id, ReaderSpeechDriverEvent::started())) break;
            continue;
        }
        // Held: nothing more is about to be spoken until the output plays on.
        if (output_->isSuspended()) break;
        const std::uint64_t position = output_->position();
        if (!head.events.empty()) {
            if (head.events.front().frame > position) break;
            // Taken off the queue before it is told, because the delegate may stop the driver and
            // destroy the queue while the event is in use.
            PendingEvent event = std::move(head.events.front());
            head.events.pop_front();
            if (!send(head.id, event.event)) break;
            continue;
        }
        // Having no events left is not the end: until synthesis is over more blocks may follow,
        // and after it the last frames may still be playing.
        if (!head.synthesized || position < head.endFrame) break;
        if (!finishHead(!head.failed)) break;
    }
    advancing_ = false;
}

bool NativeReaderSpeechDriver::finishHead(bool successfully) {
    const UUID id = utterances_.front().id;
    // Removed before the delegate hears of it, so that isSpeaking is already false inside the
    // callback for the last utterance.
    utterances_.pop_front();
    // A pause belongs to the queued speech. When the last utterance failed while the output was
    // held, the suspension is lifted here so that it does not silence the next request.
    if (utterances_.empty()) {
        pauseRequested_ = false;
        if (output_->isSuspended()) output_->resume();
    }
    const std::uint64_t generation = generation_;
    if (const auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, id, successfully);
    return generation == generation_;
}

bool NativeReaderSpeechDriver::send(const UUID& id, const ReaderSpeechDriverEvent& event) {
    const std::uint64_t generation = generation_;
    if (const auto delegate = this->delegate()) delegate->readerSpeechDriver(*this, id, event);
    return generation == generation_;
}

void NativeReaderSpeechDriver::postEvent(const UUID& id, ReaderSpeechDriverEvent event) {
    std::weak_ptr<NativeReaderSpeechDriver*> weak = self_;
    main_.post([weak, generation = generation_, id, event = std::move(event)] {
        const auto self = weak.lock();
        if (!self) return;
        NativeReaderSpeechDriver& driver = **self;
        // Checked when the task runs, not when it was posted: by then the driver may have been
        // stopped or the utterance finished, and its event is dropped.
        if (generation != driver.generation_ || driver.utterances_.empty() || !(driver.utterances_.front().id == id)) return;
        driver.send(id, event);
    });
}

void NativeReaderSpeechDriver::outputFailed() {
    // The ids are copied because stop empties the queue before anyone is told.
    std::vector<UUID> failed;
    for (const Utterance& utterance : utterances_) failed.push_back(utterance.id);
    stop();
    // Read after stop, which raised it itself. If it is 5 now and a delegate's own stop makes it
    // 6, the loop ends and the remaining ids are not told.
    const std::uint64_t generation = generation_;
    for (const UUID& id : failed) {
        if (const auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, id, false);
        if (generation != generation_) break;
    }
}

}  // namespace korvel

#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Reader/ReaderSpeechDriving.h"

namespace korvel::test {

// A speech driver that a test plays by hand. It records every call and request, and reports to
// its delegate only in the order every driver promises: events and ends for the utterance at the
// front of its queue (the one being spoken), `started` before anything else of it, one end per
// utterance and nothing after, nothing at all after `stop`. A script that would break that order
// throws std::logic_error, so the test fails at the faulty step.
class ScriptedReaderSpeechDriver final : public ReaderSpeechDriving {
public:
    // Every member call in order: "voices", "isSpeaking", "speak", "pause", "resume", "stop".
    mutable std::vector<std::string> calls;
    // Every request given to `speak`, in order.
    std::vector<ReaderSpeechRequest> requests;

    std::vector<ReaderVoice> installedVoices;
    // `speak` reports its utterance finished unsuccessfully before it returns, and queues nothing.
    bool failsInsideSpeak = false;
    // The synthesiser refuses to pause an utterance that is already speaking.
    bool refusesPause = false;
    // The synthesiser refuses to continue a paused utterance.
    bool refusesResume = false;

    std::vector<ReaderVoice> voices() const override {
        calls.emplace_back("voices");
        return installedVoices;
    }

    bool isSpeaking() const override {
        calls.emplace_back("isSpeaking");
        return !queue_.empty();
    }

    void speak(const ReaderSpeechRequest& request) override {
        calls.emplace_back("speak");
        requests.push_back(request);
        if (failsInsideSpeak) {
            if (auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, request.utteranceID, false);
            return;
        }
        queue_.push_back(Utterance{request.utteranceID});
    }

    bool pause() override {
        calls.emplace_back("pause");
        if (queue_.empty()) {
            pausePending_ = false;
            return false;
        }
        if (!queue_.front().started) {
            pausePending_ = true;
            return true;
        }
        if (paused_) return true;
        if (refusesPause) {
            pausePending_ = false;
            return false;
        }
        paused_ = true;
        return true;
    }

    bool resume() override {
        calls.emplace_back("resume");
        if (paused_ && refusesResume) return false;
        paused_ = false;
        pausePending_ = false;
        return true;
    }

    void stop() override {
        calls.emplace_back("stop");
        queue_.clear();
        paused_ = false;
        pausePending_ = false;
    }

    // The script. Each step acts on the utterance at the front of the queue.

    // Sends `started`; a pause asked for before the start holds the utterance as it starts (send
    // the `paused` event with `emit` as a synthesiser would).
    void start() {
        Utterance& front = frontUtterance("start");
        if (front.started) throw std::logic_error("the scripted utterance has started already");
        front.started = true;
        if (pausePending_) {
            pausePending_ = false;
            paused_ = true;
        }
        report(front.id, ReaderSpeechDriverEvent::started());
    }

    // Sends `word`, `phoneme`, `paused` or `resumed` of the started front utterance.
    void emit(const ReaderSpeechDriverEvent& event) {
        const Utterance& front = frontUtterance("emit");
        if (event.kind == ReaderSpeechDriverEvent::Kind::started) throw std::logic_error("use start() to start");
        if (!front.started) throw std::logic_error("an event before the scripted utterance started");
        report(front.id, event);
    }

    // Ends the front utterance; the next one in the queue becomes the front.
    void finish(bool successfully = true) {
        const UUID id = frontUtterance("finish").id;
        queue_.pop_front();
        paused_ = false;
        if (queue_.empty()) pausePending_ = false;
        if (auto delegate = this->delegate()) delegate->readerSpeechDriverDidFinish(*this, id, successfully);
    }

    // Starts and finishes every queued utterance, also those queued meanwhile.
    void speakAll() {
        while (!queue_.empty()) {
            if (!queue_.front().started) start();
            finish(true);
        }
    }

    // The utterances given and not finished, in speaking order.
    std::vector<UUID> queuedUtterances() const {
        std::vector<UUID> ids;
        for (const auto& utterance : queue_) ids.push_back(utterance.id);
        return ids;
    }
    bool frontHasStarted() const { return !queue_.empty() && queue_.front().started; }
    bool isPaused() const { return paused_; }
    bool hasPendingPause() const { return pausePending_; }

private:
    struct Utterance {
        UUID id;
        bool started = false;
    };

    Utterance& frontUtterance(const char* step) {
        if (queue_.empty()) throw std::logic_error(std::string("no scripted utterance to ") + step);
        return queue_.front();
    }

    void report(const UUID& id, const ReaderSpeechDriverEvent& event) {
        if (auto delegate = this->delegate()) delegate->readerSpeechDriver(*this, id, event);
    }

    std::deque<Utterance> queue_;
    bool paused_ = false;
    bool pausePending_ = false;
};

// A delegate that writes down every call it hears, as "started 1", "word 1 Hello", "finished 1
// true", … where the number is the utterance's place among `utterances` (1 for the first it met).
// `onCall` runs after each call is recorded, so that a test can act from inside a report.
class RecordingReaderSpeechDriverDelegate final : public ReaderSpeechDriverDelegate {
public:
    std::vector<std::string> log;
    std::vector<UUID> utterances;
    std::vector<const ReaderSpeechDriving*> drivers;
    std::function<void()> onCall;

    void readerSpeechDriver(ReaderSpeechDriving& driver, const UUID& utteranceID,
                            const ReaderSpeechDriverEvent& event) override {
        static constexpr const char* names[] = {"word", "phoneme", "started", "paused", "resumed"};
        std::string entry = std::string(names[static_cast<int>(event.kind)]) + " " + number(utteranceID);
        if (!event.text.empty()) entry += " " + event.text;
        record(driver, std::move(entry));
    }

    void readerSpeechDriverDidFinish(ReaderSpeechDriving& driver, const UUID& utteranceID, bool successfully) override {
        record(driver, "finished " + number(utteranceID) + (successfully ? " true" : " false"));
    }

private:
    std::string number(const UUID& id) {
        for (std::size_t i = 0; i < utterances.size(); ++i) {
            if (utterances[i] == id) return std::to_string(i + 1);
        }
        utterances.push_back(id);
        return std::to_string(utterances.size());
    }

    void record(const ReaderSpeechDriving& driver, std::string entry) {
        drivers.push_back(&driver);
        log.push_back(std::move(entry));
        if (onCall) onCall();
    }
};

}  // namespace korvel::test

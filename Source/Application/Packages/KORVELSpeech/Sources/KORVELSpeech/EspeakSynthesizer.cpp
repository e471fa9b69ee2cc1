/*
 * Runs text through espeak-ng on one thread per synthesiser and passes samples and marks to each
 * utterance's sink. Public calls only queue jobs or read state under `mutex`; the thread takes
 * jobs in order, speaks them or reloads the voice list, and espeak calls back into State during
 * synthesis. Stopping works through a generation number that jobs carry and deliveries compare.
 * Three locks divide the work: `mutex` for the queue and voice data, `deliveryMutex` around sinks,
 * and the process-wide espeakMutex() around the library.
 */
#include "KORVELSpeech/EspeakSynthesizer.h"

#include <espeak-ng/speak_lib.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "KORVELSpeech/EspeakDataWatcher.h"

namespace korvel::speech {
namespace {

// The language tag of espeak's list ("en-us", "en-029", "zh-yue") in canonical BCP 47 case.
std::string canonicalLanguage(const std::string& tag) {
    UErrorCode status = U_ZERO_ERROR;
    std::array<char, ULOC_FULLNAME_CAPACITY> locale{};
    int32_t parsed = 0;
    uloc_forLanguageTag(tag.c_str(), locale.data(), static_cast<int32_t>(locale.size()), &parsed, &status);
    // ICU may accept only the start of a tag; unless all of it was parsed, the original is
    // returned. "en-us" becomes the locale en_US and then "en-US".
    if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) return tag;
    std::array<char, ULOC_FULLNAME_CAPACITY> canonical{};
    status = U_ZERO_ERROR;
    uloc_toLanguageTag(locale.data(), canonical.data(), static_cast<int32_t>(canonical.size()), true, &status);
    if (U_FAILURE(status)) return tag;
    return std::string(canonical.data());
}

// Copies the names out of espeak's own list, which espeak may rebuild later. The caller holds
// espeakMutex(). Voices without an identifier, a name or a language are left out.
std::vector<EspeakVoice> listVoices() {
    std::vector<EspeakVoice> voices;
    const espeak_VOICE** listed = espeak_ListVoices(nullptr);
    for (std::size_t i = 0; listed && listed[i]; ++i) {
        const espeak_VOICE& voice = *listed[i];
        if (!voice.identifier || !voice.name) continue;
        // `languages` is a priority byte, then a NUL-terminated tag, repeated; the first counts.
        std::string language = (voice.languages && voice.languages[0] != 0) ? std::string(voice.languages + 1) : "";
        if (language.empty()) continue;
        voices.push_back(EspeakVoice{voice.identifier, voice.name, canonicalLanguage(language)});
    }
    return voices;
}

// Work for the synthesis thread. A reload uses neither generation, utterance nor sink, and stop()
// leaves it in the queue.
struct Job {
    enum class Kind { utterance, reloadVoices };
    Kind kind = Kind::utterance;
    std::uint64_t generation = 0;
    EspeakUtterance utterance;
    EspeakSynthesizer::Sink sink;
};

}  // namespace

struct EspeakSynthesizer::State {
    Options options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Job> queue;
    bool ready = false;
    // Written by the synthesis thread before it sets `ready` under `mutex`, so whoever has seen
    // `ready` reads the final value.
    bool available = false;
    // True from the moment a job leaves the queue until it is done.
    bool busy = false;
    bool quitting = false;
    std::vector<EspeakVoice> voices;
    std::string defaultVoice;
    std::filesystem::path dataFolder;
    std::map<int, std::function<void()>> voiceListeners;
    // Identifiers are not reused, so a late removal cannot hit another listener.
    int nextListener = 1;

    // Bumped by stop(); an utterance of an older generation is dropped at its next block.
    std::atomic<std::uint64_t> generation{0};
    // Held while a sink runs, so that stop() returns only once no stopped sink is running.
    std::mutex deliveryMutex;

    // The running utterance, seen by the espeak callback (synthesis thread only).
    const Job* running = nullptr;
    // Set by the callback when it ends an utterance early, and read by speak() after espeak_Synth
    // returns.
    bool aborted = false;
    std::unique_ptr<EspeakDataWatcher> watcher;
    std::thread thread;

    // espeak keeps its state in the process, and a second termination after initialising it again
    // never returns; so the first synthesiser initialises it once for the process and none
    // terminates it (the process's end frees it). Every call into espeak holds `espeakMutex()`,
    // so synthesisers made one after another, or side by side, take turns.
    static std::mutex& espeakMutex() {
        static std::mutex mutex;
        return mutex;
    }

    // The voice espeak has loaded, whichever synthesiser chose it; under `espeakMutex()`.
    static std::string& loadedVoice() {
        static std::string voice;
        return voice;
    }

    // The static initialiser runs once, so later synthesisers get the same rate, or the same error
    // value, without a second initialisation. DONT_EXIT makes espeak return an error where it
    // would otherwise end the process, such as for missing data.
    static int processSampleRate() {
        static const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr,
                                                  espeakINITIALIZE_PHONEME_EVENTS | espeakINITIALIZE_PHONEME_IPA | espeakINITIALIZE_DONT_EXIT);
        return rate;
    }

    // The espeak callback is a plain function, so the state it works for is kept here; speak()
    // sets and clears it under espeakMutex().
    static State*& current() {
        static State* state = nullptr;
        return state;
    }

    // The generation is compared under the same lock that stop() takes after raising it. Either
    // this sees the new number and drops the output, or stop() waits until the sink returns. A
    // sink therefore must not call stop(), which would wait for itself.
    bool deliver(const Job& job, EspeakOutput output) {
        const std::lock_guard lock(deliveryMutex);
        if (generation.load() != job.generation) return false;
        job.sink(std::move(output));
        return true;
    }

    // Called by espeak within espeak_Synth for each block of audio; returning 1 ends the synthesis
    // and 0 continues it. Outdated utterances are noticed before their samples are copied.
    static int callback(short* wave, int count, espeak_EVENT* events) {
        State* state = current();
        if (!state || !state->running) return 1;
        const Job& job = *state->running;
        if (state->generation.load() != job.generation) {
            state->aborted = true;
            return 1;
        }
        EspeakOutput output;
        if (wave && count > 0) output.samples.assign(wave, wave + count);
        for (espeak_EVENT* event = events; event && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
            const std::size_t sample = event->sample > 0 ? static_cast<std::size_t>(event->sample) : 0;
            if (event->type == espeakEVENT_WORD) {
                EspeakMark mark{EspeakMark::Kind::word, sample, 0, 0, {}};
                // espeak counts characters from 1.
                mark.start = event->text_position > 0 ? static_cast<std::size_t>(event->text_position - 1) : 0;
                mark.length = event->length > 0 ? static_cast<std::size_t>(event->length) : 0;
                // A word without a position gets an empty range at 0. Otherwise position 5 with
                // length 3 becomes start 4, length 3.
                if (event->text_position <= 0) mark.length = 0;
                output.marks.push_back(std::move(mark));
            } else if (event->type == espeakEVENT_PHONEME) {
                EspeakMark mark{EspeakMark::Kind::phoneme, sample, 0, 0, {}};
                // The name fills up to eight bytes and has no terminating zero when it uses all of
                // them.
                mark.phoneme.assign(event->id.string, strnlen(event->id.string, 8));
                output.marks.push_back(std::move(mark));
            }
        }
        // An empty block is no sign of the end for the sink; speak() reports that after
        // espeak_Synth returns.
        if (output.samples.empty() && output.marks.empty()) return 0;
        // stop() may have come since the check above, so the delivery checks again under its lock.
        if (!state->deliver(job, std::move(output))) {
            state->aborted = true;
            return 1;
        }
        return 0;
    }

    // Reads the voices under the espeak lock, then publishes list and default together under
    // `mutex`, so no reader sees one without the other. The default is "gmw/en" if listed, else
    // the first voice, else empty.
    void reloadVoices() {
        std::vector<EspeakVoice> read;
        if (available) {
            const std::lock_guard espeak(espeakMutex());
            read = listVoices();
        }
        std::string fallback;
        for (const auto& voice : read) {
            if (voice.identifier == "gmw/en") fallback = voice.identifier;
        }
        if (fallback.empty() && !read.empty()) fallback = read.front().identifier;
        // Listeners are copied and called without the lock, so that they can call voices() or drop
        // a subscription.
        std::vector<std::function<void()>> listeners;
        {
            const std::lock_guard lock(mutex);
            voices = std::move(read);
            defaultVoice = std::move(fallback);
            for (const auto& [id, listener] : voiceListeners) listeners.push_back(listener);
        }
        for (const auto& listener : listeners) listener();
    }

    // Speaks one utterance and blocks until espeak is done. The sink gets its blocks, then one
    // finished or failed output; after a stop it gets nothing more.
    void speak(const Job& job) {
        std::string identifier;
        bool listed = false;
        {
            const std::lock_guard lock(mutex);
            identifier = job.utterance.voiceIdentifier.empty() ? defaultVoice : job.utterance.voiceIdentifier;
            listed = std::any_of(voices.begin(), voices.end(), [&](const EspeakVoice& voice) { return voice.identifier == identifier; });
        }
        if (!available || !listed) {
            deliver(job, EspeakOutput{EspeakOutput::Kind::failed, {}, {}});
            return;
        }
        std::unique_lock espeak(espeakMutex());
        // The loaded voice belongs to the process, so another synthesiser may have replaced it
        // since the last utterance here.
        if (identifier != loadedVoice()) {
            if (options.voiceSelected) options.voiceSelected(identifier);
            if (espeak_SetVoiceByName(identifier.c_str()) != EE_OK) {
                // After a failed selection the record is cleared, so the next utterance selects
                // its voice anew instead of relying on an old entry.
                loadedVoice().clear();
                espeak.unlock();
                deliver(job, EspeakOutput{EspeakOutput::Kind::failed, {}, {}});
                return;
            }
            loadedVoice() = identifier;
        }
        // These settings are also shared by the process and are therefore set again for each
        // utterance, limited to the given ranges.
        espeak_SetParameter(espeakRATE, std::clamp(job.utterance.rate, 80, 450), 0);
        espeak_SetParameter(espeakPITCH, std::clamp(job.utterance.pitch, 0, 100), 0);
        espeak_SetParameter(espeakVOLUME, std::clamp(job.utterance.volume, 0, 200), 0);

        current() = this;
        running = &job;
        aborted = false;
        const std::string& text = job.utterance.text;
        // The size includes the terminating zero. In synchronous mode the call returns only after
        // its callbacks have run, so `job` and the text outlive their use.
        const espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        running = nullptr;
        current() = nullptr;
        if (aborted) {
            // Clears what espeak still holds of the stopped text before another utterance can take
            // the lock.
            espeak_Cancel();
            return;
        }
        espeak.unlock();
        deliver(job, EspeakOutput{result == EE_OK ? EspeakOutput::Kind::finished : EspeakOutput::Kind::failed, {}, {}});
    }

    void run() {
        std::unique_lock espeak(espeakMutex());
        // A failed initialisation, or any rate other than the announced one, makes the synthesiser
        // unavailable; jobs are still taken, but fail.
        available = processSampleRate() == sampleRate;
        if (available) {
            espeak_SetSynthCallback(&State::callback);
            const char* path = nullptr;
            espeak_Info(&path);
            if (path) {
                const std::lock_guard lock(mutex);
                dataFolder = path;
            }
        }
        // reloadVoices() takes this lock itself, and it is not recursive.
        espeak.unlock();
        reloadVoices();
        {
            const std::lock_guard lock(mutex);
            // Set after the first voice list is in place, so that voices() is filled once
            // waitUntilReady() returns.
            ready = true;
        }
        changed.notify_all();
        if (available && !dataFolder.empty()) {
            // Runs on the watcher's thread and only queues a job, leaving espeak to the synthesis
            // thread.
            watcher = std::make_unique<EspeakDataWatcher>(dataFolder, [this] {
                {
                    const std::lock_guard lock(mutex);
                    // One waiting reload covers any number of file changes. A reload already
                    // running has left the queue, so a change during it queues another.
                    if (std::any_of(queue.begin(), queue.end(), [](const Job& job) { return job.kind == Job::Kind::reloadVoices; })) return;
                    queue.push_back(Job{Job::Kind::reloadVoices, 0, {}, {}});
                }
                changed.notify_all();
            });
        }

        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return quitting || !queue.empty(); });
                // Quitting wins over jobs still in the queue.
                if (quitting) break;
                job = std::move(queue.front());
                queue.pop_front();
                // Set under the lock that removed the job, so waitUntilIdle() cannot find an empty
                // queue and an idle thread in between.
                busy = true;
            }
            if (job.kind == Job::Kind::reloadVoices) {
                reloadVoices();
            } else if (job.generation == generation.load()) {
                // Reached only if no stop() came between taking the job and this check.
                speak(job);
            }
            {
                const std::lock_guard lock(mutex);
                busy = false;
            }
            changed.notify_all();
        }
        // Joins the watcher's thread while the state its callback uses still exists, and with
        // `mutex` free, which that callback may be waiting for.
        watcher.reset();
    }
};

// The thread gets a raw pointer, which is valid because the destructor joins it. Shared ownership
// serves the subscriptions, which hold weak pointers.
EspeakSynthesizer::EspeakSynthesizer(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// Stopping first lets a running utterance end at its next block; the join would otherwise wait for
// the whole text. Must not run on the synthesis thread, so not from a sink.
EspeakSynthesizer::~EspeakSynthesizer() {
    stop();
    {
        const std::lock_guard lock(state_->mutex);
        state_->quitting = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
}

// Blocks until the start-up has finished, whether or not it succeeded, and tells which.
bool EspeakSynthesizer::waitUntilReady() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->ready; });
    return state_->available;
}

std::vector<EspeakVoice> EspeakSynthesizer::voices() const {
    const std::lock_guard lock(state_->mutex);
    return state_->voices;
}

std::string EspeakSynthesizer::defaultVoiceIdentifier() const {
    const std::lock_guard lock(state_->mutex);
    return state_->defaultVoice;
}

std::filesystem::path EspeakSynthesizer::dataFolder() const {
    const std::lock_guard lock(state_->mutex);
    return state_->dataFolder;
}

namespace {

// Removes its listener on destruction, so the subscription lasts as long as the caller keeps the
// object.
class ListenerRegistration final : public EspeakSynthesizer::Subscription {
public:
    ListenerRegistration(std::function<void()> remove) : remove_(std::move(remove)) {}
    ~ListenerRegistration() override { remove_(); }

private:
    std::function<void()> remove_;
};

}  // namespace

std::unique_ptr<EspeakSynthesizer::Subscription> EspeakSynthesizer::subscribeToVoiceChanges(std::function<void()> changed) {
    int id = 0;
    {
        const std::lock_guard lock(state_->mutex);
        id = state_->nextListener++;
        state_->voiceListeners.emplace(id, std::move(changed));
    }
    // A subscription may outlive the synthesiser; the weak pointer then yields nothing and the
    // removal is skipped.
    std::weak_ptr<State> weak = state_;
    return std::make_unique<ListenerRegistration>([weak, id] {
        if (const auto state = weak.lock()) {
            const std::lock_guard lock(state->mutex);
            state->voiceListeners.erase(id);
        }
    });
}

void EspeakSynthesizer::synthesize(EspeakUtterance utterance, Sink sink) {
    {
        const std::lock_guard lock(state_->mutex);
        // The generation is read under the lock in which stop() raises it: a job queued before a
        // stop is removed or outdated, one queued after it carries the new number.
        state_->queue.push_back(Job{Job::Kind::utterance, state_->generation.load(), std::move(utterance), std::move(sink)});
    }
    state_->changed.notify_all();
}

// Drops waiting utterances and outdates the running one. `mutex` is released before waiting for
// the sink, because that sink may need it, for instance to call synthesize().
void EspeakSynthesizer::stop() {
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->generation;
        std::erase_if(state_->queue, [](const Job& job) { return job.kind == Job::Kind::utterance; });
    }
    // A sink that is running finishes before this returns; later ones see the new generation.
    const std::lock_guard delivery(state_->deliveryMutex);
}

// Waits for reloads as well as utterances. A sink must not call this, since its own job keeps
// `busy` set.
void EspeakSynthesizer::waitUntilIdle() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->busy && state_->queue.empty(); });
}

// Maps a rate of 0.1 to 1.0 onto 80 to 450 words per minute in two straight pieces that meet at
// 0.5 = 175. For example 0.75 gives 175 + 0.25 / 0.5 * 275 = 312.5, rounded to 313. NaN is caught
// first because clamp would let it through.
int espeakRate(float rate) {
    if (!std::isfinite(rate)) return 175;
    const float clamped = std::clamp(rate, 0.1F, 1.0F);
    const double wpm = clamped <= 0.5F ? 80.0 + (clamped - 0.1) / 0.4 * 95.0 : 175.0 + (clamped - 0.5) / 0.5 * 275.0;
    return static_cast<int>(std::lround(wpm));
}

// Each doubling adds 50: 1 gives 50, 2 gives 100, 0.5 gives 0, and 4 is cut from 150 to 100. Zero
// and negative values have no usable logarithm and give the middle.
int espeakPitch(float multiplier) {
    if (!std::isfinite(multiplier) || multiplier <= 0) return 50;
    return std::clamp(static_cast<int>(std::lround(50.0 + 50.0 * std::log2(multiplier))), 0, 100);
}

// 0.5 gives 50 and 1.7 is cut to 100, so this stays in the lower half of the 0 to 200 that speak()
// accepts.
int espeakVolume(float volume) {
    if (!std::isfinite(volume)) return 100;
    return std::clamp(static_cast<int>(std::lround(100.0 * volume)), 0, 100);
}

}  // namespace korvel::speech

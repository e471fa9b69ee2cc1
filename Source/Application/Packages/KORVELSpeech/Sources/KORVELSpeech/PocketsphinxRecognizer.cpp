/*
 * Runs a pocketsphinx decoder on one thread per run and turns queued audio into partial, final and
 * closing events. load() builds the decoder, start() launches decode() on a new thread, feed()
 * queues blocks for it, and endInput() or cancel() brings the run to its close. The mutex guards
 * the queue and the run flags, while the sink is called without it on the decoding thread. A new
 * run starts by cancelling the previous one, since runs share one decoder.
 */
#include "KORVELSpeech/PocketsphinxRecognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KORVELPlatform/Error.h"

namespace korvel::speech {
namespace {

// The decoder is fed in slices of 0.1 s, so an utterance ends within a slice of the decoder
// noticing silence and a cancel waits for at most one slice.
constexpr std::size_t sliceSamples = PocketsphinxRecognizer::sampleRate / 10;
// Partial results are looked at after every 0.2 s of audio.
constexpr std::size_t partialIntervalSamples = PocketsphinxRecognizer::sampleRate / 5;

// pocketsphinx returns null when it has no hypothesis; that becomes an empty string, which callers
// treat as nothing recognised.
std::string hypothesis(ps_decoder_t* decoder) {
    int32 score = 0;
    const char* text = ps_get_hyp(decoder, &score);
    return text ? std::string(text) : std::string();
}

}  // namespace

struct PocketsphinxRecognizer::State {
    PocketsphinxModel model;
    Options options;
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable endedSignal;
    std::deque<std::vector<std::int16_t>> queue;
    bool accepting = false;
    bool inputEnded = false;
    bool running = false;
    // Atomic because the slice loop reads it without the mutex. cancel() still sets it under the
    // mutex, so the change cannot slip between the waiting thread's check and its sleep.
    std::atomic<bool> cancelled = false;
    RunNumber run = 0;
    std::thread thread;
    // Has no lock of its own: start() replaces it after the previous thread has ended and before
    // the next one is created.
    Sink sink;

    // Either pointer can be null here, when load() throws before the decoder exists.
    ~State() {
        if (decoder) ps_free(decoder);
        if (config) cmd_ln_free_r(config);
    }

    // A thread cannot join itself, which would happen when the sink calls back into the
    // recogniser.
    void joinUnlessSelf() {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    // Callers must not hold the mutex, since a sink that calls feed() or cancel() would lock it
    // again.
    void emit(PocketsphinxEvent::Kind kind, std::string text) { sink(PocketsphinxEvent{kind, std::move(text)}); }

    // The order matters: feeding is closed first, so a sink that sees the closing event already
    // gets `terminated` from feed(). `running` drops only after the event was delivered, so
    // waitUntilEnded() cannot return before it.
    void finishRun(PocketsphinxEvent::Kind kind, std::string text) {
        {
            std::lock_guard lock(mutex);
            accepting = false;
            queue.clear();
        }
        emit(kind, std::move(text));
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        endedSignal.notify_all();
    }

    void decode() {
        if (ps_start_utt(decoder) < 0) {
            finishRun(PocketsphinxEvent::Kind::failed, "The speech recogniser could not start an utterance.");
            return;
        }
        bool inSpeech = false;
        bool hadFinal = false;
        std::string lastPartial;
        std::size_t sincePartialCheck = 0;

        // Text after the first final gets a leading space, so finals can be appended as they come:
        // "hello", then " world".
        const auto spaced = [&hadFinal](std::string text) { return (hadFinal && !text.empty()) ? " " + text : text; };
        // The utterance is over: its non-empty text is a final; a partial it showed is withdrawn
        // when it came to nothing.
        const auto closeUtterance = [&]() {
            ps_end_utt(decoder);
            std::string text = hypothesis(decoder);
            if (!text.empty()) {
                emit(PocketsphinxEvent::Kind::final, spaced(std::move(text)));
                hadFinal = true;
            } else if (!lastPartial.empty()) {
                emit(PocketsphinxEvent::Kind::partial, "");
            }
            lastPartial.clear();
            sincePartialCheck = 0;
        };

        for (;;) {
            std::vector<std::int16_t> block;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return cancelled || inputEnded || !queue.empty(); });
                if (cancelled) break;
                // Not cancelled and nothing queued means the input has ended. Blocks queued before
                // endInput() are therefore all decoded first. The lock is released because
                // finishRun() takes the same mutex.
                if (queue.empty()) {
                    lock.unlock();
                    closeUtterance();
                    finishRun(PocketsphinxEvent::Kind::end, "");
                    return;
                }
                block = std::move(queue.front());
                queue.pop_front();
            }
            // The last slice of a block may be short: at 16000 Hz, 2500 samples are decoded as
            // 1600 and then 900.
            for (std::size_t offset = 0; offset < block.size() && !cancelled; offset += sliceSamples) {
                const std::size_t count = std::min(sliceSamples, block.size() - offset);
                if (ps_process_raw(decoder, block.data() + offset, count, 0, 0) < 0) {
                    ps_end_utt(decoder);
                    finishRun(PocketsphinxEvent::Kind::failed, "The speech recogniser could not decode the audio.");
                    return;
                }
                sincePartialCheck += count;
                const bool speech = ps_get_in_speech(decoder) != 0;
                // Speech turning into silence closes the utterance, and a new one must be started
                // before more audio is decoded.
                if (inSpeech && !speech) {
                    closeUtterance();
                    if (ps_start_utt(decoder) < 0) {
                        finishRun(PocketsphinxEvent::Kind::failed, "The speech recogniser could not start an utterance.");
                        return;
                    }
                } else if (sincePartialCheck >= partialIntervalSamples) {
                    sincePartialCheck = 0;
                    std::string text = hypothesis(decoder);
                    // `lastPartial` keeps the text without the leading space, so it compares
                    // directly with the decoder's hypothesis and an unchanged one is not sent
                    // again.
                    if (text != lastPartial) {
                        lastPartial = text;
                        emit(PocketsphinxEvent::Kind::partial, spaced(std::move(text)));
                    }
                }
                inSpeech = speech;
            }
        }
        // Cancelled: the utterance is dropped unread so the decoder is ready for the next run.
        ps_end_utt(decoder);
        finishRun(PocketsphinxEvent::Kind::end, "");
    }
};

std::unique_ptr<PocketsphinxRecognizer> PocketsphinxRecognizer::load(const PocketsphinxModelCatalog& catalog,
                                                                     std::string_view locale, Options options) {
    // model() accepts other letter case but not "_" for "-", so "en_us" does not find "en-US"
    // here.
    std::optional<PocketsphinxModel> model = catalog.model(locale);
    if (!model) throw MessageError("No speech recognition model for this language is installed.");
    auto state = std::make_unique<State>();
    state->model = std::move(*model);
    state->options = std::move(options);
    // A capacity of 0 would make feed() drop every block.
    state->options.inputCapacity = std::max<std::size_t>(state->options.inputCapacity, 1);

    // These strings are named locals so that the pointers passed to cmd_ln_init stay valid during
    // the call.
    const std::string acoustic = state->model.acousticModel.string();
    const std::string dictionary = state->model.dictionary.string();
    const bool useGrammar = state->options.grammar.has_value();
    // pocketsphinx's grammar parser leaks its scanner when the file cannot be opened; refuse a
    // missing grammar before it gets that far.
    std::error_code error;
    if (useGrammar && !std::filesystem::is_regular_file(*state->options.grammar, error)) {
        throw MessageError("The speech recognition grammar could not be read.");
    }
    // A grammar takes the place of the language model; one search is configured, not both.
    const std::string searchOption = useGrammar ? "-jsgf" : "-lm";
    const std::string searchFile = useGrammar ? state->options.grammar->string() : state->model.languageModel.string();
    // The decoder's log goes nowhere; setting -logfn only takes effect inside ps_init, after the
    // argument parser has already written its table.
    err_set_logfp(nullptr);
    state->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), searchOption.c_str(),
                                searchFile.c_str(), "-dict", dictionary.c_str(), "-samprate", "16000", "-logfn",
                                "/dev/null", nullptr);
    if (state->config) state->decoder = ps_init(state->config);
    if (!state->decoder) throw MessageError("The speech recognition model could not be loaded.");
    return std::unique_ptr<PocketsphinxRecognizer>(new PocketsphinxRecognizer(std::move(state)));
}

PocketsphinxRecognizer::PocketsphinxRecognizer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PocketsphinxRecognizer::~PocketsphinxRecognizer() { cancel(); }

const PocketsphinxModel& PocketsphinxRecognizer::model() const { return state_->model; }

PocketsphinxRecognizer::RunNumber PocketsphinxRecognizer::start(Sink sink) {
    // Returns once the previous thread is joined, so the flags, the sink and the thread can be
    // replaced below.
    cancel();
    State& state = *state_;
    RunNumber run = 0;
    {
        std::lock_guard lock(state.mutex);
        run = ++state.run;
        state.queue.clear();
        state.accepting = true;
        state.inputEnded = false;
        // Set before the thread exists, so waitUntilEnded() called right after start() does wait.
        state.running = true;
        state.cancelled = false;
    }
    state.sink = std::move(sink);
    state.thread = std::thread([&state] { state.decode(); });
    return run;
}

PocketsphinxRecognizer::RunNumber PocketsphinxRecognizer::currentRun() const {
    std::lock_guard lock(state_->mutex);
    return state_->run;
}

PocketsphinxFeedResult PocketsphinxRecognizer::feed(std::span<const std::int16_t> samples) { return feed(currentRun(), samples); }

PocketsphinxFeedResult PocketsphinxRecognizer::feed(RunNumber run, std::span<const std::int16_t> samples) {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        // A caller still holding an earlier run's number is refused, so its late audio cannot
        // reach the current run.
        if (!state.accepting || state.run != run) return PocketsphinxFeedResult::terminated;
        // The capacity counts blocks, not samples. A dropped block leaves the run open, and a
        // later feed() can succeed.
        if (state.queue.size() >= state.options.inputCapacity) return PocketsphinxFeedResult::dropped;
        state.queue.emplace_back(samples.begin(), samples.end());
    }
    state.wake.notify_one();
    return PocketsphinxFeedResult::enqueued;
}

void PocketsphinxRecognizer::endInput() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        state.accepting = false;
        state.inputEnded = true;
    }
    state.wake.notify_one();
}

void PocketsphinxRecognizer::waitUntilEnded() {
    State& state = *state_;
    // Called from the sink, waiting would block the very thread that has to finish the run.
    if (state.thread.joinable() && state.thread.get_id() == std::this_thread::get_id()) return;
    {
        // Waits for as long as the run lasts, so endInput() or cancel() has to come first unless
        // decoding fails.
        std::unique_lock lock(state.mutex);
        state.endedSignal.wait(lock, [&] { return !state.running; });
    }
    state.joinUnlessSelf();
}

void PocketsphinxRecognizer::cancel() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        state.accepting = false;
        state.cancelled = true;
    }
    state.wake.notify_one();
    // Returns at once when no run is active, which lets start() and the destructor call cancel()
    // unconditionally.
    waitUntilEnded();
}

}  // namespace korvel::speech

#include "Companion/NativeCompanionVoiceInputDriver.h"

#include <mutex>
#include <span>
#include <utility>

#include "Companion/CompanionVoiceAudioActivityMeter.h"
#include "Companion/CompanionVoiceAudioConverter.h"
#include "Companion/CompanionVoiceInputError.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel {
namespace {

using Kind = CompanionVoiceInputError::Kind;
using Recognizer = speech::PocketsphinxRecognizer;
using RecognizerEvent = speech::PocketsphinxEvent;
using ResultStream = AsyncStream<RecognizerEvent>;
using Events = CompanionVoiceInputDriving::Events;

constexpr PcmFormat recognizerFormat{double(Recognizer::sampleRate), 1, PcmSampleFormat::int16, true};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& failure) {
        return failure.description();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Hands one converted buffer to the recogniser. A full queue means the decoder fell behind.
void feed(Recognizer& recognizer, const PcmBuffer& buffer) {
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.planes()[0].data);
    switch (recognizer.feed(std::span(samples, buffer.frameLength()))) {
        case speech::PocketsphinxFeedResult::enqueued: return;
        case speech::PocketsphinxFeedResult::dropped: throw CompanionVoiceInputError(Kind::audioOverflow);
        case speech::PocketsphinxFeedResult::terminated: throw CancellationError();
    }
}

Task<void> loadRecognizer(speech::PocketsphinxModelCatalog catalog, std::string locale, std::optional<std::filesystem::path> grammar, std::size_t inputCapacity,
                          std::shared_ptr<std::shared_ptr<Recognizer>> loaded) {
    Recognizer::Options options;
    options.grammar = std::move(grammar);
    options.inputCapacity = inputCapacity;
    *loaded = std::shared_ptr<Recognizer>(Recognizer::load(catalog, locale, options));
    co_return;
}

}  // namespace

struct NativeCompanionVoiceInputDriver::Run {
    Events events;
    std::unique_ptr<CaptureEngine> engine;  // set once the recogniser runs
    bool tapInstalled = false;
    bool recognizing = false;
    std::optional<CompanionVoiceAudioCallbacks::RawStream::Continuation> rawContinuation;
    std::optional<WorkspaceTask> conversionTask;
    std::optional<WorkspaceTask> conversionMonitor;
    std::optional<WorkspaceTask> resultsTask;
    std::shared_ptr<CompanionVoiceCaptureGate> gate;
};

namespace {

// The conversion pipeline, on the conversion lane: converts, feeds and meters every chunk, and
// once the raw stream ends drains the converter.
Task<void> convertAudio(CompanionVoiceAudioCallbacks::RawStream raw, std::shared_ptr<CompanionVoiceAudioConverter> converter,
                        std::shared_ptr<Recognizer> recognizer, Executor& mainExecutor, std::function<bool()> isCurrent, Events events) {
    CompanionVoiceAudioActivityMeter meter;
    while (true) {
        std::optional<CompanionVoiceAudioChunkPointer> chunk = co_await raw.next();
        if (!chunk) break;
        if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
        std::shared_ptr<const PcmBuffer> converted = converter->convert((*chunk)->buffer);
        if (!converted) continue;
        feed(*recognizer, *converted);
        if (std::optional<CompanionVoiceAudioActivityMeter::Activity> activity = meter.consume(*converted)) {
            mainExecutor.post([isCurrent, events, activity = *activity] {
                if (isCurrent()) events(CompanionVoiceInputEvent::audioActivity(activity.rms, activity.duration));
            });
        }
    }
    // A cancelled run's leftovers must not reach the recogniser, which may serve a newer run by now.
    if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
    for (const std::shared_ptr<const PcmBuffer>& buffer : converter->flush()) feed(*recognizer, *buffer);
}

Task<void> monitorConversion(WorkspaceTask conversion, std::function<bool()> isCurrent, Events events) {
    std::exception_ptr failure;
    try {
        co_await conversion;
    } catch (const CancellationError&) {
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && isCurrent()) events(CompanionVoiceInputEvent::failed("Voice input stopped: " + describe(failure)));
}

// Turns the recogniser's results into whole-transcript events, on the main executor.
Task<void> readResults(ResultStream results, std::function<bool()> isCurrent, Events events) {
    std::string finalized;
    while (true) {
        std::optional<RecognizerEvent> event = co_await results.next();
        if (!event || !isCurrent()) co_return;
        switch (event->kind) {
            case RecognizerEvent::Kind::partial: events(CompanionVoiceInputEvent::transcript(finalized + event->text)); break;
            case RecognizerEvent::Kind::final:
                finalized += event->text;
                events(CompanionVoiceInputEvent::transcript(finalized));
                break;
            case RecognizerEvent::Kind::end: co_return;
            case RecognizerEvent::Kind::failed: events(CompanionVoiceInputEvent::failed("Speech recognition stopped: " + event->text)); co_return;
        }
    }
}

}  // namespace

std::shared_ptr<NativeCompanionVoiceInputDriver> NativeCompanionVoiceInputDriver::make(Executor& mainExecutor, Executor& conversionLane,
                                                                                       Options options) {
    return std::make_shared<NativeCompanionVoiceInputDriver>(mainExecutor, conversionLane, std::move(options));
}

namespace {

std::mutex defaultFactoryLock;
std::function<std::unique_ptr<CaptureEngine>()> defaultFactory;
std::size_t defaultInputCapacity = NativeCompanionVoiceInputDriver::streamCapacity;

}  // namespace

void NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory(std::function<std::unique_ptr<CaptureEngine>()> factory,
                                                                     std::size_t inputCapacity) {
    std::lock_guard guard(defaultFactoryLock);
    defaultFactory = std::move(factory);
    defaultInputCapacity = inputCapacity;
}

std::shared_ptr<NativeCompanionVoiceInputDriver> NativeCompanionVoiceInputDriver::makeDefault(Executor& mainExecutor) {
    // Never destroyed: a conversion job may still be running when the process exits.
    static ThreadPool* const lane = new ThreadPool(1);
    Options options{speech::PocketsphinxModelCatalog(), std::nullopt, [] {
                        std::function<std::unique_ptr<CaptureEngine>()> factory;
                        {
                            std::lock_guard guard(defaultFactoryLock);
                            factory = defaultFactory;
                        }
                        return factory ? factory() : nullptr;
                    }};
    {
        std::lock_guard guard(defaultFactoryLock);
        options.inputCapacity = defaultInputCapacity;
    }
    return make(mainExecutor, *lane, std::move(options));
}

NativeCompanionVoiceInputDriver::NativeCompanionVoiceInputDriver(Executor& mainExecutor, Executor& conversionLane, Options options)
    : mainExecutor_(mainExecutor), conversionLane_(conversionLane), options_(std::move(options)) {}

NativeCompanionVoiceInputDriver::~NativeCompanionVoiceInputDriver() { cancel(); }

Task<std::vector<std::string>> NativeCompanionVoiceInputDriver::supportedLocaleIdentifiers() { co_return options_.catalog.locales(); }

void NativeCompanionVoiceInputDriver::check(const UUID& run) const {
    if (runID_ != run) throw CancellationError();
}

Task<void> NativeCompanionVoiceInputDriver::start(std::string localeIdentifier, Events events) {
    cancel();
    const UUID run = UUID::random();
    runID_ = run;
    run_ = std::make_shared<Run>();
    run_->events = events;
    const std::weak_ptr<NativeCompanionVoiceInputDriver> weak = weak_from_this();
    const std::function<bool()> isCurrent = [weak, run] {
        const std::shared_ptr<NativeCompanionVoiceInputDriver> driver = weak.lock();
        return driver && driver->runID_ == run;
    };
    try {
        events(CompanionVoiceInputEvent::preparing("Checking microphone permission…"));
        // The desktop grants the microphone to every program: nothing to ask.
        if (options_.catalog.locales().empty()) throw CompanionVoiceInputError(Kind::unavailable);
        const std::optional<speech::PocketsphinxModel> model = options_.catalog.equivalentModel(localeIdentifier);
        if (!model) throw CompanionVoiceInputError(Kind::unsupportedLocale);
        // The models come installed: no language assets to download.
        events(CompanionVoiceInputEvent::preparing("Preparing the microphone…"));

        std::unique_ptr<CaptureEngine> engine = options_.makeCaptureEngine ? options_.makeCaptureEngine() : nullptr;
        const std::optional<PcmFormat> microphoneFormat = engine ? engine->inputFormat() : std::nullopt;
        if (!microphoneFormat || microphoneFormat->sampleRate < 8'000 || microphoneFormat->sampleRate > 192'000 ||
            microphoneFormat->channelCount < 1 || microphoneFormat->channelCount > 8) {
            throw CompanionVoiceInputError(Kind::audioUnavailable);
        }
        if (!recognizer_ || recognizer_->model() != *model) {
            auto loaded = std::make_shared<std::shared_ptr<Recognizer>>();
            WorkspaceTask loading = WorkspaceTask::start(conversionLane_, loadRecognizer(options_.catalog, model->locale, options_.grammar, options_.inputCapacity, loaded));
            co_await loading;
            recognizer_ = *loaded;  // kept even when the run went stale meanwhile
            check(run);
        }

        auto [raw, rawContinuation] = CompanionVoiceAudioCallbacks::RawStream::make(StreamBuffering::keepingOldest(options_.inputCapacity));
        run_->rawContinuation = rawContinuation;
        auto converter = std::make_shared<CompanionVoiceAudioConverter>(*microphoneFormat, recognizerFormat);
        auto [results, resultsContinuation] = ResultStream::make();
        run_->conversionTask =
            WorkspaceTask::start(conversionLane_, convertAudio(std::move(raw), converter, recognizer_, mainExecutor_, isCurrent, events));
        run_->conversionMonitor = WorkspaceTask::start(mainExecutor_, monitorConversion(*run_->conversionTask, isCurrent, events));
        run_->resultsTask = WorkspaceTask::start(mainExecutor_, readResults(std::move(results), isCurrent, events));
        recognizer_->start([results = resultsContinuation](const RecognizerEvent& event) {
            results.yield(event);
            if (event.kind == RecognizerEvent::Kind::end || event.kind == RecognizerEvent::Kind::failed) results.finish();
        });
        run_->recognizing = true;

        run_->engine = std::move(engine);
        run_->engine->installTap(tapBufferFrames, CompanionVoiceAudioCallbacks::makeTap(rawContinuation));
        run_->tapInstalled = true;
        run_->gate = std::make_shared<CompanionVoiceCaptureGate>();
        const CaptureEngine* registered = run_->engine.get();
        run_->engine->setConfigurationChangeHandler(CompanionVoiceAudioCallbacks::makeConfigurationObserver(
            run_->gate, mainExecutor_, [weak, run, registered, events] {
                const std::shared_ptr<NativeCompanionVoiceInputDriver> driver = weak.lock();
                if (!driver || driver->runID_ != run || !driver->run_ || !driver->run_->gate->isActive() ||
                    driver->run_->engine.get() != registered) {
                    return;
                }
                events(CompanionVoiceInputEvent::failed(
                    "The microphone configuration changed. Recording stopped; check your input device and try again."));
            }));
        run_->engine->prepare();
        run_->engine->start();
        check(run);
        run_->gate->setActive(true);
    } catch (...) {
        if (runID_ == run) cancel();
        throw;
    }
}

Task<void> NativeCompanionVoiceInputDriver::finish() {
    if (!runID_) throw CancellationError();
    const UUID run = *runID_;
    if (!run_ || !run_->recognizing) throw CancellationError();
    stopMicrophone();
    run_->rawContinuation->finish();
    if (run_->conversionTask) {
        const WorkspaceTask conversion = *run_->conversionTask;
        co_await conversion;
    }
    check(run);
    recognizer_->endInput();
    if (run_->resultsTask) {
        const WorkspaceTask results = *run_->resultsTask;
        co_await results;
    }
    check(run);
    releaseCompletedRun();
}

void NativeCompanionVoiceInputDriver::stopMicrophone() {
    if (!run_) return;
    if (run_->gate) run_->gate->setActive(false);
    if (!run_->engine) return;
    run_->engine->setConfigurationChangeHandler(nullptr);
    if (run_->tapInstalled) run_->engine->removeTap();
    run_->tapInstalled = false;
    run_->engine->stop();
}

void NativeCompanionVoiceInputDriver::releaseCompletedRun() {
    stopMicrophone();
    runID_.reset();
    run_.reset();
}

void NativeCompanionVoiceInputDriver::cancel() {
    runID_.reset();
    if (!run_) return;
    stopMicrophone();
    const std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (run->rawContinuation) run->rawContinuation->finish();
    for (const std::optional<WorkspaceTask>* task : {&run->conversionTask, &run->conversionMonitor, &run->resultsTask}) {
        if (*task) (*task)->cancel();
    }
    if (run->recognizing && recognizer_) recognizer_->cancel();
}

}  // namespace korvel

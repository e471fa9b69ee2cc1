/*
 * Runs one voice input session at a time, from microphone permission to a finished transcript.
 * start() prepares the recogniser and connects the parts: the microphone tap fills a bounded
 * stream, convertAudio() feeds it to the recogniser on the conversion lane, and readResults()
 * turns the answers into events on the main executor. finish() drains these stages in that order,
 * while cancel() drops what is left. `runID_` names the current session; work that resumes after a
 * wait compares its own ID with it, so a replaced session goes quiet. `runID_` has no lock and
 * belongs to the main thread.
 */
#include "Companion/NativeCompanionVoiceInputDriver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <utility>

#include "Companion/CompanionVoiceAudioActivityMeter.h"
#include "Companion/CompanionVoiceAudioConverter.h"
#include "Companion/CompanionVoiceInputError.h"
#include "Companion/PocketsphinxSpeechRecognizer.h"
#include "KORVELPlatform/Async/AsyncStream.h"
#include "KORVELPlatform/Async/ContinuousClock.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel {
namespace {

using Kind = CompanionVoiceInputError::Kind;
using RecognizerEvent = SpeechRecognitionEvent;
using ResultStream = AsyncStream<RecognizerEvent>;
using Events = CompanionVoiceInputDriving::Events;

constexpr PcmFormat recognizerFormat{SpeechRecognizing::sampleRate, 1, PcmSampleFormat::int16, true};
constexpr auto progressInterval = std::chrono::milliseconds(250);

// Rethrowing is the way to get at the type behind an exception_ptr. `error` must not be null.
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

// Hands one converted buffer to the run. A full queue means the recogniser fell behind.
void feed(SpeechRecognitionRun& recognition, const PcmBuffer& buffer) {
    // The recogniser's format has one channel of 16-bit samples, so the first plane holds them all
    // and the frame count is also the sample count.
    const auto* samples = reinterpret_cast<const std::int16_t*>(buffer.planes()[0].data);
    switch (recognition.feed(std::span(samples, buffer.frameLength()))) {
        case SpeechFeedResult::enqueued: return;
        case SpeechFeedResult::dropped: throw CompanionVoiceInputError(Kind::audioOverflow);
        // A run that takes no more input ends the conversion as a cancellation, which
        // monitorConversion() does not report.
        case SpeechFeedResult::terminated: throw CancellationError();
    }
}

Task<void> prepareRecognizer(std::shared_ptr<SpeechRecognizing> recognizer, std::string locale) {
    // prepare() is an ordinary blocking call; wrapping it in a task lets start() run it on the
    // conversion lane while the main thread stays free.
    recognizer->prepare(locale);
    co_return;
}

// "Preparing speech language assets: N%", N the fraction × 100 clamped to 0–100 and truncated.
std::string progressText(double fraction) {
    // clamp() lets NaN through and converting NaN to int is undefined, so anything not finite
    // becomes 0, infinity included. A fraction of 1.2 gives 100.
    const int percent = std::isfinite(fraction) ? static_cast<int>(std::clamp(fraction * 100.0, 0.0, 100.0)) : 0;
    return "Preparing speech language assets: " + std::to_string(percent) + "%";
}

// Reports the download's progress at once and then every 0.25 s until cancelled.
Task<void> reportAssetProgress(std::shared_ptr<SpeechAssetInstallationRequest> request, ContinuousClock clock, Events events) {
    // The loop does not end at 100% and does not ask whether its run is current; cancelling the
    // task is what silences it, in start() after the download or in cancel().
    while (true) {
        if ((co_await currentStopToken()).stop_requested()) co_return;
        events(CompanionVoiceInputEvent::preparing(progressText(request->fractionCompleted())));
        try {
            Task<void> pause = sleepUntil(clock, clock.now() + progressInterval);
            co_await std::move(pause);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

}  // namespace

// Everything one session owns. The fields fill up as start() advances, so cancel() and
// stopMicrophone() must cope with any of them still being empty.
struct NativeCompanionVoiceInputDriver::Run {
    Events events;
    std::unique_ptr<CaptureEngine> engine;  // set once the recogniser runs
    // Set only after installTap() returns, so that removeTap() is called just for a tap that was
    // put in place.
    bool tapInstalled = false;
    std::shared_ptr<SpeechRecognitionRun> recognition;
    // The writing end of the microphone stream. finish() and cancel() close it, which lets
    // convertAudio() leave its loop.
    std::optional<CompanionVoiceAudioCallbacks::RawStream::Continuation> rawContinuation;
    std::optional<WorkspaceTask> conversionTask;
    std::optional<WorkspaceTask> conversionMonitor;
    std::optional<WorkspaceTask> resultsTask;
    std::optional<WorkspaceTask> progressTask;
    // Kept only while a download runs, so that cancel() can reach it.
    std::shared_ptr<SpeechAssetInstallationRequest> assetProgress;
    std::shared_ptr<CompanionVoiceCaptureGate> gate;
};

namespace {

// The conversion pipeline, on the conversion lane: converts, feeds and meters every chunk, and
// once the raw stream ends drains the converter. Each level goes to the main executor and is
// waited for, so a main thread that falls behind backs the microphone up until it overflows.
Task<void> convertAudio(CompanionVoiceAudioCallbacks::RawStream raw, std::shared_ptr<CompanionVoiceAudioConverter> converter,
                        std::shared_ptr<SpeechRecognitionRun> recognition, Executor& mainExecutor, std::function<bool()> isCurrent,
                        Events events) {
    CompanionVoiceAudioActivityMeter meter;
    while (true) {
        std::optional<CompanionVoiceAudioChunkPointer> chunk = co_await raw.next();
        if (!chunk) break;
        if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
        std::shared_ptr<const PcmBuffer> converted = converter->convert((*chunk)->buffer);
        // The converter may have no output for a chunk; there is then nothing to feed or meter.
        if (!converted) continue;
        feed(*recognition, *converted);
        if (std::optional<CompanionVoiceAudioActivityMeter::Activity> activity = meter.consume(*converted)) {
            OneShot<bool> delivered;
            mainExecutor.post([isCurrent, events, delivered, activity = *activity] {
                // isCurrent() reads `runID_`, so it is called inside the posted job and not on the
                // conversion lane.
                if (isCurrent()) events(CompanionVoiceInputEvent::audioActivity(activity.rms, activity.duration));
                // Completed even when the run is no longer current, as the conversion would
                // otherwise wait for ever.
                delivered.succeed(true);
            });
            co_await delivered;
        }
    }
    // A cancelled run's leftovers go nowhere.
    if ((co_await currentStopToken()).stop_requested()) throw CancellationError();
    // The converter can still hold audio when the stream ends; without this step the end of the
    // speech would be lost.
    for (const std::shared_ptr<const PcmBuffer>& buffer : converter->flush()) feed(*recognition, *buffer);
}

// Watches the conversion while nobody else waits for it, so that a failure during recording is
// reported at once. A normal end sends nothing, and neither does a cancellation.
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
    // Holds the text that will not change any more. After the final "good " a partial "mor" is
    // sent as "good mor", and the next partial replaces "mor" instead of adding to it.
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
            // Ending here completes the task that finish() waits for.
            case RecognizerEvent::Kind::end: co_return;
            case RecognizerEvent::Kind::failed: events(CompanionVoiceInputEvent::failed("Speech recognition stopped: " + event->text)); co_return;
        }
    }
}

}  // namespace

std::shared_ptr<NativeCompanionVoiceInputDriver> NativeCompanionVoiceInputDriver::make(Executor& mainExecutor, Executor& conversionLane,
                                                                                       Options options) {
    // The driver must be owned by a shared_ptr: start() calls weak_from_this(), and without an
    // owner isCurrent() would be false throughout and the transcript would be dropped.
    return std::make_shared<NativeCompanionVoiceInputDriver>(mainExecutor, conversionLane, std::move(options));
}

namespace {

std::mutex defaultFactoryLock;
std::function<std::unique_ptr<CaptureEngine>()> defaultFactory;
std::size_t defaultInputCapacity = NativeCompanionVoiceInputDriver::streamCapacity;

}  // namespace

// The two values take effect at different times. The factory is looked up at each start, so it
// also reaches default drivers that already exist; the capacity is read once, when a driver is
// made.
void NativeCompanionVoiceInputDriver::setDefaultCaptureEngineFactory(std::function<std::unique_ptr<CaptureEngine>()> factory,
                                                                     std::size_t inputCapacity) {
    std::lock_guard guard(defaultFactoryLock);
    defaultFactory = std::move(factory);
    defaultInputCapacity = inputCapacity;
}

std::shared_ptr<NativeCompanionVoiceInputDriver> NativeCompanionVoiceInputDriver::makeDefault(Executor& mainExecutor) {
    // Never destroyed: a conversion job may still be running when the process exits.
    static ThreadPool* const lane = new ThreadPool(1);
    std::size_t capacity = streamCapacity;
    {
        std::lock_guard guard(defaultFactoryLock);
        capacity = defaultInputCapacity;
    }
    Options options;
    // The same capacity limits the recogniser's queue and, through `inputCapacity`, the microphone
    // stream.
    options.recognizer = std::make_shared<PocketsphinxSpeechRecognizer>(speech::PocketsphinxModelCatalog(),
                                                                        PocketsphinxSpeechRecognizer::Options{std::nullopt, capacity});
    options.makeCaptureEngine = [] {
        std::function<std::unique_ptr<CaptureEngine>()> factory;
        {
            std::lock_guard guard(defaultFactoryLock);
            // Copied under the lock and called outside it, so a factory may itself call
            // setDefaultCaptureEngineFactory() without a deadlock.
            factory = defaultFactory;
        }
        // Without a factory there is no engine, which start() reports as audioUnavailable.
        return factory ? factory() : nullptr;
    };
    options.inputCapacity = capacity;
    return make(mainExecutor, *lane, std::move(options));
}

NativeCompanionVoiceInputDriver::NativeCompanionVoiceInputDriver(Executor& mainExecutor, Executor& conversionLane, Options options)
    : mainExecutor_(mainExecutor), conversionLane_(conversionLane), options_(std::move(options)) {}

// The session's tasks hold the driver weakly, so they do not keep it alive; its end has to stop
// them and the microphone.
NativeCompanionVoiceInputDriver::~NativeCompanionVoiceInputDriver() { cancel(); }

Task<std::vector<std::string>> NativeCompanionVoiceInputDriver::supportedLocaleIdentifiers() {
    if (!options_.recognizer->isAvailable()) co_return std::vector<std::string>{};
    std::vector<std::string> locales = options_.recognizer->supportedLocales();
    std::sort(locales.begin(), locales.end());
    co_return locales;
}

void NativeCompanionVoiceInputDriver::check(const UUID& run) const {
    // An empty `runID_` differs from every ID, so a cancelled run fails here just like a replaced
    // one.
    if (runID_ != run) throw CancellationError();
}

Task<void> NativeCompanionVoiceInputDriver::start(std::string localeIdentifier, Events events) {
    // Starting again replaces a session still under way; its start() or finish(), if suspended,
    // then ends with CancellationError at its next check.
    cancel();
    const UUID run = UUID::random();
    runID_ = run;
    run_ = std::make_shared<Run>();
    run_->events = events;
    const std::weak_ptr<NativeCompanionVoiceInputDriver> weak = weak_from_this();
    // Captures the driver weakly and the ID by value, so the tasks can ask this question after the
    // driver is gone and then get false.
    const std::function<bool()> isCurrent = [weak, run] {
        const std::shared_ptr<NativeCompanionVoiceInputDriver> driver = weak.lock();
        return driver && driver->runID_ == run;
    };
    try {
        events(CompanionVoiceInputEvent::preparing("Checking microphone permission…"));
        using Status = MicrophoneAuthorization::Status;
        const Status status = options_.authorization ? options_.authorization->status() : Status::authorized;
        // Only an authorisation object can answer notDetermined, so the pointer is not null inside
        // this branch.
        if (status == Status::notDetermined) {
            Task<bool> asking = options_.authorization->requestAccess();
            const bool granted = co_await std::move(asking);
            // Comes before the look at `granted`, so that a session replaced while the user was
            // being asked ends as cancelled and not as denied.
            check(run);
            if (!granted) throw CompanionVoiceInputError(Kind::microphoneDenied);
        } else {
            // The event handler called above may have cancelled or restarted the driver, so the
            // check is needed although nothing was awaited.
            check(run);
            if (status != Status::authorized) throw CompanionVoiceInputError(Kind::microphoneDenied);
        }

        SpeechRecognizing& recognizer = *options_.recognizer;
        if (!recognizer.isAvailable()) throw CompanionVoiceInputError(Kind::unavailable);
        // The recogniser's own form of the locale, not the requested text, is what the download
        // and prepare() receive.
        const std::optional<std::string> locale = recognizer.supportedLocale(localeIdentifier);
        if (!locale) throw CompanionVoiceInputError(Kind::unsupportedLocale);
        check(run);

        if (options_.assets) {
            Task<std::shared_ptr<SpeechAssetInstallationRequest>> asking = options_.assets->installationRequest(*locale);
            std::shared_ptr<SpeechAssetInstallationRequest> request = co_await std::move(asking);
            check(run);
            // No request means there is nothing to install, and the download is skipped.
            if (request) {
                // Stored before the download is awaited, so that a cancel() in the meantime finds
                // it.
                run_->assetProgress = request;
                events(CompanionVoiceInputEvent::preparing("Downloading on-device speech language assets…"));
                run_->progressTask = WorkspaceTask::start(mainExecutor_, reportAssetProgress(request, ContinuousClock::of(mainExecutor_), events));
                Task<void> download = request->downloadAndInstall();
                co_await std::move(download);
                check(run);
                // Stopped before the next event, so no late percentage follows "Preparing the
                // microphone…". If the download throws, the handler at the end does this through
                // cancel().
                run_->progressTask->cancel();
                run_->progressTask.reset();
                run_->assetProgress.reset();
            }
        }

        check(run);
        events(CompanionVoiceInputEvent::preparing("Preparing the microphone…"));
        std::unique_ptr<CaptureEngine> engine = options_.makeCaptureEngine ? options_.makeCaptureEngine() : nullptr;
        const std::optional<PcmFormat> microphoneFormat = engine ? engine->inputFormat() : std::nullopt;
        // A missing engine, a missing format and one out of range all end alike. Both ends of each
        // range are allowed: 8,000 to 192,000 and 1 to 8 channels.
        if (!microphoneFormat || !(microphoneFormat->sampleRate >= 8'000 && microphoneFormat->sampleRate <= 192'000) ||
            microphoneFormat->channelCount < 1 || microphoneFormat->channelCount > 8) {
            throw CompanionVoiceInputError(Kind::audioUnavailable);
        }
        {
            // This task is not kept in the run, so cancel() does not stop it; the check after it
            // ends a session cancelled meanwhile.
            WorkspaceTask preparing = WorkspaceTask::start(conversionLane_, prepareRecognizer(options_.recognizer, *locale));
            co_await preparing;
        }
        check(run);

        auto [raw, rawContinuation] = CompanionVoiceAudioCallbacks::RawStream::make(StreamBuffering::keepingOldest(options_.inputCapacity));
        // Set before `recognition`, which lets finish() use the continuation once it has seen a
        // recognition.
        run_->rawContinuation = rawContinuation;
        auto converter = std::make_shared<CompanionVoiceAudioConverter>(*microphoneFormat, recognizerFormat);
        auto [results, resultsContinuation] = ResultStream::make();
        // The callback holds just the stream's writing end, not the driver. Closing the stream
        // after `end` or `failed` lets its reader come to an end.
        run_->recognition = recognizer.start([results = resultsContinuation](const RecognizerEvent& event) {
            results.yield(event);
            if (event.kind == RecognizerEvent::Kind::end || event.kind == RecognizerEvent::Kind::failed) results.finish();
        });
        // The conversion and the two readers start before the microphone, so the first chunks
        // already have somewhere to go.
        run_->conversionTask = WorkspaceTask::start(conversionLane_,
                                                    convertAudio(std::move(raw), converter, run_->recognition, mainExecutor_, isCurrent, events));
        run_->conversionMonitor = WorkspaceTask::start(mainExecutor_, monitorConversion(*run_->conversionTask, isCurrent, events));
        run_->resultsTask = WorkspaceTask::start(mainExecutor_, readResults(std::move(results), isCurrent, events));

        // Handed to the run before the tap is installed, so that a failure in any later step stops
        // the engine through cancel().
        run_->engine = std::move(engine);
        run_->engine->installTap(tapBufferFrames, CompanionVoiceAudioCallbacks::makeTap(rawContinuation));
        run_->tapInstalled = true;
        run_->gate = std::make_shared<CompanionVoiceCaptureGate>();
        // Serves only to compare identities in the handler below and is never dereferenced there.
        const CaptureEngine* registered = run_->engine.get();
        run_->engine->setConfigurationChangeHandler(CompanionVoiceAudioCallbacks::makeConfigurationObserver(
            run_->gate, mainExecutor_, [weak, run, registered, events] {
                const std::shared_ptr<NativeCompanionVoiceInputDriver> driver = weak.lock();
                // The notification may arrive after the session was stopped or replaced, so the
                // run, the gate and the engine must all still be the ones it was registered for.
                if (!driver || driver->runID_ != run || !driver->run_ || !driver->run_->gate || !driver->run_->gate->isActive() ||
                    driver->run_->engine.get() != registered) {
                    return;
                }
                events(CompanionVoiceInputEvent::failed(
                    "The microphone configuration changed. Recording stopped; check your input device and try again."));
            }));
        run_->engine->prepare();
        run_->engine->start();
        check(run);
        // Opened last: a configuration change reported while the engine is starting is not treated
        // as a failure of the recording.
        run_->gate->setActive(true);
    } catch (...) {
        // If another start() has taken over, `run_` belongs to it, and cancelling here would end
        // the newer session.
        if (runID_ == run) cancel();
        throw;
    }
}

// Closes the stages from the microphone to the transcript, waiting for each, so that audio already
// captured still reaches the text. An exception on the way leaves the run in place until cancel(),
// the next start() or the destructor clears it.
Task<void> NativeCompanionVoiceInputDriver::finish() {
    if (!runID_) throw CancellationError();
    const UUID run = *runID_;
    // A session still in its preparation has no recognition yet and so nothing to finish.
    if (!run_ || !run_->recognition) throw CancellationError();
    stopMicrophone();
    run_->rawContinuation->finish();
    if (run_->conversionTask) {
        // A local handle, because `run_` may be released while this coroutine is suspended. A
        // conversion failure is rethrown to the caller here.
        const WorkspaceTask conversion = *run_->conversionTask;
        co_await conversion;
    }
    check(run);
    // Must follow the end of the conversion, as the queued chunks and the flushed remainder are
    // fed until then.
    run_->recognition->endInput();
    if (run_->resultsTask) {
        const WorkspaceTask results = *run_->resultsTask;
        co_await results;
    }
    check(run);
    releaseCompletedRun();
}

// Can be called repeatedly: finish() calls it first and releaseCompletedRun() calls it again, when
// the gate is gone and the tap is already removed.
void NativeCompanionVoiceInputDriver::stopMicrophone() {
    if (!run_) return;
    // The gate closes before the engine is touched, so a configuration change caused by stopping
    // it, or one already on its way, is ignored.
    if (run_->gate) run_->gate->setActive(false);
    run_->gate.reset();
    if (!run_->engine) return;
    run_->engine->setConfigurationChangeHandler(nullptr);
    run_->engine->stop();
    if (run_->tapInstalled) run_->engine->removeTap();
    run_->tapInstalled = false;
}

// For a run whose tasks have ended by themselves; unlike cancel() it neither cancels them nor the
// recognition.
void NativeCompanionVoiceInputDriver::releaseCompletedRun() {
    stopMicrophone();
    runID_.reset();
    run_.reset();
}

void NativeCompanionVoiceInputDriver::cancel() {
    // Cleared first, so that whatever the steps below set off already finds isCurrent() false and
    // sends no transcript or failure.
    runID_.reset();
    if (!run_) return;
    stopMicrophone();
    // Detached before the tasks are cancelled, so a nested cancel() finds nothing to do; the local
    // keeps the run alive to the end of the function.
    const std::shared_ptr<Run> run = std::exchange(run_, nullptr);
    if (run->assetProgress) run->assetProgress->cancelProgress();
    // The stop requests come before the stream is closed: when the closing wakes convertAudio(),
    // it sees the request and throws instead of flushing leftovers to the recogniser.
    for (const std::optional<WorkspaceTask>* task : {&run->progressTask, &run->conversionTask, &run->conversionMonitor, &run->resultsTask}) {
        if (*task) (*task)->cancel();
    }
    if (run->rawContinuation) run->rawContinuation->finish();
    if (run->recognition) run->recognition->cancel();
}

}  // namespace korvel

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CaptureEngine.h"
#include "Companion/CompanionVoiceAudioCallbacks.h"
#include "Companion/CompanionVoiceCaptureGate.h"
#include "Companion/CompanionVoiceInputDriving.h"
#include "Companion/MicrophoneAuthorization.h"
#include "Companion/SpeechAssetInventory.h"
#include "Companion/SpeechRecognizing.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// On-device recognition: a run checks the microphone permission, resolves the language, installs
// missing language assets with progress, converts a fresh capture engine's microphone audio to
// 16 kHz mono 16-bit on the conversion lane, meters it and feeds the recogniser; results and
// failures come back as events on the main executor. Every step after a suspension first checks
// that its run is still the current one, so a cancelled or superseded run never touches a newer
// one. Main thread only.
class NativeCompanionVoiceInputDriver final : public CompanionVoiceInputDriving,
                                              public std::enable_shared_from_this<NativeCompanionVoiceInputDriver> {
public:
    static constexpr std::uint32_t tapBufferFrames = 4'096;
    static constexpr std::size_t streamCapacity = 16;

    struct Options {
        std::shared_ptr<SpeechRecognizing> recognizer;
        // Makes the microphone of one run.
        std::function<std::unique_ptr<CaptureEngine>()> makeCaptureEngine;
        // None: the microphone is granted (as on the desktop).
        std::shared_ptr<MicrophoneAuthorization> authorization;
        // None: every language's assets are installed.
        std::shared_ptr<SpeechAssetInventory> assets;
        // How many microphone blocks may wait for conversion before the run fails as fallen
        // behind (tests on a busy machine raise it).
        std::size_t inputCapacity = streamCapacity;
    };

    // `conversionLane` runs each run's conversion task and the recogniser's preparation (a thread
    // pool); the rest runs on `mainExecutor`.
    static std::shared_ptr<NativeCompanionVoiceInputDriver> make(Executor& mainExecutor, Executor& conversionLane, Options options);
    // The program's driver: the installed pocketsphinx models, a conversion lane of its own that
    // lives as long as the process, and the default capture engines.
    static std::shared_ptr<NativeCompanionVoiceInputDriver> makeDefault(Executor& mainExecutor);
    // What `makeDefault` drivers capture with from their next run on; until the program installs
    // one, they have no microphone (`audioUnavailable`). `inputCapacity` is the default drivers'
    // queue size (the driver's and the recogniser's), for drivers made afterwards.
    static void setDefaultCaptureEngineFactory(std::function<std::unique_ptr<CaptureEngine>()> factory,
                                               std::size_t inputCapacity = streamCapacity);

    NativeCompanionVoiceInputDriver(Executor& mainExecutor, Executor& conversionLane, Options options);
    ~NativeCompanionVoiceInputDriver() override;

    Task<std::vector<std::string>> supportedLocaleIdentifiers() override;
    Task<void> start(std::string localeIdentifier, Events events) override;
    Task<void> finish() override;
    void cancel() override;

private:
    struct Run;
    void check(const UUID& run) const;
    void stopMicrophone();
    void releaseCompletedRun();

    Executor& mainExecutor_;
    Executor& conversionLane_;
    Options options_;
    std::optional<UUID> runID_;
    std::shared_ptr<Run> run_;
};

}  // namespace korvel

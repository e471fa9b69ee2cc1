#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionVoiceEndpointDetector.h"
#include "Companion/CompanionVoiceInputDriving.h"
#include "Companion/CompanionVoiceInputState.h"
#include "Foundation/Observed.h"
#include "Foundation/WorkspaceTask.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Turns one stretch of microphone speech into text: at most one recognition run at a time, its
// state, transcript and one-line notice for the views. With end-of-turn detection (voice chat) a
// pause ends the turn by itself; without it (dictation) the user stops and reviews. A recording
// ends at the time limit, and a finalisation that hangs fails after 10 seconds.
//
// Every run carries a fresh UUID; events, tasks and awaited driver calls that belong to a run no
// longer current change nothing. Tasks and the driver's event handler hold the model weakly.
// Main thread only; make it with `make`, which without a driver uses the on-device one.
class CompanionVoiceInput final : public std::enable_shared_from_this<CompanionVoiceInput> {
    struct Token {};
    ObservationRegistrar registrar_;  // first: the properties below are its

public:
    using Duration = Executor::Clock::duration;

    static constexpr std::size_t transcriptCharacterLimit = 16'000;
    static constexpr Duration applicationRecordingLimit = std::chrono::seconds(120);
    static constexpr Duration finalizationLimit = std::chrono::seconds(10);

    static std::shared_ptr<CompanionVoiceInput> make(Executor& mainExecutor, std::shared_ptr<CompanionVoiceInputDriving> driver,
                                                     Duration maximumRecordingDuration = applicationRecordingLimit,
                                                     CompanionVoiceEndpointPolicy endpointPolicy = {});
    CompanionVoiceInput(Token, Executor& mainExecutor, std::shared_ptr<CompanionVoiceInputDriving> driver, Duration maximumRecordingDuration,
                        CompanionVoiceEndpointPolicy endpointPolicy);
    ~CompanionVoiceInput();

    ObservationRegistrar& registrar() { return registrar_; }

    Observed<CompanionVoiceInputState> state{registrar_, "state", CompanionVoiceInputState::idle};
    Observed<std::string> transcript{registrar_, "transcript"};
    Observed<std::optional<std::string>> notice{registrar_, "notice"};
    // The locale of the last start.
    Observed<std::string> selectedLocaleIdentifier{registrar_, "selectedLocaleIdentifier"};
    // Filled by the speech-language settings.
    Observed<std::vector<std::string>> availableLocaleIdentifiers{registrar_, "availableLocaleIdentifiers"};
    // Grows by one each time a run completes, with or without text.
    Observed<std::int64_t> completionRevision{registrar_, "completionRevision"};

    CompanionVoiceInputDriving& driver() { return *driver_; }
    Duration maximumRecordingDuration() const { return maximumRecordingDuration_; }
    const CompanionVoiceEndpointPolicy& endpointPolicy() const { return endpointPolicy_; }
    bool isBusy() const;

    // Starts a run unless one is busy or `validateStart` (asked once, before anything changes)
    // refuses. Returns when the run listens, has failed or was superseded; never throws.
    // `initialTranscript` is the text of an interrupted turn to continue.
    Task<void> start(std::string localeIdentifier, bool detectEndOfTurn, bool continueAfterSilence, std::string initialTranscript = {},
                     std::function<bool()> validateStart = {});
    // Finishes the listening run: its final trimmed transcript, possibly empty; none when no run
    // was listening, the run was superseded or finalisation failed.
    Task<std::optional<std::string>> finish();
    // Ends any run at once and clears the transcript and notice.
    void cancel();

    // The text shown for an error that ended a run.
    static std::string message(const std::exception_ptr& error);

private:
    void receive(const CompanionVoiceInputEvent& event, const UUID& run);
    void scheduleEndpoint(const UUID& run);
    void fail(std::string message);
    void cancelTasks();
    void cancelEndpointTask();
    static Task<void> runEndpoint(std::weak_ptr<CompanionVoiceInput> weak, UUID run);
    static Task<void> runRecordingLimit(std::weak_ptr<CompanionVoiceInput> weak, UUID run, bool detectEndOfTurn, Duration limit);
    static Task<void> runWatchdog(std::weak_ptr<CompanionVoiceInput> weak, UUID run);

    Executor& mainExecutor_;
    std::shared_ptr<CompanionVoiceInputDriving> driver_;
    Duration maximumRecordingDuration_;
    CompanionVoiceEndpointPolicy endpointPolicy_;
    std::optional<CompanionVoiceEndpointDetector> endpointDetector_;
    bool continuesAfterSilence_ = false;
    std::optional<WorkspaceTask> endpointTask_;
    std::optional<WorkspaceTask> limitTask_;
    std::optional<WorkspaceTask> finalizationWatchdog_;
    std::optional<UUID> runID_;
    std::string resumedTranscriptPrefix_;
};

}  // namespace korvel

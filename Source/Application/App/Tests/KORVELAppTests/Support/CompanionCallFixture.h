#pragma once

#include <chrono>
#include <memory>
#include <type_traits>

#include "Application/Companion/CompanionCallController.h"
#include "Companion/CompanionPreferences.h"
#include "Reader/ReaderService.h"
#include "Support/CompanionCallDoubles.h"
#include "Support/CompanionDoubles.h"
#include "Support/ReaderServiceFixture.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/ScriptedReaderSpeechDriver.h"
#include "Support/WorkspaceFixture.h"
#include "Support/TemporaryUserDefaults.h"

namespace korvel::test {

// A call controller over a scripted workspace, a recording companion state in call mode whose
// next call opens on `callID` with `context`, and a real Reader over a scripted speech driver.
// Every check passes until a test changes something; the call Session exists in the workspace.
class CompanionCallFixture {
public:
    WorkspaceFixture workspace;
    std::shared_ptr<ScriptedCallWorkspace> port;
    std::shared_ptr<RecordingCompanion> state = std::make_shared<RecordingCompanion>();
    CompanionPreferences preferences{temporaryUserDefaults(), "en-US"};
    std::shared_ptr<ScriptedReaderSpeechDriver> speech = std::make_shared<ScriptedReaderSpeechDriver>();
    std::shared_ptr<RecordingUserDefaults> defaults;
    std::shared_ptr<ReaderService> reader;
    std::unique_ptr<CompanionCallController> controller;
    const UUID callID = UUID::random();
    const CompanionModelChoice choice = CompanionModelChoice::local("tiny-model", "r1");
    CompanionVoiceConversation::Context context;

    CompanionCallFixture() {
        workspace.make();
        defaults = std::make_shared<RecordingUserDefaults>(workspace.folder / "reader-defaults.json");
        speech->installedVoices = {readervoices::zoe};
        onMain([&] {
            reader = std::make_shared<ReaderService>(workspace.executor, ReaderService::Dependencies{speech, defaults, "en_US",
                                                                                                    std::make_shared<ManualVoiceAvailabilityNotifier>()});
            controller = std::make_unique<CompanionCallController>(workspace.executor);
        });
        preferences.setEnabled(true);
        preferences.setModelChoice(choice, KORVELCompanionCharacter::oska);
        context = CompanionVoiceConversation::Context{callID, KORVELCompanionCharacter::oska, choice, std::nullopt, "en-US"};
        freshState();
        freshWorkspace();
    }
    // A new companion state in call mode whose next call opens on `callID` with `context`.
    void freshState() {
        state = std::make_shared<RecordingCompanion>();
        state->ownPreferences = &preferences;
        state->controller = controller.get();
        state->mode = CompanionDesktopState::InteractionMode::call;
        state->nextCallSession = callID;
        state->openCallContext = context;
        preferences.setEnabled(true);
    }
    // A new workspace where every check passes and the call Session exists.
    void freshWorkspace() {
        port = std::make_shared<ScriptedCallWorkspace>(workspace.executor, *workspace.model);
        KORVELSession session;
        session.id = callID;
        session.title = "Voice Chat";
        session.companionCharacter = KORVELCompanionCharacter::oska;
        port->sessions[callID] = session;
    }
    ~CompanionCallFixture() {
        onMain([&] {
            controller->reset();
            state->controller = nullptr;
            controller.reset();
            reader.reset();
        });
    }

    template <class F>
    auto onMain(F step) -> std::invoke_result_t<F&> {
        return runAsJob(workspace.executor, step);
    }
    // Moves the executor's clock on, running what comes due.
    void advance(std::chrono::milliseconds delay) { workspace.executor.advance(delay); }

    bool start() {
        return onMain([&] { return controller->start(port, reader, state); });
    }
    std::optional<std::string> reason() {
        return onMain([&] { return controller->endReason(); });
    }
    RecordingVoice& voice() { return state->recordingVoice; }
    std::size_t endCalls() const { return static_cast<std::size_t>(std::count(state->calls.begin(), state->calls.end(), "endCall")); }
};

}  // namespace korvel::test

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Support/CompanionDoubles.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Workspace/TranscriptTestSupport.h"

namespace korvel::test {

// A companion presentation of one Session: the companion owns it and shows it in its window,
// companion mode is on, and the view model's reader, clipboard and hide action are recorded.
// The shared companion preferences go back to their defaults afterwards.
struct CompanionSurfaceFixture {
    std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
    ScriptedMessageReader reader;
    struct VoiceToggle {
        std::string sourceID;
        std::string text;
        bool isStreaming = false;
        std::optional<UUID> voiceProfileID;
        friend bool operator==(const VoiceToggle&, const VoiceToggle&) = default;
    };
    std::vector<VoiceToggle> voiceToggles;
    std::vector<std::string> copied;
    int hideCalls = 0;
    // Last, so the view model goes before the reader and the companion it observes.
    SessionViewModelFixture base;

    RecordingVoice& voice() { return companion->recordingVoice; }
    SessionWorkspaceViewModel& view() { return *base.view; }
    WorkspaceModel& model() { return base.model(); }
    CompanionPreferences& preferences() { return companion->preferences(); }

    template <class F>
    void onMain(F work) {
        base.workspace.onMain(std::move(work));
    }

    void make(std::vector<KORVELTurn> turns = {}) {
        base.session.turns = std::move(turns);
        base.configure = [this](WorkspaceModel::Collaborators& c) {
            c.companionDesktopState = companion;
            c.companionModelChoice = companion;
        };
        auto& given = base.given;
        given.presentation = SessionWorkspaceViewModel::Presentation::companion;
        given.companionState = companion.get();
        given.reader = reader.actions();
        given.reader.toggleMessageWithVoice = [this](const std::string& source, const std::string& text, bool streaming,
                                                     const std::optional<UUID>& profile) {
            voiceToggles.push_back({source, text, streaming, profile});
        };
        given.writePasteboard = [this](const std::string& text) {
            copied.push_back(text);
            return true;
        };
        given.companionHideResponses = [this] { ++hideCalls; };
        companion->conversation = base.session.id;
        companion->windowSession = base.session.id;
        companion->ownedSession = base.session.id;
        base.make();
        onMain([&] { preferences().setEnabled(true); });
    }

    // Begins a presentation of the Session as the model holds it now.
    // A presentation as the companion shows it: begun, then revealed with its panels and composer
    // (beginning one in message mode collapses both until the reveal).
    void present() {
        companion->beginPresentation(model());
        companion->setExpanded(true);
        companion->setComposerVisible(true);
    }

    ~CompanionSurfaceFixture() {
        onMain([&] {
            preferences().setEnabled(false);
            preferences().setCharacter(KORVELCompanionCharacter::oska);
        });
    }
};

}  // namespace korvel::test

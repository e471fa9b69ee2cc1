/*
 * Runs one complete spoken exchange through real parts: a recording is captured and recognised, a
 * local model answers, and the answer is synthesised and played. SetUp converts the recording,
 * then builds the Reader, the conversation, the state and the call workspace on the main executor
 * and wires them together. The test starts the controller and polls until the answer has been read
 * and the conversation listens again, or until the conversation shows a notice. It then compares
 * the stored turns and the collected speech cues, and ends the call. TearDown takes the parts down
 * on the same executor before the base fixture goes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Application/Companion/CompanionCallController.h"
#include "Application/Companion/CompanionVoiceConversationModel.h"
#include "Application/Companion/WorkspaceCompanionCallWorkspace.h"
#include "Companion/CompanionVoiceInput.h"
#include "Companion/FileCaptureEngine.h"
#include "Companion/NativeCompanionVoiceInputDriver.h"
#include "Companion/PocketsphinxSpeechRecognizer.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELSpeech/EspeakSynthesizer.h"
#include "Reader/NativeReaderSpeechDriver.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderSpokenText.h"
#include "Reader/VirtualAudioOutput.h"
#include "Support/CompanionDoubles.h"
#include "Support/LocalEndToEndFixture.h"
#include "Support/ReaderServiceFixture.h"
#include "Support/SharedCaptureEngine.h"
#include "Support/TemporaryUserDefaults.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// SetUp skips the test when the recording is not installed here.
const fs::path testData = "/usr/share/pocketsphinx/test/data";

// The recording plays faster than real time; the queues hold all of it.
constexpr std::size_t roomForTheWholeRecording = 4'096;

// Lets IDs be compared whatever the case of their hex digits. The character is taken as unsigned
// because tolower is undefined for negative values other than EOF.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The call's workspace, which checks that each turn asks for the user's manual maximum, as a typed
// request of the Session would: it keeps the tiny model's random answer and its reading short.
class ShortAnswerCallWorkspace final : public WorkspaceCompanionCallWorkspace {
public:
    ShortAnswerCallWorkspace(WorkspaceModel& model, std::int64_t maximumOutputTokens)
        : WorkspaceCompanionCallWorkspace(model), maximumOutputTokens_(maximumOutputTokens) {}

    bool sendPrompt(std::string_view prompt, const UUID& sessionID, KORVELContextStrategy strategy, std::int64_t maxOutputTokens,
                    const std::vector<KORVELAcceptedAttachment>& attachments, const std::unordered_set<UUID>& excludedAutomaticAttachmentIDs,
                    KORVELPDFProcessingMode pdfProcessingMode, std::optional<KORVELCompanionCharacter> companionCharacter) override {
        // An expectation and not an assertion, so a mismatch is recorded and the prompt still goes
        // on with its arguments unchanged.
        EXPECT_EQ(maxOutputTokens, maximumOutputTokens_) << "the call asks for the manual maximum";
        return WorkspaceCompanionCallWorkspace::sendPrompt(prompt, sessionID, strategy, maxOutputTokens, attachments,
                                                           excludedAutomaticAttachmentIDs, pdfProcessingMode, companionCharacter);
    }

private:
    std::int64_t maximumOutputTokens_;
};

// A call with the tiny Llama in a real worker: the application's conversation hears
// goforward.raw through the on-device recogniser, the call sends it, and the Reader speaks the
// answer with espeak into a virtual output at twenty times real speed.
class CompanionCallEndToEndTest : public LocalEndToEndFixture {
protected:
    // Declared before the parts built on it, so it is destroyed after them.
    ThreadPool lane{2};
    std::shared_ptr<speech::EspeakSynthesizer> synthesizer;
    std::shared_ptr<VirtualAudioOutput> output;
    std::shared_ptr<ReaderService> reader;
    std::shared_ptr<CompanionVoiceConversationModel> voice;
    std::shared_ptr<RecordingCompanion> state;
    std::shared_ptr<ShortAnswerCallWorkspace> port;
    std::optional<CompanionCallController> controller;
    CompanionPreferences preferences{test::temporaryUserDefaults(), "en-US"};
    // Holds on to each engine the factory makes, since the driver receives only a wrapper that
    // shares it.
    std::vector<std::shared_ptr<FileCaptureEngine>> engines;
    std::vector<ReaderSpeechCue> cues;
    std::optional<ReaderSpeechProgress::Subscription> subscription;

    void SetUp() override {
        LocalEndToEndFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!fs::exists(testData / "goforward.raw")) GTEST_SKIP() << "no pocketsphinx test data";
        const fs::path wav = folder / "goforward.wav";
        // The source has no header, so its format is spelled out: 16 kHz, signed 16-bit, mono. The
        // result is 44.1 kHz stereo, and "pad 0 2" adds nothing in front and two seconds of
        // silence behind, so that the utterance is followed by a pause.
        const std::string command = "sox -t raw -r 16000 -e signed -b 16 -c 1 " + (testData / "goforward.raw").string() +
                                    " -r 44100 -c 2 " + wav.string() + " pad 0 2";
        ASSERT_EQ(std::system(command.c_str()), 0) << "sox failed";

        // This one number is followed through the whole test: it is stored as the user's
        // preference, read back for the call workspace, checked at each send and found again as 24
        // in the answer's request.
        defaults->setInteger(std::string(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens), 24);
        synthesizer = std::make_shared<speech::EspeakSynthesizer>();
        synthesizer->waitUntilReady();
        output = std::make_shared<VirtualAudioOutput>(executor, 20.0);
        onMain([&] {
            // Works on a copy of the catalogue and adds the Reader to it, so features already
            // present are kept when it is set again.
            FeatureCatalogue features = model->featureCatalogue().value_or(FeatureCatalogue{});
            FeatureRecord reading;
            reading.id = FeatureID::sessionReader;
            reading.enabled = true;
            reading.availability = FeatureRecord::Availability::implemented;
            features.features.push_back(reading);
            model->featureCatalogue.set(features);

            auto speech = std::make_shared<NativeReaderSpeechDriver>(executor, synthesizer, output);
            reader = std::make_shared<ReaderService>(
                executor, ReaderService::Dependencies{speech, defaults, "en_US", std::make_shared<ManualVoiceAvailabilityNotifier>()});

            NativeCompanionVoiceInputDriver::Options options;
            options.recognizer = std::make_shared<PocketsphinxSpeechRecognizer>(
                speech::PocketsphinxModelCatalog(), PocketsphinxSpeechRecognizer::Options{std::nullopt, roomForTheWholeRecording});
            // Returns a new wrapper each time it is called, around an engine that the fixture also
            // owns. The path is captured by value because the local is gone by the time the driver
            // asks for an engine.
            options.makeCaptureEngine = [this, wav]() -> std::unique_ptr<CaptureEngine> {
                auto engine = std::make_shared<FileCaptureEngine>(wav, FileCaptureEngine::Options{1.0});
                engines.push_back(engine);
                return std::make_unique<SharedCaptureEngine>(engine);
            };
            options.inputCapacity = roomForTheWholeRecording;
            voice = CompanionVoiceConversationModel::make(
                executor, CompanionVoiceInput::make(executor, NativeCompanionVoiceInputDriver::make(executor, lane, std::move(options)), 120s,
                                                    CompanionVoiceConversationModel::endpointPolicy));
            // The conversation is told before the Reader begins to play. The weak reference keeps
            // the Reader's callback from prolonging the conversation's life.
            reader->willStartPlayback = [weak = std::weak_ptr(voice)](const std::string& source) {
                if (const auto conversation = weak.lock()) conversation->prepareForReaderPlayback(source);
            };
            // An empty cue carries nothing to record. The callback writes into this fixture, so
            // the subscription has to end before the fixture does.
            subscription.emplace(reader->speechProgress().subscribe([this](const std::optional<ReaderSpeechCue>& cue) {
                if (cue) cues.push_back(*cue);
            }));

            preferences.setEnabled(true);
            preferences.setModelChoice(CompanionModelChoice::local(tiny.model.id, tiny.model.revision.value_or("")), KORVELCompanionCharacter::oska);
            state = std::make_shared<RecordingCompanion>();
            state->ownPreferences = &preferences;
            state->conversationModel = voice;
            state->createsCalls = true;
            state->mode = CompanionDesktopState::InteractionMode::call;
            controller.emplace(executor);
            // A plain pointer into the optional, which is why TearDown clears it before the
            // controller is destroyed.
            state->controller = &*controller;
            port = std::make_shared<ShortAnswerCallWorkspace>(
                *model, defaults->integer(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens).value_or(0));
        });
    }

    void TearDown() override {
        // The checks for null are needed because a skipped SetUp leaves these members empty. The
        // order matters: the controller forgets its monitor first, then the conversation stops,
        // the cue callback is removed, and the state loses its pointer to the controller before
        // the controller goes.
        onMain([&] {
            if (controller) controller->reset();
            if (voice) voice->stopConversation(std::nullopt);
            subscription.reset();
            if (state) state->controller = nullptr;
            controller.reset();
            state.reset();
            voice.reset();
            reader.reset();
        });
        LocalEndToEndFixture::TearDown();
    }
};

TEST_F(CompanionCallEndToEndTest, ASpokenTurnIsAnsweredReadAloudAndTheCallListensAgain) {
    ASSERT_TRUE(onMain([&] { return controller->start(port, reader, state); }))
        << onMain([&] { return controller->endReason().value_or(""); });
    const UUID callID = *state->callSession;

    // The answer completes, its reading finishes, and the conversation listens again.
    std::optional<KORVELTurn> answer;
    driveInRealTime(
        [&] {
            return onMain([&] {
                const std::optional<KORVELSession> session = model->session(callID);
                // With fewer than two turns there is no answer yet, so the last turn would be the
                // user's own or there would be none.
                if (!session || session->turns.size() < 2) return false;
                const KORVELTurn& last = session->turns.back();
                // Both conditions must clear, so that the turn copied below is the finished one.
                if (last.state == KORVELTurnState::streaming || model->isRequestActive(callID)) return false;
                answer = last;
                const bool read = std::any_of(cues.begin(), cues.end(), [&](const ReaderSpeechCue& cue) {
                    return lowercase(cue.sourceID) == lowercase(last.id.uuidString()) &&
                           cue.kind.value == ReaderSpeechCue::Kind::Case::finished;
                });
                // A notice also ends the wait, so that a failed conversation is reported by the
                // next assertion at once and not after 240 seconds.
                return (read && voice->conversationPhase() == CompanionVoiceConversation::Phase::listening) ||
                       voice->notice().has_value();
            });
        },
        std::chrono::seconds(240));
    ASSERT_EQ(onMain([&] { return voice->notice(); }), std::nullopt);
    EXPECT_EQ(onMain([&] { return voice->conversationPhase(); }), CompanionVoiceConversation::Phase::listening);
    const KORVELSession session = *onMain([&] { return model->session(callID); });
    ASSERT_EQ(session.turns.size(), 2U);
    EXPECT_EQ(session.turns[0].role, KORVELTurnRole::user);
    EXPECT_EQ(session.turns[0].text, "go forward ten meters");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->state, KORVELTurnState::completed);
    ASSERT_TRUE(answer->requestSnapshot);
    EXPECT_EQ(answer->requestSnapshot->parameters.requestedMaxOutputTokens, 24);

    // The word cues of the answer's reading follow its words in order and end finished.
    std::vector<ReaderSpeechCue> reading;
    // Keeps only the cues of this answer, since the Reader's cues are collected for whatever it
    // speaks.
    for (const ReaderSpeechCue& cue : cues) {
        if (lowercase(cue.sourceID) == lowercase(answer->id.uuidString())) reading.push_back(cue);
    }
    ASSERT_FALSE(reading.empty());
    EXPECT_EQ(reading.back().kind.value, ReaderSpeechCue::Kind::Case::finished);
    // A cue names a stretch of the answer as the Reader speaks it.
    const std::string spokenText = ReaderSpokenText::prepared(answer->finalAnswerText());
    // Each search starts behind the previous match, which is what tests the order. With the text
    // "a b a" and the cues a, b, a, the matches are at 0, 2 and 4. Searching from 0 each time
    // would match the last cue at 0 and accept any order. A cue that is not found leaves the
    // position alone, so later cues are still checked.
    std::size_t next = 0;
    std::size_t spoken = 0;
    for (const ReaderSpeechCue& cue : reading) {
        if (cue.kind.value != ReaderSpeechCue::Kind::Case::word) continue;
        const std::size_t found = spokenText.find(cue.kind.text, next);
        EXPECT_NE(found, std::string::npos) << "\"" << cue.kind.text << "\" out of order in the answer";
        if (found != std::string::npos) next = found + cue.kind.text.size();
        ++spoken;
    }
    // Without at least one word cue the loop above would pass having compared nothing.
    EXPECT_GT(spoken, 0U);

    // Ending the call turns the microphone off and keeps both turns, with no reason shown.
    onMain([&] {
        // The monitor is dropped before the call ends; otherwise it could see the ended call and
        // set a reason, and the last check expects none.
        controller->reset();
        port->endCall(*state);
    });
    // The microphone does not have to be off when endCall returns, so the input gets up to 30
    // seconds to become idle.
    driveInRealTime([&] { return onMain([&] { return voice->input().state() == CompanionVoiceInputState::idle; }); }, std::chrono::seconds(30));
    EXPECT_FALSE(onMain([&] { return voice->isConversationActive(); }));
    EXPECT_EQ(onMain([&] { return model->session(callID); })->turns.size(), 2U);
    EXPECT_EQ(onMain([&] { return controller->endReason(); }), std::nullopt);
}

}  // namespace

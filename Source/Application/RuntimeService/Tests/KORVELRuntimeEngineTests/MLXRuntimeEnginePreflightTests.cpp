/*
 * A preflight measures how many prompt tokens a request would take, without generating, and these
 * tests check both the count and the refusals. The fixture places warm models straight into the
 * engine, sends requests through measure or refusal, then reads the engine state to see which use
 * stamps, leases and persona modes were left behind. Three sources of the count are covered: a
 * container's processor, plain encoding when the chat template is absent, and the executor of the
 * BrightArc model. Models have to be placed before they are measured, and a later change to a
 * placed model reaches the engine only through replace.
 */
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::runtime::test {
namespace {

using Case = EngineError::Case;
using Kind = KORVELMediaKind;
using Modality = KORVELModelInputModality;
using korvel::test::thrownError;

// The model ID alone changes the engine's behaviour: tests place one and the same container under
// nemotron and generic and expect different results.
const std::string nemotron = "CM-NEMOTRON35-30B-A3B-4B";
const std::string brightArc = "CM-QWEN38-BRIGHT-ARC-4B";
const std::string generic = "CM-M";

// The tiny Llama checkpoint with the Qwen 3 fixture tokenizer, loaded once, with and without its
// chat template.
struct TinyCheckpoint {
    std::shared_ptr<models::ModelContainer> withTemplate;
    std::shared_ptr<models::ModelContainer> withoutTemplate;

    static const TinyCheckpoint& shared() {
        static const TinyCheckpoint checkpoint = [] {
            // Static so that the files outlive this lambda. It is constructed before checkpoint is
            // complete, so it is also destroyed after it, once the containers are gone.
            static korvel::test::TemporaryFolder folder;
            TinyCheckpoint made;
            models::fixtures::writeCheckpoint(folder / "templated", tinyLlamaConfiguration(models::fixtures::qwen3FixtureVocabularySize));
            // Copying the folder keeps weights and tokenizer identical, so the two containers
            // differ only in the chat template.
            std::filesystem::copy(folder / "templated", folder / "plain");
            // Has to precede the second load, or the plain container would be built from a folder
            // that still has the template.
            models::fixtures::removeChatTemplate(folder / "plain");
            made.withTemplate = models::LLMModelFactory().loadContainer(folder / "templated", models::TokenizerFolderLoader());
            made.withoutTemplate = models::LLMModelFactory().loadContainer(folder / "plain", models::TokenizerFolderLoader());
            return made;
        }();
        return checkpoint;
    }
};

// Only the adapter varies, so when a contract is refused the adapter is the reason.
KORVELReasoningOutputContract contract(KORVELReasoningRuntimeAdapter adapter) {
    return {1, KORVELReasoningOutputFormat::structuredChannels, std::nullopt, std::nullopt, adapter};
}

class PreflightTest : public ::testing::Test {
protected:
    // Keeps the fixture's own version in placed_ and returns a reference to it. Change it through
    // that reference, then call replace; the change alone does not reach the engine. The reference
    // survives later place calls for other IDs, because std::map insertions do not move existing
    // elements.
    WarmModel& place(const std::string& modelID, std::shared_ptr<models::ModelContainer> container,
                     std::set<Modality> modalities = {Modality::text, Modality::document, Modality::image}) {
        WarmModel model = warmModel("r1");
        model.container = std::move(container);
        model.inputModalities = std::move(modalities);
        model.requestMemoryProfile = testMemoryProfile();
        model.modelContextTokens = 4096;
        placed_[modelID] = model;
        harness_.await(harness_.engine.placeWarmModelForTesting(modelID, model));
        return placed_[modelID];
    }
    void replace(const std::string& modelID) { harness_.await(harness_.engine.placeWarmModelForTesting(modelID, placed_[modelID])); }

    // Errors that are not an EngineError, such as MissingChatTemplateError, are caught by wrapping
    // this call in thrownError instead of using refusal.
    PreflightMeasurement measure(PreflightRequest request) { return harness_.await(harness_.engine.measurePreflight(std::move(request))); }
    std::optional<EngineError> refusal(PreflightRequest request) {
        return harness_.awaitError<EngineError>(harness_.engine.measurePreflight(std::move(request)));
    }
    MLXRuntimeEngine::State state() { return harness_.await(harness_.engine.stateForTesting()); }

    static PreflightRequest request(std::string modelID, std::string prompt = "Hello there") {
        PreflightRequest request;
        request.modelID = std::move(modelID);
        request.prompt = std::move(prompt);
        return request;
    }

    EngineHarness harness_;
    MediaFixture media_;
    std::map<std::string, WarmModel> placed_;
};

TEST_F(PreflightTest, AModelWithoutProfileIsRefusedYetCountsAsUsed) {
    WarmModel& model = place(generic, scriptedContainer(std::make_shared<ScriptedProcessor>()));
    // place always fills in a profile, so it is removed afterwards and the model placed again.
    model.requestMemoryProfile.reset();
    replace(generic);

    const auto error = refusal(request(generic));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The selected model configuration cannot produce a safe request-memory profile.");
    const auto after = state();
    // The stamp moves from 0 to 1 although the request was refused: the model is marked as used
    // before its profile is checked.
    EXPECT_EQ(after.useOrdinal, 1U);
    EXPECT_EQ(after.warmModels.at(generic).lastUsedOrdinal, 1U);

    EXPECT_EQ(refusal(request("CM-ELSEWHERE")), EngineError(Case::modelNotLoaded));
    // An unknown model has nothing to stamp, so the ordinal stays at 1.
    EXPECT_EQ(state().useOrdinal, 1U);
}

TEST_F(PreflightTest, ContainerModelsRefuseWhatTheyCannotTake) {
    const auto processor = std::make_shared<ScriptedProcessor>();
    place(generic, scriptedContainer(processor));
    place("CM-EMPTY", nullptr);

    PreflightRequest pdf = request(generic);
    // The image is acceptable here, so the PDF must be what causes the refusal, even though the
    // placed modalities include documents.
    pdf.media = {media_.add(Kind::image), media_.add(Kind::pdf)};
    pdf.sessionID = media_.sessionID;
    PreflightRequest withoutSession = request(generic);
    withoutSession.media = {media_.add(Kind::image)};
    PreflightRequest options = request(generic);
    options.brightArc = RuntimeBrightArcRequest{"{}"};
    PreflightRequest thinking = request(generic);
    // Set to false on purpose: giving the switch at all is refused on this model, not just turning
    // it on.
    thinking.modelThinkingEnabled = false;

    const struct {
        const char* name;
        PreflightRequest request;
        EngineError expected;
    } rows[] = {
        {"a PDF", pdf, EngineError::unsupportedInputModality("PDF")},
        {"media without a Session", withoutSession, EngineError(Case::invalidMediaReference)},
        {"BrightArc options", options, EngineError(Case::unsupportedModelIdentity)},
        {"a thinking switch", thinking, EngineError(Case::unsupportedModelIdentity)},
        {"no container", request("CM-EMPTY"), EngineError(Case::unsupportedModelIdentity)},
    };
    for (const auto& row : rows) EXPECT_EQ(refusal(row.request), row.expected) << row.name;
    EXPECT_EQ(EngineError::unsupportedInputModality("PDF").description(),
              "The selected Local model cannot process PDF input through KORVEL's verified MLX path.");
    // The refusals come before any input is prepared.
    EXPECT_TRUE(processor->seen().empty());
    // Five rows, five stamps: each of these refusals still counted as a use of its model.
    EXPECT_EQ(state().useOrdinal, 5U);
}

TEST_F(PreflightTest, WithoutAChatTemplateThePlainEncodingCountsExceptOnNemotron) {
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    const auto& container = TinyCheckpoint::shared().withoutTemplate;
    place(generic, container);
    place(nemotron, container, {Modality::text, Modality::document});

    // The expected count is that of the bare prompt, with no role text around it.
    EXPECT_EQ(measure(request(generic, "Count me plainly.")).exactPromptTokens,
              static_cast<std::int64_t>(container->tokenizer()->encode("Count me plainly.").size()));
    EXPECT_TRUE(thrownError<models::MissingChatTemplateError>([&] { measure(request(nemotron)); }));
    // The lease must be given back when the preparation throws too, or the cache policy would stay
    // held.
    EXPECT_TRUE(state().nemotronCachePolicyLeases.empty());
}

TEST_F(PreflightTest, OnTheTinyLlamaCheckpointTheCountIsTheRenderedTemplatesLength) {
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    const auto& container = TinyCheckpoint::shared().withTemplate;
    place(generic, container);
    place(nemotron, container, {Modality::text, Modality::document});
    const auto tokensOf = [&](const std::string& text) {
        return static_cast<std::int64_t>(container->tokenizer()->encode(text, false).size());
    };
    // What the fixture's template makes of one user message, ending with the opened assistant turn
    // that a generation would continue.
    const std::string rendered = "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n";

    const PreflightMeasurement measured = measure(request(generic));
    EXPECT_EQ(measured, (PreflightMeasurement{generic, "r1", tokensOf(rendered), 4096, testMemoryProfile()}));

    // The Nemotron model always carries the thinking switch to its template; the preflight holds
    // a cache-policy lease and changes nothing but the use stamps.
    const MLXRuntimeEngine::State before = state();
    AllocatorLog log;
    // With no switch in the request, thinking counts as off, and the template adds an empty think
    // block. The request below turns it on, and the block disappears from the count.
    EXPECT_EQ(measure(request(nemotron)).exactPromptTokens, tokensOf(rendered + "<think>\n\n</think>\n\n"));
    PreflightRequest thinking = request(nemotron);
    thinking.modelThinkingEnabled = true;
    EXPECT_EQ(measure(thinking).exactPromptTokens, tokensOf(rendered));

    const MLXRuntimeEngine::State after = state();
    // One entry for each of the two Nemotron measurements.
    EXPECT_EQ(log.reclaimReasons(), (std::vector<std::string>{"nemotronCacheDisabled", "nemotronCacheDisabled"}));
    EXPECT_TRUE(after.nemotronCachePolicyLeases.empty());
    EXPECT_EQ(after.useOrdinal, before.useOrdinal + 2);
    // The second request holds the newest stamp, while the generic model keeps its old one.
    EXPECT_EQ(after.warmModels.at(nemotron).lastUsedOrdinal, after.useOrdinal);
    EXPECT_EQ(after.warmModels.at(generic).lastUsedOrdinal, before.warmModels.at(generic).lastUsedOrdinal);
    // Neither request had instructions, so no persona probe was needed.
    EXPECT_TRUE(after.personaDeliveryModes.empty());
    EXPECT_TRUE(after.cancelledGenerationRequestIDs.empty());
    EXPECT_FALSE(after.warmModels.at(nemotron).generationActive);
}

TEST_F(PreflightTest, InstructionsOnATemplateWithoutSystemRoleAreCountedFramed) {
    const auto processor = std::make_shared<ScriptedProcessor>(false);
    place(generic, scriptedContainer(processor));
    PreflightRequest instructed = request(generic, "Hello");
    instructed.instructions = "Be Oska.";

    const std::string framed = "[Companion identity]\nBe Oska.\n[End companion identity]\n\nHello";
    // This processor yields one token per byte: 4 for "user" and 61 for the framed text, 65 in
    // all.
    EXPECT_EQ(measure(instructed).exactPromptTokens, static_cast<std::int64_t>(("user" + framed).size()));
    EXPECT_EQ(state().personaDeliveryModes.at(generic + "|r1|absent"), PersonaDeliveryMode::framedUser);
    ASSERT_EQ(processor->seen().size(), 3U);  // two probes, then the measured input
    using Messages = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(processor->seen().back().messages, (Messages{{"user", framed}}));

    measure(instructed);
    // Up from 3 by one: the remembered mode spares the two probes, and only the measured input is
    // prepared.
    EXPECT_EQ(processor->seen().size(), 4U);

    // A template that keeps the system role is measured with the instructions as its system
    // message.
    const auto keeping = std::make_shared<ScriptedProcessor>(true);
    place("CM-KEEPS", scriptedContainer(keeping));
    // Remembered modes are kept per model ID, so the framed mode learned for the generic model
    // does not carry over.
    instructed.modelID = "CM-KEEPS";
    // 6 + 8 + 4 + 5 bytes make 23 tokens, with no frame text counted.
    EXPECT_EQ(measure(instructed).exactPromptTokens, static_cast<std::int64_t>(std::string("systemBe Oska.userHello").size()));
}

TEST_F(PreflightTest, PreparedInputsCountTheirFirstSequenceLengthAndSeeTheVerifiedMedia) {
    const auto processor = std::make_shared<ScriptedProcessor>();
    place(generic, scriptedContainer(processor), {Modality::text, Modality::image, Modality::audio});
    PreflightRequest withMedia = request(generic);
    withMedia.sessionID = media_.sessionID;
    // Images and audio are interleaved on purpose, to show below that sorting by kind keeps the
    // order within a kind.
    withMedia.media = {media_.add(Kind::image, "first"), media_.add(Kind::audio, "voice"), media_.add(Kind::image, "second")};

    // When sequence lengths are given, the first one is the count: 7, neither the 16 tokens nor
    // the second length 9. Without lengths, or with an empty list, the count falls back to the
    // token total of 12.
    processor->fixed = ScriptedProcessor::Fixed{16, std::vector<std::int64_t>{7, 9}};
    EXPECT_EQ(measure(withMedia).exactPromptTokens, 7);
    processor->fixed = ScriptedProcessor::Fixed{12, std::nullopt};
    EXPECT_EQ(measure(withMedia).exactPromptTokens, 12);
    processor->fixed = ScriptedProcessor::Fixed{12, std::vector<std::int64_t>{}};
    EXPECT_EQ(measure(withMedia).exactPromptTokens, 12);

    const ScriptedProcessor::Seen seen = processor->seen().back();
    // Items 0 and 2 of the request, in that order, as paths of the stored files; item 1 appears
    // under audio.
    EXPECT_EQ(seen.images, (std::vector<std::string>{media_.fileOf(withMedia.media[0]).string(),
                                                      media_.fileOf(withMedia.media[2]).string()}));
    EXPECT_EQ(seen.audio, std::vector<std::string>{media_.fileOf(withMedia.media[1]).string()});
    EXPECT_EQ(seen.processing, (models::UserInput::Processing{std::nullopt, {48000, 1}, std::nullopt, std::nullopt}));

    // A file that changed since import fails the preflight.
    korvel::test::writeFile(media_.fileOf(withMedia.media[1]), "VOICE");
    // "VOICE" is as long as "voice", so the size still matches and only the digest reveals the
    // change.
    EXPECT_EQ(refusal(withMedia), EngineError(Case::mediaIntegrityMismatch));
}

TEST_F(PreflightTest, ACancelledCallerGetsACancellationAndTheLeaseCloses) {
    place(nemotron, scriptedContainer(std::make_shared<ScriptedProcessor>()), {Modality::text});
    std::stop_source stop;
    // Stopped before the call starts, so the outcome does not depend on timing.
    stop.request_stop();
    auto outcome = start(harness_.pool, harness_.engine.measurePreflight(request(nemotron)), stop.get_token());
    EXPECT_TRUE(thrownError<CancellationError>([&] { outcome.wait(); }));
    const auto after = state();
    EXPECT_TRUE(after.nemotronCachePolicyLeases.empty());
    // A cancelled request still leaves its use stamp.
    EXPECT_EQ(after.useOrdinal, 1U);
}

TEST_F(PreflightTest, BrightArcPreflightGoesThroughItsExecutor) {
    const auto executor = std::make_shared<StandInFlashExecutor>();
    WarmModel& model = place(brightArc, nullptr, {Modality::text, Modality::document, Modality::image, Modality::video});
    // The model has no container; the executor alone serves it, and replace has to follow for the
    // engine to see it.
    model.flash = executor;
    replace(brightArc);
    AllocatorLog log;

    PreflightRequest withoutSession = request(brightArc);
    withoutSession.media = {media_.reference(Kind::image)};  // never written: it must not be opened
    // Opening the missing file would raise a FileError, so this error shows that the absent
    // Session was noticed first.
    EXPECT_EQ(refusal(withoutSession), EngineError(Case::invalidMediaReference));
    PreflightRequest otherContract = request(brightArc);
    otherContract.reasoningContract = contract(KORVELReasoningRuntimeAdapter::gemmaThoughtChannel);
    EXPECT_EQ(refusal(otherContract), EngineError(Case::unsupportedModelIdentity));
    // Both refusals happen before the executor is asked to prepare anything.
    EXPECT_TRUE(executor->prepareCalls().empty());

    PreflightRequest full = request(brightArc, "Describe it.");
    full.sessionID = media_.sessionID;
    full.media = {media_.add(Kind::image)};
    full.reasoningContract = contract(KORVELReasoningRuntimeAdapter::qwenFlashThinking);
    full.modelThinkingEnabled = true;
    full.brightArc = RuntimeBrightArcRequest{R"({"temperature":0.5})"};
    full.instructions = "Be Oska.";
    executor->preparedTokenCount = 42;

    // The 42 tokens come from the executor unchanged. The context is 262144, not the 4096 that
    // place stored in the warm model.
    EXPECT_EQ(measure(full), (PreflightMeasurement{brightArc, "r1", 42, 262144, testMemoryProfile()}));
    ASSERT_EQ(executor->prepareCalls().size(), 1U);
    const StandInFlashExecutor::PrepareCall call = executor->prepareCalls()[0];
    EXPECT_EQ(call.prompt, "Describe it.");
    EXPECT_EQ(call.media, (std::vector<brightarc::KORVELFlashMedia>{{full.media[0], media_.fileOf(full.media[0])}}));
    EXPECT_EQ(call.configuration, full.brightArc);
    EXPECT_EQ(call.thinking, true);
    // Instructions are handed over separately and unframed, and no persona probe precedes the
    // single prepare call.
    EXPECT_EQ(call.instructions, "Be Oska.");
    EXPECT_FALSE(call.cancellation || call.progress);

    EXPECT_TRUE(state().nemotronCachePolicyLeases.empty());
    // Three preflights, the two refused ones included, each leave one entry.
    EXPECT_EQ(log.reclaimReasons(), std::vector<std::string>(3, "nemotronCacheDisabled"));
}

}  // namespace
}  // namespace korvel::runtime::test

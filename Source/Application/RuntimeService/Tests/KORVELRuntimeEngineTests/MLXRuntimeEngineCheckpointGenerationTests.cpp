// Generation through the model library's own chat session and generation loop.

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {
namespace {

using Kind = KORVELMediaKind;
using Modality = KORVELModelInputModality;

// The tiny Llama checkpoint over the whole Qwen 3 fixture vocabulary, steered so that every step picks
// `token` whatever the prompt: the first embedding channel is large in every row, the final norm
// keeps only that channel, and only the head row of `token` reads it. `stopping` is the same
// checkpoint with `token` as its stop token.
struct SteeredCheckpoint {
    // The first token of " yes". It has to be known before the checkpoints are written, since both
    // the head row and the stop token of the second one depend on it.
    std::int32_t token = 0;
    std::shared_ptr<models::ModelContainer> running;
    std::shared_ptr<models::ModelContainer> stopping;

    // Building and loading happen once, on first use, because a local static is initialised a
    // single time even with several threads. The tests share the result and must not change it.
    static const SteeredCheckpoint& shared() {
        static const SteeredCheckpoint checkpoint = [] {
            // Static like the result, so the checkpoint files are not deleted when the lambda
            // returns.
            static korvel::test::TemporaryFolder folder;
            const auto tokenizer = models::fixtures::sharedQwen3TokenizerLoader().load(models::fixtures::qwen3TokenizerFolder());
            SteeredCheckpoint made;
            made.token = tokenizer->encode(" yes", false).at(0);
            nlohmann::json configuration = tinyLlamaConfiguration(151680);
            models::fixtures::CheckpointOptions options;
            options.editTensors = [token = made.token](mx::ParameterMap& tensors) {
                // Edits run on float32 values, and the result is converted back to the tensor's
                // own type and shape, so the checkpoint keeps its format. The last dimension is
                // passed on as the width of a row.
                const auto steer = [&](const std::string& name, const std::function<void(std::vector<float>&, std::int64_t)>& edit) {
                    mx::Array& tensor = tensors.at(name);
                    std::vector<float> values = mx::astype(tensor, mx::float32).toVector<float>();
                    edit(values, tensor.shape(-1));
                    tensor = mx::astype(mx::Array(values, tensor.shape()), tensor.dtype());
                };
                // The values lie row after row, so stepping by the width reaches channel 0 of each
                // row: with a width of 64 that would be 0, 64, 128 and so on.
                steer("model.embed_tokens.weight", [](std::vector<float>& values, std::int64_t width) {
                    for (std::size_t row = 0; row < values.size(); row += static_cast<std::size_t>(width)) values[row] = 4;
                });
                steer("model.norm.weight", [](std::vector<float>& values, std::int64_t) {
                    std::fill(values.begin(), values.end(), 0.0f);
                    values[0] = 1;
                });
                // Row `token` starts at token * width, so the single 10 lands on its channel 0.
                // The other rows give a logit of 0, and `token` wins as long as that channel is
                // positive after the norm.
                steer("lm_head.weight", [token](std::vector<float>& values, std::int64_t width) {
                    std::fill(values.begin(), values.end(), 0.0f);
                    values[static_cast<std::size_t>(token * width)] = 10;
                });
            };
            models::fixtures::writeCheckpoint(folder / "running", configuration, options);
            // Copied before the configuration is changed, so the two folders hold the same weights
            // and differ in eos_token_id alone. Without the recursive option, copy takes just the
            // files directly inside the folder.
            std::filesystem::copy(folder / "running", folder / "stopping");
            configuration["eos_token_id"] = made.token;
            korvel::test::writeFile(folder / "stopping" / "config.json", configuration.dump());
            made.running = models::LLMModelFactory().loadContainer(folder / "running", models::TokenizerFolderLoader());
            made.stopping = models::LLMModelFactory().loadContainer(folder / "stopping", models::TokenizerFolderLoader());
            return made;
        }();
        return checkpoint;
    }
};

class CheckpointGenerationTest : public ::testing::Test {
protected:
    // Puts a container into the engine as a warm model without going through load, so no installed
    // folder is needed. The memory profile and the context size have to be supplied by hand here.
    void place(const std::string& modelID, std::shared_ptr<models::ModelContainer> container,
               std::set<Modality> modalities = {Modality::text, Modality::document}) {
        WarmModel model = warmModel("r1");
        model.container = std::move(container);
        model.inputModalities = std::move(modalities);
        model.requestMemoryProfile = testMemoryProfile();
        model.modelContextTokens = 4096;
        harness_.await(harness_.engine.placeWarmModelForTesting(modelID, model));
    }
    GenerationRequest request(std::string modelID, std::int64_t maxTokens, std::optional<std::string> instructions = std::nullopt) {
        GenerationRequest request;
        request.requestID = UUID::random();
        request.modelID = std::move(modelID);
        request.prompt = "Say yes.";
        request.maxTokens = maxTokens;
        request.instructions = std::move(instructions);
        // Captures the fixture itself, which has to outlive the generation; generate below waits
        // for the end before it returns.
        request.onChunk = [this](std::string text, std::optional<RuntimeReasoningOutputUpdate>) -> Task<void> {
            const std::lock_guard lock(mutex_);
            chunks_ += text;
            co_return;
        };
        return request;
    }
    // Carries over the fields that shape the prompt and leaves out the token budget and the
    // callbacks. A field forgotten here would make preflight count a different prompt from the one
    // generated on.
    PreflightRequest preflight(const GenerationRequest& generation) {
        PreflightRequest request;
        request.modelID = generation.modelID;
        request.prompt = generation.prompt;
        request.media = generation.media;
        request.sessionID = generation.sessionID;
        request.instructions = generation.instructions;
        return request;
    }
    RuntimeGenerationMetrics generate(GenerationRequest request) { return harness_.await(harness_.engine.generate(std::move(request))); }
    // Hands over the text and empties the buffer in one step, so the next generation in the same
    // test starts from nothing.
    std::string takeChunks() {
        const std::lock_guard lock(mutex_);
        return std::exchange(chunks_, std::string());
    }

    EngineHarness harness_;
    std::mutex mutex_;
    std::string chunks_;
};

TEST_F(CheckpointGenerationTest, OnTheTinyLlamaCheckpointTheLibraryLoopSaysHowItStopped) {
    // Comes before shared(), which reads the fixture tokenizer's folder.
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    const SteeredCheckpoint& checkpoint = SteeredCheckpoint::shared();
    place("CM-RUNS", checkpoint.running);
    place("CM-STOPS", checkpoint.stopping);

    // This checkpoint repeats `token`, which is not its stop token, so the budget of 4 is what
    // ends the run.
    const RuntimeGenerationMetrics length = generate(request("CM-RUNS", 4));
    EXPECT_EQ(length.stopReason, RuntimeGenerationStopReason::length);
    EXPECT_EQ(length.generationTokenCount, 4);
    const std::vector<std::int32_t> generated(4, checkpoint.token);
    EXPECT_EQ(takeChunks(), checkpoint.running->tokenizer()->decode(generated));

    GenerationRequest refused = request("CM-RUNS", 16);
    // Grants at counts 0 and 1 and refuses at 2, so two tokens are produced. In this loop a
    // refusal gives metrics with the reason cancelled, where the BrightArc path throws an error.
    refused.beforeNextToken = [](std::int64_t generated) -> Task<bool> { co_return generated < 2; };
    const RuntimeGenerationMetrics cancelled = generate(refused);
    EXPECT_EQ(cancelled.stopReason, RuntimeGenerationStopReason::cancelled);
    EXPECT_EQ(cancelled.generationTokenCount, 2);
    // Discards the text of the refused run, which would otherwise show up in the last check.
    takeChunks();

    // The first token predicted is already the stop token. It is neither counted nor streamed,
    // hence a count of 0 and no text.
    const RuntimeGenerationMetrics stopped = generate(request("CM-STOPS", 16));
    EXPECT_EQ(stopped.stopReason, RuntimeGenerationStopReason::stop);
    EXPECT_EQ(stopped.generationTokenCount, 0);
    EXPECT_EQ(takeChunks(), "");
}

TEST_F(CheckpointGenerationTest, PreflightCountsThePromptTheGenerationReads) {
    KORVEL_REQUIRE_ENGINE_FIXTURES();
    place("CM-RUNS", SteeredCheckpoint::shared().running);
    // Once without instructions and once with them, since they add to the prompt and both paths
    // have to count them the same way.
    for (const std::optional<std::string>& instructions : {std::optional<std::string>(), std::optional<std::string>("Be brief.")}) {
        const GenerationRequest generation = request("CM-RUNS", 1, instructions);
        const PreflightMeasurement measured = harness_.await(harness_.engine.measurePreflight(preflight(generation)));
        EXPECT_EQ(generate(generation).promptTokenCount, measured.exactPromptTokens) << instructions.value_or("no instructions");
    }
}

// Counts an image as more tokens when it is to be resized, as a processor that honours the
// setting would.
class ResizeSensitiveProcessor final : public models::UserInputProcessor {
public:
    Task<models::LMInput> prepare(models::UserInput input) const override {
        // With two images the count is 5 + 2 * 64 = 133 when resizing is on and 5 + 2 * 16 = 37
        // when it is off, so a difference in that setting between preflight and generation shows
        // in the totals.
        const std::int64_t perImage = input.processing.resize ? 64 : 16;
        const std::int64_t count = 5 + perImage * static_cast<std::int64_t>(input.images.size());
        models::LMInput prepared;
        // Only the number of tokens matters here, so they all have the value 1.
        prepared.text.tokens = mx::Array(std::vector<std::int32_t>(static_cast<std::size_t>(count), 1), {count});
        co_return prepared;
    }
};

TEST_F(CheckpointGenerationTest, PreflightAndGenerationCountImagesAlike) {
    place("CM-SEES", scriptedContainer(std::make_shared<ResizeSensitiveProcessor>()), {Modality::text, Modality::image});
    MediaFixture media;
    GenerationRequest generation = request("CM-SEES", 1);
    generation.sessionID = media.sessionID;
    // The processor counts images and does not look into them, so short texts can serve as their
    // content.
    generation.media = {media.add(Kind::image, "one"), media.add(Kind::image, "two")};

    const PreflightMeasurement measured = harness_.await(harness_.engine.measurePreflight(preflight(generation)));
    // Pins the count to 37, so the comparison on the next line cannot pass with both paths
    // resizing.
    EXPECT_EQ(measured.exactPromptTokens, 5 + 2 * 16);
    EXPECT_EQ(generate(generation).promptTokenCount, measured.exactPromptTokens);
}

}  // namespace
}  // namespace korvel::runtime::test

/*
 * Takes a text-only Gemma 4 checkpoint from a folder on disk to a chat answer. The test writes the
 * checkpoint, loads it as a container, checks the rendered prompt, and works out a greedy answer
 * by calling the model directly. A chat session given the same messages must then produce the same
 * text and token counts.
 */
#include <gtest/gtest.h>

#include "Gemma4TestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELModelFixtures/Gemma4Fixtures.h"
#include "KORVELModels/ChatSession.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models::test {
namespace {

// The stream is taken by value so that it lives in the coroutine's own frame while reading is
// suspended. Elements keep their order, and an empty result ends the loop.
Task<std::vector<Generation>> readAll(AsyncStream<Generation> stream) {
    std::vector<Generation> elements;
    while (auto element = co_await stream.next()) elements.push_back(std::move(*element));
    co_return elements;
}

// A text-only Gemma 4 folder with the real vocabulary and special tokens loads through generic
// loading and answers through a chat session exactly as the network's greedy steps do.
TEST(Gemma4ContainerTest, TextOnlyContainerGeneratesThroughAChatSession) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    nlohmann::json configuration = gemma4DenseConfiguration();
    // The tokenizer's ids index the embedding table, so the table must have a row for each; the
    // image and video ids below also fall inside it.
    configuration["text_config"]["vocab_size"] = 262144;
    configuration["image_token_id"] = 258880;
    configuration["video_token_id"] = 258884;
    korvel::test::TemporaryFolder folder;
    fixtures::CheckpointOptions options = gemma4CheckpointOptions();
    options.tokenizerFolder = fixtures::gemma4TokenizerFolder();
    fixtures::writeCheckpoint(folder.path(), configuration, options);
    const auto container = loadModelContainer(folder.path(), fixtures::sharedGemma4TokenizerLoader());
    EXPECT_EQ(container->configuration().eosTokenIds, (std::set<std::int32_t>{1, 106}));

    const auto processor = std::dynamic_pointer_cast<const LanguageModelInputProcessor>(container->processor());
    ASSERT_TRUE(processor);
    // Must say the same as the session's instructions and message further down, or the two answers
    // would belong to different prompts.
    const std::vector<Chat::Message> chat{Chat::Message::system("Be brief."), Chat::Message::user("Hello there")};
    const std::vector<std::int32_t> prompt = processor->prepareNow(UserInput(chat)).text.tokens.toVector<std::int32_t>();
    EXPECT_EQ(container->tokenizer()->decode(prompt), "<bos><|turn>system\nBe brief.<turn|>\n<|turn>user\nHello there<turn|>\n<|turn>model\n");
    // The decoded text would read the same if the turn marker had been spelled out in several
    // tokens; this shows it is the single id 105.
    EXPECT_EQ(prompt[1], 105);
    // One pixel of three channels with three bytes is a well-formed image, so what is refused is
    // the image itself and not its size.
    EXPECT_TRUE(korvel::test::thrownError<ModelError>(
        [&] { processor->prepareNow(UserInput({Chat::Message::user("What is this?", {DecodedImage{1, 1, 3, {0, 0, 0}}})})); }));

    // The greedy answer, step by step.
    const LanguageModel& model = *container->model();
    KVCacheList caches = model.newCache();
    std::vector<std::int32_t> expected;
    mx::Array logits = model.forward(tokenRow(prompt), caches, true);
    for (int step = 0; step < 4; ++step) {
        // Flattening gives a token id only because the last argument of forward leaves a single
        // row of logits; with a row for each prompt token the index could run past the vocabulary.
        expected.push_back(static_cast<std::int32_t>(mx::argmax(mx::reshape(logits, {-1}), 0).toVector<std::uint32_t>().at(0)));
        // Only the newest token is passed, as the caches already hold everything before it.
        logits = model.forward(tokenRow({expected.back()}), caches, true);
    }

    GenerateParameters parameters;
    parameters.temperature = 0;
    // Equal to the number of greedy steps above, so both answers stop at the same place.
    parameters.maxTokens = 4;
    ChatSession session(container, "Be brief.", parameters);
    ThreadPool pool(1);
    Strand strand(pool);
    // The lambda is a coroutine that reads the session through its capture, which lives in the
    // lambda object and not in the coroutine frame. It therefore has a name and stays in scope
    // until wait returns.
    auto body = [&]() -> Task<std::vector<Generation>> { co_return co_await readAll(session.streamDetails("Hello there")); };
    const std::vector<Generation> elements = start(strand, body()).wait();
    std::string text;
    const GenerateCompletionInfo* info = nullptr;
    for (const Generation& element : elements) {
        if (const std::string* chunk = element.asChunk()) text += *chunk;
        // Points into elements, which has to outlive every use of info.
        if (const GenerateCompletionInfo* last = element.asInfo()) info = last;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->promptTokenCount, static_cast<std::int64_t>(prompt.size()));
    EXPECT_EQ(info->generationTokenCount, 4);
    // Compares the joined text, so it doesn't matter where the stream cut its chunks.
    EXPECT_EQ(text, container->tokenizer()->decode(expected));
}

}  // namespace
}  // namespace korvel::models::test

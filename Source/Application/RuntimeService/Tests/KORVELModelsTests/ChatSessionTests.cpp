/*
 * Runs chat sessions end to end, mostly with scripted or counting models whose answers can be
 * worked out by hand. Each test puts a model, a processor and a tokenizer into a container, opens
 * a session on it and drains the stream from a coroutine, while the model's steps are expected to
 * run apart from the consumer's strand. The checks cover the input built from the session's
 * settings, the text chunks, the closing info, cancellation and cache lifetime. The tests with the
 * Qwen tokenizer need the model fixtures.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELModels/ChatSession.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/TokenizerBridge.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "GenerationTestSupport.h"
#include "ModelFixtureSupport.h"

namespace korvel::models {
namespace {

using test::CountingModel;
using test::FixedProcessor;
using test::LetterTokenizer;
using test::RecordingProcessor;

// With no stop ids given, a generation ends only at the token limit or at the tokenizer's unknown
// token.
std::shared_ptr<ModelContainer> containerOf(std::shared_ptr<const LanguageModel> model, std::shared_ptr<const UserInputProcessor> processor,
                                            std::shared_ptr<const Tokenizer> tokenizer, std::set<std::int32_t> stops = {}) {
    ModelContext context;
    context.configuration.eosTokenIds = std::move(stops);
    context.model = std::move(model);
    context.processor = std::move(processor);
    context.tokenizer = std::move(tokenizer);
    return std::make_shared<ModelContainer>(std::move(context));
}

// Temperature 0 takes the most likely token at each step, so the expected answers are exact.
GenerateParameters greedy(std::optional<std::int64_t> maxTokens = std::nullopt) {
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    return parameters;
}

// What a drained stream delivered, with text and infos kept apart; infoLast records that nothing
// followed the info.
struct Streamed {
    std::vector<std::string> chunks;
    std::vector<GenerateCompletionInfo> infos;
    bool infoLast = false;
};

// Takes the stream by value, so the coroutine's frame owns it across suspensions.
Task<Streamed> readAll(AsyncStream<Generation> stream) {
    Streamed result;
    while (auto element = co_await stream.next()) {
        if (const std::string* chunk = element->asChunk()) result.chunks.push_back(*chunk);
        if (const GenerateCompletionInfo* info = element->asInfo()) result.infos.push_back(*info);
        // Overwritten by each element, so it ends true only if the very last one was an info.
        result.infoLast = element->asInfo() != nullptr;
    }
    co_return result;
}

Streamed stream(ChatSession& session, std::string prompt) {
    ThreadPool pool(1);
    Strand strand(pool);
    // The closure is a named local because the coroutine reads its captures through it after
    // suspending; the wait below returns only when the coroutine is done.
    auto body = [&]() -> Task<Streamed> { co_return co_await readAll(session.streamDetails(std::move(prompt))); };
    return start(strand, body()).wait();
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string text;
    for (const auto& chunk : chunks) text += chunk;
    return text;
}

TEST(ChatSessionTest, BuildsTheInputFromItsSettingsAndStreamsTheAnswer) {
    auto model = std::make_shared<CountingModel>();
    auto processor = std::make_shared<RecordingProcessor>(std::make_shared<FixedProcessor>(std::vector<std::int32_t>{9, 9, 3}));
    auto tokenizer = std::make_shared<LetterTokenizer>();
    UserInput::Processing processing;
    processing.resize = UserInput::ImageSize{512, 512};
    const nlohmann::json context = {{"enable_thinking", false}};
    ChatSession session(containerOf(model, processor, tokenizer, {7}), "Be brief.", greedy(), processing, context);

    // The prompt ends in 3: the model says 4, 5, 6 and then the stop id 7.
    const Streamed answer = stream(session, "Hi");
    // The tokenizer's letters count from 0 as "a", so ids 4, 5 and 6 read "e", "f" and "g".
    EXPECT_EQ(answer.chunks, (std::vector<std::string>{"e", "f", "g"}));
    ASSERT_EQ(answer.infos.size(), 1u);
    EXPECT_TRUE(answer.infoLast);
    EXPECT_EQ(answer.infos[0].stopReason, GenerateStopReason::stop);
    EXPECT_EQ(answer.infos[0].promptTokenCount, 3);
    // The stop id 7 ends the answer but is neither streamed nor counted.
    EXPECT_EQ(answer.infos[0].generationTokenCount, 3);

    ASSERT_EQ(processor->inputs.size(), 1u);
    const UserInput& input = processor->inputs[0];
    const auto* messages = std::get_if<std::vector<Chat::Message>>(&input.prompt);
    ASSERT_NE(messages, nullptr);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].role, Chat::Role::system);
    EXPECT_EQ((*messages)[0].content, "Be brief.");
    EXPECT_EQ((*messages)[1].role, Chat::Role::user);
    EXPECT_EQ((*messages)[1].content, "Hi");
    EXPECT_EQ(input.processing, processing);
    EXPECT_EQ(input.additionalContext, context);
    EXPECT_FALSE(input.tools.has_value());

    // Without instructions only the prompt goes in, in the role asked for, with its media; the
    // tokenizer's unknown token ends a generation like a stop id.
    tokenizer->unknown = 5;
    // No stop ids here, so only the unknown token can end the answer: after 3 the model says 4,
    // which is "e", and then 5. The processor is the one used above, so this session's input is
    // recorded at index 1.
    ChatSession bare(containerOf(model, processor, tokenizer), std::nullopt, greedy());
    const std::vector<InputImage> images = {DecodedImage{1, 1, 3, {1, 2, 3}}};
    auto body = [&]() -> Task<Streamed> { co_return co_await readAll(bare.streamDetails("Note", Chat::Role::assistant, images)); };
    ThreadPool pool(1);
    const Streamed second = start(pool, body()).wait();
    EXPECT_EQ(joined(second.chunks), "e");
    EXPECT_EQ(second.infos.at(0).stopReason, GenerateStopReason::stop);
    const auto& chat = std::get<std::vector<Chat::Message>>(processor->inputs.at(1).prompt);
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(chat[0].role, Chat::Role::assistant);
    EXPECT_EQ(processor->inputs.at(1).images.size(), 1u);
}

TEST(ChatSessionTest, AbandonedStreamStopsTheProducerAndClearDropsTheCaches) {
    auto model = std::make_shared<CountingModel>();
    // At 1 ms a step, the 100000 tokens allowed would take well over a minute, so a small step
    // count shows that the cancellation reached the producer.
    model->beforeStep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    ChatSession session(containerOf(model, std::make_shared<FixedProcessor>(std::vector<std::int32_t>{1}), std::make_shared<LetterTokenizer>()),
                        std::nullopt, greedy(100000));
    ThreadPool pool(1);
    Strand strand(pool);
    auto consumer = [&]() -> Task<int> {
        auto answer = session.streamDetails(std::string("x"));
        int chunks = 0;
        // Two chunks prove that the producer is in the middle of its answer when the stream is
        // cancelled.
        while (chunks < 2) {
            auto element = co_await answer.next();
            if (element && element->asChunk()) ++chunks;
        }
        answer.cancel();
        // Cancelling only asks the producer to stop; the step count is final once this wait
        // returns, so it must be read afterwards.
        co_await session.synchronize();
        co_return model->steps.load();
    };
    const int stepsWhenSynchronized = start(strand, consumer()).wait();
    // Long enough for a producer still running to take many more steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(model->steps.load(), stepsWhenSynchronized);
    EXPECT_LT(stepsWhenSynchronized, 2000);

    ASSERT_FALSE(model->madeCaches.empty());
    // The model keeps only weak references, so a live cache here is held by the session, ready for
    // a next turn. After clear nothing may hold one.
    EXPECT_FALSE(model->madeCaches[0].expired());
    session.clear();
    for (const auto& cache : model->madeCaches) EXPECT_TRUE(cache.expired());
}

TEST(ChatSessionTest, TheConsumersStrandRunsOtherJobsWhileTheModelComputes) {
    auto model = std::make_shared<CountingModel>();
    std::atomic<bool> released{false};
    std::atomic<bool> heldInVain{false};
    // The second step waits for a job of the consumer's strand; a producer on that strand would
    // wait in vain.
    model->beforeStep = [&] {
        // One step is done at this point, so only the second is held up; the others pass straight
        // through.
        if (model->steps.load() != 1) return;
        // The deadline turns a producer stuck on the consumer's strand into a failed expectation
        // instead of a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!released.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        heldInVain = !released.load();
    };
    ChatSession session(containerOf(model, std::make_shared<FixedProcessor>(std::vector<std::int32_t>{1}), std::make_shared<LetterTokenizer>()),
                        std::nullopt, greedy(3));
    ThreadPool pool(1);
    Strand strand(pool);
    auto consumer = [&]() -> Task<Streamed> {
        auto answer = session.streamDetails(std::string("x"));
        // The consumer is itself running on the strand, so this job can run only once readAll
        // suspends and frees it.
        strand.post([&] { released = true; });
        co_return co_await readAll(std::move(answer));
    };
    const Streamed answer = start(strand, consumer()).wait();
    EXPECT_FALSE(heldInVain.load());
    // The prompt ends in 1, so the three tokens allowed are 2, 3 and 4, and the limit ends the
    // answer, not a stop id.
    EXPECT_EQ(joined(answer.chunks), "cde");
    EXPECT_EQ(answer.infos.at(0).stopReason, GenerateStopReason::length);
}

TEST(ChatSessionTest, RefusesCacheSettingsItCannotHonourBeforeAnyModelStep) {
    // Each setting is applied alone to fresh parameters, so that one refusal cannot hide the lack
    // of the other.
    for (const auto& set : std::vector<std::function<void(GenerateParameters&)>>{[](GenerateParameters& p) { p.kvBits = 4; },
                                                                              [](GenerateParameters& p) { p.maxKVSize = 1024; }}) {
        auto model = std::make_shared<CountingModel>();
        GenerateParameters parameters = greedy(4);
        set(parameters);
        ChatSession session(containerOf(model, std::make_shared<FixedProcessor>(std::vector<std::int32_t>{1}), std::make_shared<LetterTokenizer>()),
                            std::nullopt, parameters);
        // The call itself must throw, before any stream exists to be read.
        EXPECT_THROW((void)session.streamDetails("x"), ModelError);
        EXPECT_EQ(model->steps.load(), 0);
    }
}

// The Qwen 3 fixture tokenizer as the model library sees it.
std::shared_ptr<const Tokenizer> qwenTokenizer() {
    // Loaded once, at the first call, and shared by the tests. They check for the fixtures before
    // calling, since the folder is read here.
    static const std::shared_ptr<const Tokenizer> tokenizer = TokenizerFolderLoader().load(fixtures::qwen3TokenizerFolder());
    return tokenizer;
}

TEST(ChatSessionQwenTest, InstructionsAndContextReachTheTemplate) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const auto tokenizer = qwenTokenizer();
    auto processor = std::make_shared<RecordingProcessor>(std::make_shared<LanguageModelInputProcessor>(tokenizer));
    const nlohmann::json context = {{"enable_thinking", false}};
    ChatSession session(containerOf(std::make_shared<CountingModel>(), processor, tokenizer), "Be brief.", greedy(2), {}, context);
    const Streamed answer = stream(session, "What is 2 + 2?");

    ASSERT_EQ(processor->prepared.size(), 1u);
    const std::vector<std::int32_t> prompt = processor->prepared[0].text.tokens.toVector<std::int32_t>();
    // The empty think block is the template's answer to enable_thinking being false, so it shows
    // that the context got through.
    EXPECT_EQ(tokenizer->decode(prompt),
              "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nWhat is 2 + 2?<|im_end|>\n"
              "<|im_start|>assistant\n<think>\n\n</think>\n\n");
    const nlohmann::ordered_json messages = {{{"role", "system"}, {"content", "Be brief."}},
                                             {{"role", "user"}, {"content", "What is 2 + 2?"}}};
    // The session must add nothing of its own: applying the template directly to the same two
    // messages gives the same ids.
    EXPECT_EQ(prompt, tokenizer->applyChatTemplate(messages, nullptr, context));
    ASSERT_EQ(answer.infos.size(), 1u);
    EXPECT_EQ(answer.infos[0].promptTokenCount, static_cast<std::int64_t>(prompt.size()));
    EXPECT_EQ(answer.infos[0].generationTokenCount, 2);
}

// The byte-level alphabet: printable bytes stand for themselves, the others for 256 + n.
std::string byteLevelToken(std::uint8_t byte) {
    // 0xAD, the soft hyphen, is left out although its neighbours count as printable.
    const auto printable = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; };
    int codePoint = byte;
    if (!printable(byte)) {
        codePoint = 256;
        // Counts the unprintable bytes below this one. For a space, 0x20, there are 32 of them, so
        // it becomes 256 + 32 = 288, or U+0120.
        for (int b = 0; b < byte; ++b) codePoint += printable(b) ? 0 : 1;
    }
    std::string text;
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else {
        // Two bytes are enough, as the highest code point is 323, for 0xAD. U+0120 gives 0xC4
        // 0xA0.
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return text;
}

// Emits `script`, one token per step, whatever it is given.
class ScriptedModel final : public LanguageModel {
public:
    explicit ScriptedModel(std::vector<std::int32_t> script) : script_(std::move(script)) {}
    mx::Array forward(const mx::Array&, const KVCacheList&, bool) const override {
        // Every call uses up one entry, whatever the number of tokens passed in, and at throws if
        // the script runs out.
        const std::int32_t token = script_.at(static_cast<std::size_t>(step_++));
        // The row is only as wide as the largest scripted id needs, not the whole vocabulary.
        const std::int32_t size = *std::max_element(script_.begin(), script_.end()) + 1;
        std::vector<float> row(static_cast<std::size_t>(size), 0);
        // The others stay at 0, so a greedy choice must take this token.
        row[static_cast<std::size_t>(token)] = 10;
        return mx::Array(row, {1, 1, size});
    }
    std::vector<int> kvHeads() const override { return {}; }

private:
    std::vector<std::int32_t> script_;
    // Mutable because forward is const. It is never reset, so an instance plays its script once.
    mutable int step_ = 0;
};

TEST(ChatSessionQwenTest, CharactersSplitOverByteTokensArriveWhole) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const auto tokenizer = qwenTokenizer();
    std::vector<std::int32_t> script;
    // One token for each UTF-8 byte: 2 for the first character and 4 for each of the other two, 10
    // in all.
    for (const unsigned char byte : std::string("é👍🏽")) {
        const auto id = tokenizer->tokenToID(byteLevelToken(byte));
        ASSERT_TRUE(id.has_value()) << int(byte);
        script.push_back(*id);
    }
    const std::int32_t end = *tokenizer->eosTokenID();
    script.push_back(end);
    ChatSession session(containerOf(std::make_shared<ScriptedModel>(script), std::make_shared<LanguageModelInputProcessor>(tokenizer),
                                    tokenizer, {end}),
                        std::nullopt, greedy());
    const Streamed answer = stream(session, "Say it.");
    // No chunk may carry part of a character: its text waits until the last of its bytes has
    // arrived.
    EXPECT_EQ(answer.chunks, (std::vector<std::string>{"é", "👍", "🏽"}));
    ASSERT_EQ(answer.infos.size(), 1u);
    // The 10 byte tokens, without the end token that closes the script.
    EXPECT_EQ(answer.infos[0].generationTokenCount, 10);
    EXPECT_EQ(answer.infos[0].stopReason, GenerateStopReason::stop);
}

// A real network through the session: windows of the prefill continue the caches exactly as one
// pass over the prompt does.
TEST(ChatSessionQwenTest, PrefillWindowsGiveTheSameAnswerAsOnePass) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    // Must come before the load, which finds the architecture through the registry.
    fixtures::registerStandInModel();
    fixtures::writeCheckpoint(folder.path(), fixtures::standInConfiguration());
    const auto container = LLMModelFactory().loadContainer(folder.path(), TokenizerFolderLoader());
    std::vector<std::int32_t> prompt;
    // Ids 11, 48, 85 and so on, wrapping at 512: i = 14 gives 529, hence 17. All 21 differ, as 37
    // and 512 share no factor, so a token placed wrongly can change the answer.
    for (int i = 0; i < 21; ++i) prompt.push_back((i * 37 + 11) % 512);
    // Replaces the loaded processor, so the text passed to the session below has no effect.
    container->setProcessor(std::make_shared<FixedProcessor>(prompt));

    std::vector<std::string> answers;
    // A window of 4 splits the 21 prompt tokens into several passes, while 512 takes them in one.
    for (const std::int64_t window : {4, 512}) {
        GenerateParameters parameters = greedy(12);
        parameters.prefillStepSize = window;
        ChatSession session(container, std::nullopt, parameters);
        const Streamed answer = stream(session, "ignored");
        ASSERT_EQ(answer.infos.size(), 1u);
        EXPECT_EQ(answer.infos[0].promptTokenCount, 21);
        answers.push_back(joined(answer.chunks));
    }
    EXPECT_EQ(answers[0], answers[1]);
    // Two empty answers would also be equal and prove nothing.
    EXPECT_FALSE(answers[0].empty());
}

}  // namespace
}  // namespace korvel::models

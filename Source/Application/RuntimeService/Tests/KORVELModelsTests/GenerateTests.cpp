/*
 * Runs generateTokens on a CountingModel, whose next token is known in advance, so text, token
 * counts, stop reason and model steps can be checked exactly. The run helper makes fresh caches,
 * starts the task on generationExecutor, blocks until it ends and hands back both the elements
 * that were emitted and the final info. The small builders supply the other inputs: a prompt,
 * greedy parameters and rules that spell tokens as letters. Limits, the hook, cancellation,
 * penalties and refused requests are each tested through that one path.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModels/Generate.h"
#include "KORVELModels/GenerationExecutor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "GenerationTestSupport.h"

namespace korvel::models {
namespace {

using test::CountingModel;

// Token t reads as the letter 'a' + t.
TokenTextRules letters(std::unordered_set<std::int32_t> stopTokenIDs = {}) {
    // The model's tokens stay below 16, so each becomes one character from 'a' to 'p'. A text is
    // therefore as long as its token count, which the hook test relies on.
    return {std::move(stopTokenIDs), [](std::span<const std::int32_t> ids) {
                std::string text;
                for (const std::int32_t id : ids) text += static_cast<char>('a' + id);
                return text;
            }};
}

// Builds a one-dimensional prompt, without a batch axis. An empty list gives shape {0}, which is
// the empty prompt the refusal test needs.
LMInput promptOf(std::vector<std::int32_t> tokens) {
    LMInput input;
    input.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
    return input;
}

// Temperature 0 makes the choice repeatable: the highest logit wins. Without maxTokens a run needs
// a stop token, the hook or a cancellation to end, because the model's predictions wrap around and
// go on forever.
GenerateParameters greedy(std::optional<std::int64_t> maxTokens = std::nullopt) {
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = maxTokens;
    return parameters;
}

struct Outcome {
    std::string text;
    std::vector<Generation> elements;
    GenerateCompletionInfo info;
};

// Blocks the calling thread until generation ends, so hooks may refer to locals of the test.
Outcome run(std::shared_ptr<const LanguageModel> model, LMInput input, GenerateParameters parameters, TokenTextRules text,
            BeforeNextToken beforeNextToken = {}, std::stop_token stop = {}) {
    // Shared with the emit callback below, which keeps the outcome alive for as long as the
    // callback itself exists.
    auto outcome = std::make_shared<Outcome>();
    // Made in its own statement because the model is moved from in the call below, and the order
    // in which arguments are evaluated is not fixed.
    const KVCacheList caches = model->newCache();
    outcome->info = start(generationExecutor(),
                          generateTokens(std::move(model), std::move(input), caches, std::move(parameters), std::move(text),
                                         std::move(beforeNextToken),
                                         [outcome](Generation element) {
                                             // The chunk is a pointer into the element, so it has
                                             // to be read before the element is moved away.
                                             if (const std::string* chunk = element.asChunk()) outcome->text += *chunk;
                                             outcome->elements.push_back(std::move(element));
                                         }),
                          std::move(stop))
                        .wait();
    return *outcome;
}

// An ASSERT that fails here leaves this helper but not the test that called it.
void expectOneInfoLast(const Outcome& outcome) {
    ASSERT_FALSE(outcome.elements.empty());
    // Writing the bound as i + 1 < size avoids the unsigned wraparound that size - 1 would have on
    // an empty list.
    for (std::size_t i = 0; i + 1 < outcome.elements.size(); ++i) EXPECT_EQ(outcome.elements[i].asInfo(), nullptr) << i;
    const GenerateCompletionInfo* info = outcome.elements.back().asInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->generationTokenCount, outcome.info.generationTokenCount);
    for (const double time : {info->promptTime, info->generateTime}) {
        EXPECT_TRUE(std::isfinite(time));
        // Zero is accepted, since a step on this model can be shorter than the clock resolves.
        EXPECT_GE(time, 0);
    }
}

TEST(GenerateTest, PrefillsInWindowsAndEndsAtAStopTokenWithoutEmittingIt) {
    auto model = std::make_shared<CountingModel>();
    GenerateParameters parameters = greedy();
    parameters.prefillStepSize = 2;
    // Prompt ends in 3, so the model says 4, 5, 6, then the stop token 7.
    const Outcome outcome = run(model, promptOf({9, 9, 9, 9, 3}), parameters, letters({7}));

    // Tokens 4, 5 and 6 read as "efg". The stop token 7 costs a model step but is neither spelled
    // nor counted, so six steps (three for the prompt, three more) give a count of 3.
    EXPECT_EQ(outcome.text, "efg");
    EXPECT_EQ(outcome.info.stopReason, GenerateStopReason::stop);
    EXPECT_EQ(outcome.info.generationTokenCount, 3);
    EXPECT_EQ(outcome.info.promptTokenCount, 5);
    expectOneInfoLast(outcome);
    // Two whole windows, one step over the rest, then one step per token; the head only ever at
    // the last position.
    EXPECT_EQ(model->shapes, (std::vector<mx::Shape>{{1, 2}, {1, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}));
    EXPECT_EQ(model->lastOnly, std::vector<bool>(6, true));
}

// The hook is asked before each token with the number generated so far. With a limit of 3 it hears
// 0, 1 and 2 and is not asked again once the limit is reached; refusing at 2 leaves the two tokens
// "bc".
TEST(GenerateTest, MaxTokensAndTheBeforeNextTokenHookBoundTheOutput) {
    struct Case {
        const char* name;
        std::int64_t refuseAt;  // the hook answers false for this count
        std::vector<std::int64_t> asked;
        std::string text;
        GenerateStopReason reason;
    };
    const std::vector<Case> cases = {
        {"length", -1, {0, 1, 2}, "bcd", GenerateStopReason::length},
        {"refused at 2", 2, {0, 1, 2}, "bc", GenerateStopReason::cancelled},
        {"refused at 0", 0, {0}, "", GenerateStopReason::cancelled},
    };
    for (const Case& c : cases) {
        auto model = std::make_shared<CountingModel>();
        auto asked = std::make_shared<std::vector<std::int64_t>>();
        // A lambda coroutine reads its captures through the closure object, so the closure must
        // outlive the task it returns; the parameter is copied into the coroutine.
        const BeforeNextToken hook = [asked, refuseAt = c.refuseAt](std::int64_t generated) -> Task<bool> {
            asked->push_back(generated);
            co_return generated != refuseAt;
        };
        const Outcome outcome = run(model, promptOf({0}), greedy(3), letters(), hook);
        EXPECT_EQ(*asked, c.asked) << c.name;
        EXPECT_EQ(outcome.text, c.text) << c.name;
        EXPECT_EQ(outcome.info.stopReason, c.reason) << c.name;
        EXPECT_EQ(outcome.info.generationTokenCount, static_cast<std::int64_t>(c.text.size())) << c.name;
        // The step over the one-token prompt already yields the first token, so steps equal
        // tokens. One more step would mean the model ran ahead of the hook or the limit.
        EXPECT_EQ(model->steps.load(), static_cast<int>(c.text.size())) << c.name;
        expectOneInfoLast(outcome);
    }
}

TEST(GenerateTest, TheTasksCancellationEndsItBeforeTheNextModelStep) {
    auto model = std::make_shared<CountingModel>();
    std::stop_source source;
    const BeforeNextToken hook = [&source](std::int64_t generated) -> Task<bool> {
        // The stop is requested while the hook is asked about the third token, and the hook still
        // answers true. What ends the run is thus the stop token, not a refusal, and the third
        // model step does not happen.
        if (generated == 2) source.request_stop();
        co_return true;
    };
    const Outcome outcome = run(model, promptOf({0}), greedy(), letters(), hook, source.get_token());
    EXPECT_EQ(outcome.text, "bc");
    EXPECT_EQ(outcome.info.stopReason, GenerateStopReason::cancelled);
    EXPECT_EQ(model->steps.load(), 2);
    expectOneInfoLast(outcome);
}

TEST(GenerateTest, PenaltiesSeeThePromptAndTheOutput) {
    // Token 1 follows 0 by a hair over token 2; a repetition penalty on the prompt's 1 tips it.
    auto model = std::make_shared<CountingModel>();
    model->bias[2] = 19.9f;
    // One token is enough, as the test is about the first choice after the prompt.
    GenerateParameters parameters = greedy(1);
    EXPECT_EQ(run(model, promptOf({0}), parameters, letters()).text, "b");
    parameters.repetitionPenalty = 1.1f;
    // The prompt still ends in 0, so token 1 is predicted with 20 against 19.9 for token 2.
    // Dividing by 1.1 brings token 1 down to about 18.2, and token 2 wins.
    EXPECT_EQ(run(model, promptOf({1, 0}), parameters, letters()).text, "c");
}

TEST(GenerateTest, RefusesBeforeAnyModelStep) {
    struct Case {
        const char* name;
        std::function<void(GenerateParameters&)> set;
        LMInput input;
    };
    const std::vector<Case> cases = {
        {"kvBits 4", [](GenerateParameters& p) { p.kvBits = 4; }, promptOf({1})},
        {"maxKVSize 1024", [](GenerateParameters& p) { p.maxKVSize = 1024; }, promptOf({1})},
        {"empty prompt", [](GenerateParameters&) {}, promptOf({})},
        {"a batch of two", [](GenerateParameters&) {},
         [] {
             LMInput input;
             // promptOf builds one-dimensional prompts, so two rows of three tokens are made by
             // hand.
             input.text.tokens = mx::zeros({2, 3}, mx::int32);
             return input;
         }()},
    };
    for (const Case& c : cases) {
        auto model = std::make_shared<CountingModel>();
        // Fresh parameters for each case keep one case's setting from causing the next one's
        // refusal.
        GenerateParameters parameters = greedy(4);
        c.set(parameters);
        EXPECT_THROW(run(model, c.input, parameters, letters()), ModelError) << c.name;
        // The throw alone could come from halfway through; zero steps show that no prefill was
        // started.
        EXPECT_EQ(model->steps.load(), 0) << c.name;
    }
}

}  // namespace
}  // namespace korvel::models

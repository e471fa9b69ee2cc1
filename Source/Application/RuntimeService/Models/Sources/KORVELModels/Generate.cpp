/*
 * Drives a generation token by token: an iterator yields token ids, a detokenizer turns them into
 * text, and `emit` receives the pieces as they become complete. The token limit, a stop token, a
 * refusing hook and a cancellation all lead to one shared ending, which flushes held-back text,
 * fills in the timings and emits the info. Any other exception leaves the coroutine without an
 * info.
 */
#include "KORVELModels/Generate.h"

#include <chrono>
#include <optional>

#include "KORVELArray/ThreadPool.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/TokenIterator.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELTokenizers/KORVELStreamingDetokenizer.h"

namespace korvel::models {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Task<GenerateCompletionInfo> generateTokens(std::shared_ptr<const LanguageModel> model, LMInput input, KVCacheList caches,
                                            GenerateParameters parameters, TokenTextRules text, BeforeNextToken beforeNextToken,
                                            std::function<void(Generation)> emit) {
    if (!model) throw ModelError("A generation needs a model.");
    if (!text.decode) throw ModelError("A generation needs the tokenizer's decoding.");
    const Clock::time_point start = Clock::now();
    // The iterator is given the model by reference; the shared pointer in the coroutine's
    // parameters keeps the model alive across suspensions.
    TokenIterator iterator(std::move(input), *model, std::move(caches), parameters);
    KORVELStreamingDetokenizer detokenizer(text.decode);
    const std::stop_token stop = co_await currentStopToken();

    GenerateCompletionInfo info;
    info.promptTokenCount = iterator.promptTokenCount();
    // Running into the token limit is the one exit that sets no reason, so it is preset here. With
    // a limit of 0 the loop never runs and the result is `length` with no tokens.
    info.stopReason = GenerateStopReason::length;
    std::optional<Clock::time_point> firstToken;
    std::int64_t generated = 0;
    // The array library's threads keep polling through the token loop, so that a step's calls
    // and the gaps between steps never put them to sleep; not while the hook may wait elsewhere.
    std::optional<mx::ThreadPool::Awake> awake;
    awake.emplace(mx::ThreadPool::shared());
    while (!parameters.maxTokens || generated < *parameters.maxTokens) {
        if (beforeNextToken) {
            // A hook that notices the task's cancellation ends the generation like a no.
            bool proceed = false;
            awake.reset();
            try {
                proceed = co_await beforeNextToken(generated);
            } catch (const CancellationError&) {
                proceed = false;
            }
            awake.emplace(mx::ThreadPool::shared());
            if (!proceed) {
                info.stopReason = GenerateStopReason::cancelled;
                break;
            }
        }
        std::int32_t token = 0;
        try {
            token = iterator.next(stop);
        } catch (const CancellationError&) {
            info.stopReason = GenerateStopReason::cancelled;
            break;
        }
        // Taken before the stop check, so a generation whose first token is a stop token still has
        // a measured prompt time, with a count of 0.
        if (!firstToken) firstToken = Clock::now();
        if (text.stopTokenIDs.contains(token)) {
            info.stopReason = GenerateStopReason::stop;
            break;
        }
        ++generated;
        std::string chunk = detokenizer.append(token);
        // An empty chunk means the text so far ends in an unfinished character; it comes out with
        // a later token or in the final flush.
        if (!chunk.empty()) emit(Generation::chunk(std::move(chunk)));
    }
    awake.reset();
    std::string rest = detokenizer.finish();
    if (!rest.empty()) emit(Generation::chunk(std::move(rest)));

    const Clock::time_point end = Clock::now();
    info.generationTokenCount = generated;
    info.promptTime = secondsBetween(start, firstToken.value_or(end));
    info.generateTime = firstToken ? secondsBetween(*firstToken, end) : 0;
    emit(Generation::info(info));
    co_return info;
}

}  // namespace korvel::models

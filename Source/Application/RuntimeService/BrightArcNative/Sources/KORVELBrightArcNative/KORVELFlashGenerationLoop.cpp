/*
 * Carries one prepared request through two coroutines. `run` does the admission and the set-up,
 * opens the request in the runtime, awaits `decodeOpened` and closes the request whether that
 * returned or threw. Both work on one `Decoding`, which lives in `run`'s frame and is passed by
 * reference, so `run` has to stay suspended until the decoding is over. In each step the logits
 * give a token, the token's text passes the segment decoder, then the stop filter, then the output
 * shaping, and what comes out goes to `onChunk`. The next forward pass comes last, and only if
 * another token is wanted.
 */
#include "KORVELBrightArcNative/KORVELFlashGenerationLoop.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <set>

#include "KORVELArray/Memory.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"
#include "KORVELBrightArcNative/KORVELFlashOutputShaping.h"
#include "KORVELBrightArcNative/KORVELFlashSampler.h"
#include "KORVELBrightArcNative/KORVELFlashSegmentDecoder.h"
#include "KORVELBrightArcNative/KORVELFlashStopFilter.h"
#include "KORVELCore/ModelOutput/KORVELRuntimeReasoningProjector.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SystemUptime.h"

namespace korvel::brightarc {

namespace {

using Loop = KORVELFlashGenerationLoop;
using Stage = RuntimeRequestProgressStage;

constexpr std::int64_t vocabularySize = KORVELFlashNativeExecutor::vocabularySize;

// Lets other work of the executor run before the loop goes on. It always re-posts: going straight
// on would resume each step inside the previous one's frames, and a long generation would run out
// of stack.
struct Reschedule {
    korvel::Executor& executor;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { executor.post([handle] { handle.resume(); }); }
    void await_resume() const noexcept {}
};

// An empty callback makes this finish at once, so the loop can report without testing for one. The
// callback is held by reference and must outlive the await; the loop passes the one stored in
// `Decoding`.
Task<void> report(const KORVELFlashExecutor::ProgressCallback& onProgress, Stage stage, std::int64_t done, std::int64_t total,
                  double elapsed) {
    if (!onProgress) co_return;
    // Named task: g++ 12 can destroy temporaries inside a co_await twice.
    Task<void> reporting = onProgress(RuntimeRequestProgress{stage, done, total, elapsed});
    co_await std::move(reporting);
}

Task<void> deliver(const KORVELFlashExecutor::ChunkCallback& onChunk, KORVELFlashOutputShaping::Chunk chunk) {
    if (!onChunk) co_return;
    Task<void> delivering = onChunk(std::move(chunk.text), std::move(chunk.update));
    co_await std::move(delivering);
}

// Without a callback the answer is yes, and the token limit alone bounds the number of steps.
Task<bool> mayContinue(const KORVELFlashExecutor::BeforeNextToken& beforeNextToken, std::int64_t step) {
    if (!beforeNextToken) co_return true;
    Task<bool> asking = beforeNextToken(step);
    co_return co_await std::move(asking);
}

// What the decoding needs once the request is open.
struct Decoding {
    Loop::Executor executor;
    std::shared_ptr<const KORVELFlashPrepared> prepared;
    UUID requestID;
    std::int64_t maxTokens = 0;
    // The token limit times the longest decoded token, which is the most text the request can
    // produce; the segment decoder gets it as its maximum.
    std::uint64_t outputBytes = 0;
    std::shared_ptr<KORVELFlashCancellation> cancellation;
    std::optional<KORVELReasoningOutputContract> reasoningContract;
    KORVELFlashExecutor::BeforeNextToken beforeNextToken;
    KORVELFlashExecutor::ProgressCallback onProgress;
    KORVELFlashExecutor::ChunkCallback onChunk;
    KORVELFlashConstrainedDecoder::Constraint constraint;
    // Set only when `constraint.needed` is true; its absence means tokens are sampled without a
    // mask.
    std::optional<KORVELFlashConstrainedDecoder> decoder;
    double start = 0;
};

Task<RuntimeGenerationMetrics> decodeOpened(Decoding& state) {
    const std::stop_token stop = co_await currentStopToken();
    korvel::Executor& here = co_await currentExecutor();
    Loop::Executor& executor = state.executor;
    KORVELFlashGenerationRuntime& runtime = executor.runtime;
    const KORVELFlashCancellation* flag = state.cancellation.get();
    const auto guard = [&executor, stop](std::uint64_t bytes) { executor.guard(bytes, stop); };
    // The test that is repeated throughout the request and also handed to the runtime: first the
    // caller's flag, then the task's own stop token, then the guard with 0 further bytes, which
    // asks for no new memory.
    const std::function<void()> check = [&executor, flag, stop] {
        if (flag != nullptr && flag->isCancelled()) throw CancellationError();
        checkCancellation(stop);
        executor.guard(0, stop);
    };
    const KORVELFlashPrepared& prepared = *state.prepared;
    const KORVELFlashRequest& request = prepared.request;
    const UUID& id = state.requestID;

    // The sampler, segment decoder and stop filter carry state from token to token, so they are
    // made once per request and stay outside the loop.
    KORVELFlashSampler sampler(request);
    KORVELFlashSegmentDecoder segments;
    segments.maximumBytes = state.outputBytes;
    KORVELFlashStopFilter stopFilter(request.generation ? request.generation->stop : std::vector<std::string>{});
    std::optional<KORVELRuntimeReasoningProjector> projector;
    if (state.reasoningContract) {
        projector = KORVELRuntimeReasoningProjector::make(*state.reasoningContract, request.generation && request.generation->enableThinking);
    }
    // A grammar or active tools mean the end is built from the whole collected output by
    // `shapedEnd`; other requests only need what `unshapedEnd` still has to hand over.
    const bool shaped = state.constraint.needed || !request.activeTools().empty();
    const KORVELFlashSegmentDecoder::Decode decode = KORVELFlashSegmentDecoder::decoding(runtime.tokenizer());
    const std::vector<std::int64_t>& eos = runtime.eosTokenIDs();

    if (prepared.mediaPrompt) {
        const double mediaStart = systemUptime();
        // The runtime reports while it encodes; the reports are handed on in order once it is done.
        std::vector<std::pair<std::int64_t, std::int64_t>> reported;
        // Runs parallel to `reported`, one entry for each report. The time is taken inside the
        // callback, so a report handed on later still carries the moment it was made.
        std::vector<double> elapsed;
        runtime.bindMedia(id, *prepared.mediaPrompt, prepared.mediaInputs, guard, check,
                          [&](std::int64_t done, std::int64_t total) {
                              reported.emplace_back(done, total);
                              elapsed.push_back(systemUptime() - mediaStart);
                          },
                          stop);
        for (std::size_t r = 0; r < reported.size(); ++r) {
            Task<void> reporting = report(state.onProgress, Stage::analyzingImages, reported[r].first, reported[r].second, elapsed[r]);
            co_await std::move(reporting);
        }
    }

    // The prompt in chunks: only the last asks for logits.
    const auto n = static_cast<std::int64_t>(prepared.tokens.size());
    const double prefillStart = systemUptime();
    {
        Task<void> reporting = report(state.onProgress, Stage::readingInput, 0, n, 0.0);
        co_await std::move(reporting);
    }
    // Links the steps: the last prompt chunk fills it, and each later forward pass replaces it. An
    // empty prompt runs no chunk and leaves it unset, which the shape test in the decoding loop
    // turns into "logits_shape".
    std::optional<mx::Array> logits;
    std::vector<std::int64_t> chunk;
    chunk.reserve(Loop::prefillChunkTokens);
    for (std::int64_t begin = 0; begin < n; begin += Loop::prefillChunkTokens) {
        check();
        const std::int64_t end = std::min(begin + Loop::prefillChunkTokens, n);
        chunk.assign(prepared.tokens.begin() + begin, prepared.tokens.begin() + end);
        // True while tokens remain after this chunk. With 70 tokens the chunks are 0 to 32, 32 to
        // 64 and 64 to 70, and only the third calls `forward`. With 64 tokens the second chunk is
        // already the last, because 32 + 32 is not below 64.
        if (begin + Loop::prefillChunkTokens < n) {
            runtime.prefill(chunk, id, check, stop);
        } else {
            logits = runtime.forward(chunk, id, check, stop);
        }
        Task<void> reporting = report(state.onProgress, Stage::readingInput, end, n, systemUptime() - prefillStart);
        co_await std::move(reporting);
        co_await Reschedule{here};
    }

    const double decodeStart = systemUptime();
    {
        Task<void> reporting = report(state.onProgress, Stage::generating, 0, state.maxTokens, 0.0);
        co_await std::move(reporting);
    }
    std::vector<std::int32_t> generated;
    // Only a starting capacity: a limit of 100 reserves 100 entries, a limit of 100000 reserves
    // 4096 and the vector grows if the output gets that long.
    generated.reserve(static_cast<std::size_t>(std::min<std::int64_t>(state.maxTokens, 4096)));
    std::vector<std::int64_t> step(1);
    std::string output;
    RuntimeGenerationStopReason reason = RuntimeGenerationStopReason::length;
    for (std::int64_t i = 0; i < state.maxTokens; ++i) {
        // At this point `i` equals the number of tokens generated so far, since each earlier step
        // that did not leave the loop added exactly one.
        Task<bool> asking = mayContinue(state.beforeNextToken, i);
        if (!co_await std::move(asking)) throw KORVELFlashIncrementalMemoryUnavailable();
        check();
        if (!logits || logits->ndim() != 2 || logits->shape(0) != 1 || logits->shape(1) != vocabularySize) {
            throw KORVELFlashError("logits_shape");
        }
        const mx::Array row = mx::reshape(*logits, {vocabularySize});
        mx::Array chosen = state.decoder ? sampler.select(row, *state.decoder->allowedTokenMask()) : sampler.select(row);
        // The choice is evaluated and waited for before its value is read, because the grammar,
        // the sampler and the end test all need the actual id.
        mx::eval(chosen);
        mx::synchronize();
        const auto token = static_cast<std::int64_t>(chosen.item<std::int32_t>());
        // The cast to unsigned lets one comparison cover both ends: −1 becomes the largest 64-bit
        // value and is refused just like an id at or above the vocabulary size.
        if (static_cast<std::uint64_t>(token) > static_cast<std::uint64_t>(vocabularySize - 1)) throw KORVELFlashError("invalid_output_token");
        const auto id32 = static_cast<std::int32_t>(token);
        // The grammar sees every token, the end-of-sequence token included, and must see it before
        // `finished` is asked below.
        if (state.decoder) state.decoder->observe(id32);
        const bool end = std::find(eos.begin(), eos.end(), token) != eos.end();
        const bool grammarComplete = state.decoder && state.decoder->finished();
        // Tells the segment decoder and the stop filter that no token follows. An end-of-sequence
        // token leaves it true without entering `generated`, so that token is neither decoded to
        // text nor counted in the metrics.
        bool final = true;
        if (!end) {
            generated.push_back(id32);
            sampler.observe(id32);
            final = grammarComplete || i + 1 == state.maxTokens;
        }
        // True only when the limit alone ends the output. With a limit of 10 this can happen at
        // `i` = 9, but not if that token ends the sequence or completes the grammar.
        const bool atTokenLimit = !end && !grammarComplete && i + 1 == state.maxTokens;
        std::string text = segments.append(generated, final, decode, atTokenLimit);
        text = stopFilter.append(text, final);
        // Collected before `streamed` takes the string by move; the shaped end needs the full
        // text, not just the last piece.
        output += text;
        if (std::optional<KORVELFlashOutputShaping::Chunk> piece = KORVELFlashOutputShaping::streamed(std::move(text), projector ? &*projector : nullptr)) {
            Task<void> delivering = deliver(state.onChunk, std::move(*piece));
            co_await std::move(delivering);
        }
        {
            Task<void> reporting = report(state.onProgress, Stage::generating, i + 1, state.maxTokens, systemUptime() - decodeStart);
            co_await std::move(reporting);
        }
        // Tested after the text went through the stop filter, so a stop string completed by the
        // very last permitted token still gives `stop` rather than `length`.
        if (end || grammarComplete || stopFilter.stopped()) {
            reason = RuntimeGenerationStopReason::stop;
            break;
        }
        // After the last permitted token the forward pass is skipped, as nobody would sample from
        // its logits.
        if (!final) {
            step[0] = token;
            logits = runtime.forward(step, id, check, stop);
        }
        co_await Reschedule{here};
    }

    if (shaped) {
        KORVELFlashOutputShaping::Chunk last = KORVELFlashOutputShaping::shapedEnd(output, reason, state.constraint.needed, request, guard, stop);
        Task<void> delivering = deliver(state.onChunk, std::move(last));
        co_await std::move(delivering);
    } else if (std::optional<KORVELFlashOutputShaping::Chunk> last = KORVELFlashOutputShaping::unshapedEnd(projector ? &*projector : nullptr)) {
        Task<void> delivering = deliver(state.onChunk, std::move(*last));
        co_await std::move(delivering);
    }
    // The prompt time runs from `state.start` to `decodeStart` and so includes opening the request
    // and binding pictures; the second time covers decoding and the shaped end.
    const RuntimeGenerationMetrics metrics{n, static_cast<std::int64_t>(generated.size()), decodeStart - state.start,
                                           systemUptime() - decodeStart, reason};
    metrics.validate();
    co_return metrics;
}

// Every exit after the request was opened: the GPU stream idle, the request's state gone.
void close(KORVELFlashGenerationRuntime& runtime, const UUID& id) {
    // Waits for pending GPU work before the request's state is dropped, and once more after it, so
    // that the cache is cleared with the stream idle.
    mx::synchronize();
    runtime.endRequest(id);
    mx::synchronize();
    mx::clear_cache();
}

}  // namespace

std::string KORVELFlashIncrementalMemoryUnavailable::description() const {
    return "The memory allowance of the generation could not grow for a further token.";
}

Task<RuntimeGenerationMetrics> KORVELFlashGenerationLoop::run(Executor executor, std::shared_ptr<const KORVELFlashPrepared> prepared,
                                                              UUID requestID, std::int64_t maxTokens,
                                                              std::shared_ptr<KORVELFlashCancellation> cancellation,
                                                              std::optional<KORVELReasoningOutputContract> reasoningContract,
                                                              std::int64_t prefillChunkSize, KORVELFlashExecutor::BeforeNextToken beforeNextToken,
                                                              KORVELFlashExecutor::ProgressCallback onProgress,
                                                              KORVELFlashExecutor::ChunkCallback onChunk) {
    const std::stop_token stop = co_await currentStopToken();
    KORVELFlashGenerationRuntime& runtime = executor.runtime;

    // Admission, before anything is made.
    const auto n = static_cast<std::int64_t>(prepared->tokens.size());
    // `maxTokens` is tested first, then subtracted from the limit instead of added to the prompt,
    // so a huge value cannot overflow the sum. With a limit of 1000 and 200 tokens to generate, a
    // prompt of 800 passes and one of 801 is refused.
    if (maxTokens < 1 || runtime.contextLimit() - maxTokens < n) throw KORVELFlashError("context_exceeded");
    if (prefillChunkSize != prefillChunkTokens) throw KORVELFlashError("unqualified_prefill_chunk");
    const std::optional<std::int64_t> outputBytes = checkedMultiply(maxTokens, executor.maximumDecodedTokenBytes);
    if (!outputBytes || *outputBytes < 0) throw KORVELFlashError("output_bytes_overflow");
    // The reservation counts at most 512 tokens, however long the output may get. At 16 bytes a
    // token, 100 tokens give 1600 bytes and a guard request of 12800; 1000 tokens are capped at
    // 8192 bytes and ask for 65536.
    const std::uint64_t capped =
        std::min(saturatingMultiply(static_cast<std::uint64_t>(reservationTokens), static_cast<std::uint64_t>(executor.maximumDecodedTokenBytes)),
                 static_cast<std::uint64_t>(*outputBytes));
    // Keeps the multiplication by 8 below within 64 bits, since 2^61 times 8 is 2^64.
    if (capped >= (std::uint64_t{1} << 61)) throw KORVELFlashError("output_bytes_overflow");
    executor.guard(capped * reservationFactor, stop);

    // Set-up: the grammar (and the vocabulary it walks, built once per executor).
    const BeforeAllocation guard = [&executor, stop](std::uint64_t bytes) { executor.guard(bytes, stop); };
    // Filled by position, so the order must match the fields of `Decoding`. `prepared` and the
    // callbacks are moved from here on and must be reached through `state`.
    Decoding state{executor, std::move(prepared), requestID, maxTokens, static_cast<std::uint64_t>(*outputBytes), std::move(cancellation),
                   std::move(reasoningContract), std::move(beforeNextToken), std::move(onProgress), std::move(onChunk), {}, std::nullopt, 0};
    state.constraint = KORVELFlashConstrainedDecoder::schema(state.prepared->request, guard, stop);
    if (state.constraint.needed && !executor.vocabulary) {
        const std::vector<std::int64_t>& eos = runtime.eosTokenIDs();
        // `vocabulary` is a reference to the caller's slot, so the result outlives this call and
        // later constrained requests skip the building.
        executor.vocabulary = std::make_shared<const KORVELFlashVocabulary>(runtime.tokenizer(), vocabularySize,
                                                                            KORVELFlashVocabularyModel::byteLevel,
                                                                            std::set<std::int32_t>(eos.begin(), eos.end()), guard, stop);
    }
    if (state.constraint.needed) state.decoder = KORVELFlashConstrainedDecoder::make(state.prepared->request, executor.vocabulary, guard, stop);

    // Taken after the grammar is built, which keeps that work out of the reported prompt time.
    state.start = systemUptime();
    runtime.beginRequest(requestID);
    std::optional<RuntimeGenerationMetrics> metrics;
    std::exception_ptr failure;
    try {
        Task<RuntimeGenerationMetrics> decoding = decodeOpened(state);
        metrics = co_await std::move(decoding);
    } catch (...) {
        // The error is kept rather than handled here so that a single `close` serves both
        // outcomes; it is rethrown only after the request is closed. Without a failure `metrics`
        // is always set.
        failure = std::current_exception();
    }
    close(runtime, requestID);
    if (failure) std::rethrow_exception(failure);
    co_return *metrics;
}

}  // namespace korvel::brightarc

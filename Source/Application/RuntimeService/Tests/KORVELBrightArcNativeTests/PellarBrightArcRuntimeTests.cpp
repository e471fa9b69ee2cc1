/*
 * Drives a runtime over one small checkpoint written to disk, through loading, request passes and
 * picture binding, and compares logits between different ways of running the same tokens. The
 * checkpoint, its folder and its pin come from shared helpers, while runtimes are made per test,
 * so request caches do not carry over. A request is begun first, may then have media bound, and
 * advances its position with prefill or forward. After several of the refusals the tests also
 * check that position or memory stayed where it was.
 */
#include <random>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "BrightArcReference.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcFixtures/BrightArcCheckpoint.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELBrightArcNative/PellarBrightArcRuntime42.h"
#include "KORVELBrightArcNative/Qwen4ExpVisionLoader44.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using Case = PellarBrightArcRuntimeError42::Case;
using Tokens = std::vector<std::int64_t>;
using Runtime = PellarBrightArcRuntime42;

constexpr std::int64_t contextLimit = 300;
constexpr std::int64_t vocabulary = 248320;

// Runtime tests read no text: the tokenizer is not what they exercise.
struct NoTokenizer final : models::TokenizerLoader {
    std::shared_ptr<const models::Tokenizer> load(const std::filesystem::path&) const override { return nullptr; }
};
// Lives at namespace scope because runtimes are handed its address, so it must outlast them.
const NoTokenizer noTokenizer;

// Built on the first call and shared by reference afterwards, so a test that needs another
// configuration edits a copy. The inner lambda replaces the vision part of the options before they
// are passed on.
const fixtures::BrightArcCheckpoint& checkpoint() {
    static const fixtures::BrightArcCheckpoint made =
        fixtures::makeBrightArcCheckpoint(fixtures::runtimeTextConfigurationJSON(contextLimit), [] {
            fixtures::BrightArcCheckpointOptions options = fixtures::tinyCheckpointOptions(41);
            options.vision = fixtures::runtimeVision();
            return options;
        }());
    return made;
}

// The initialiser of done writes the files, once per process. The folder object is declared first
// because it must exist before that write, and being static it lasts until the process ends.
const std::filesystem::path& folder() {
    static korvel::test::TemporaryFolder written;
    static const bool done = [] {
        fixtures::writeBrightArcCheckpoint(written.path(), checkpoint(), false);
        return true;
    }();
    (void)done;
    return written.path();
}

BrightArcPinnedModel pin() { return fixtures::runtimePinFor(checkpoint().configuration); }

std::unique_ptr<Runtime> loadedRuntime() {
    auto runtime = std::make_unique<Runtime>(folder(), pin(), &noTokenizer);
    runtime->loadResidentLayers({}, {});
    return runtime;
}

// Gives nullopt when thrownError returns nothing, so an operation that unexpectedly succeeds fails
// the comparison with a case instead of passing unnoticed.
std::optional<Case> failure(const std::function<void()>& operation) {
    const auto error = thrownError<PellarBrightArcRuntimeError42>(operation);
    return error ? std::optional<Case>(error->kind()) : std::nullopt;
}

// Deterministic ids spread over the vocabulary: seed 1 starts with 104742, 112661 and 120580. The
// step 7919 shares no factor with 248320, so ids do not repeat within a call until count exceeds
// the vocabulary.
Tokens tokens(std::int64_t count, std::int64_t seed) {
    Tokens out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back((i * 7919 + seed * 104729 + 13) % vocabulary);
    return out;
}

// Each row within `tolerance` of its own largest |value|. Passes that split rows differently take
// different product kernels (a prefill quantises its activations to 16 bits), hence 1e-3.
void expectRowsClose(const mx::Array& actual, const mx::Array& expected, double tolerance) {
    // The bound scales with the expected row: with a largest value of 20 and tolerance 1e-3, a
    // difference up to 0.02 passes, and an all-zero row demands an exact match. ASSERT_EQ leaves
    // this helper only; the calling test carries on.
    const reference::Rows a = reference::rowsOf(actual), b = reference::rowsOf(expected);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
        double largest = 0, worst = 0;
        for (std::size_t v = 0; v < a[t].size(); ++v) {
            largest = std::max(largest, std::abs(b[t][v]));
            worst = std::max(worst, std::abs(a[t][v] - b[t][v]));
        }
        EXPECT_LE(worst, tolerance * largest) << "row " << t;
    }
}

TEST(PellarBrightArcRuntimeTests, RefusesAnyCheckpointButThePinnedOneBeforeReadingWeights) {
    using Edit = std::function<void(nlohmann::json&)>;
    const std::vector<std::pair<std::string, Edit>> cases{
        {"embedding on layer 1", [](nlohmann::json& c) { c["text_config"]["ple_layer_ids"] = {1}; }},
        {"another vocabulary", [](nlohmann::json& c) { c["text_config"]["vocab_size"] = 248321; }},
        {"no packing mode", [](nlohmann::json& c) { c["quantization"].erase("mode"); }},
        {"a 4-bit shared gate", [](nlohmann::json& c) { c["quantization"]["language_model.model.layers.2.mlp.shared_expert_gate"]["bits"] = 4; }},
        {"a missing router entry", [](nlohmann::json& c) { c["quantization"].erase("language_model.model.layers.3.mlp.gate"); }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        korvel::test::TemporaryFolder scratch;
        nlohmann::json configuration = checkpoint().configuration;
        edit(configuration);
        fixtures::writeText(scratch / "config.json", configuration.dump());  // nothing else: no index, no weights
        EXPECT_EQ(failure([&] { Runtime(scratch.path(), pin(), &noTokenizer); }), Case::unsupportedCheckpoint);
    }
    // The production pin refuses the fixture itself.
    EXPECT_EQ(failure([&] { Runtime(folder(), BrightArcPinnedModel::production(), &noTokenizer); }), Case::unsupportedCheckpoint);
}

// One runtime goes through load, repeated load, unload, refused load and cancelled load. The order
// matters, as the later steps start from the empty state that unload leaves.
TEST(PellarBrightArcRuntimeTests, LoadsOnceReportingEachLayerAndLeavesNothingWhenStopped) {
    Runtime runtime(folder(), pin(), &noTokenizer);
    EXPECT_EQ(failure([&] { runtime.forward(tokens(3, 1), [] {}); }), Case::notLoaded);
    std::vector<std::int64_t> progress;
    std::uint64_t announced = 0;
    runtime.loadResidentLayers([&](std::uint64_t bytes) { announced += bytes; }, [&](std::int64_t layers) { progress.push_back(layers); });
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_GT(runtime.residentWeightBytes(), 0u);
    // The sum of the announcements is not the final size: it comes to at least twice the bytes
    // that stay resident.
    EXPECT_GE(announced, 2 * runtime.residentWeightBytes());
    int calls = 0;
    runtime.loadResidentLayers([&](std::uint64_t) { ++calls; }, [&](std::int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    runtime.beginRequest(UUID::random());
    runtime.unload();
    EXPECT_FALSE(runtime.isLoaded());
    EXPECT_EQ(runtime.layerCount(), 0u);
    EXPECT_EQ(runtime.requestCount(), 0u);
    EXPECT_EQ(runtime.cacheBytes(), 0u);

    struct Refused : MessageError {
        using MessageError::MessageError;
    };
    // Taken while this runtime holds nothing; a failed load must bring active memory back to
    // exactly this figure.
    const std::size_t before = mx::get_active_memory();
    std::int64_t loaded = 0;
    // A refusal while layer 3 is read.
    EXPECT_TRUE(thrownError<Refused>([&] {
        runtime.loadResidentLayers(
            [&](std::uint64_t bytes) {
                // With two layers finished, the next announcement above zero bytes belongs to the
                // third, so there are complete layers to release as well.
                if (loaded == 2 && bytes > 0) throw Refused("no room");
            },
            [&](std::int64_t layers) { loaded = layers; });
    }));
    EXPECT_EQ(runtime.residentWeightBytes(), 0u);
    EXPECT_EQ(runtime.layerCount(), 0u);
    EXPECT_EQ(mx::get_active_memory(), before);
    // A stop requested there.
    std::stop_source stop;
    EXPECT_TRUE(thrownError<CancellationError>([&] {
        runtime.loadResidentLayers({}, [&](std::int64_t layers) {
            if (layers == 2) stop.request_stop();
        }, stop.get_token());
    }));
    EXPECT_EQ(runtime.residentWeightBytes(), 0u);
    EXPECT_FALSE(runtime.isLoaded());
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(PellarBrightArcRuntimeTests, RefusesRowsAPassCannotTake) {
    const auto runtime = loadedRuntime();
    const UUID id = UUID::random();
    runtime->beginRequest(id);
    const auto none = [] {};
    EXPECT_EQ(failure([&] { runtime->prefill(tokens(257, 1), id, none); }), Case::invalidTokens);
    EXPECT_EQ(failure([&] { runtime->prefill({}, id, none); }), Case::invalidTokens);
    EXPECT_EQ(failure([&] { runtime->prefill({vocabulary}, id, none); }), Case::invalidTokens);
    EXPECT_EQ(failure([&] { runtime->prefill({5, -1}, id, none); }), Case::invalidTokens);
    // The token is valid; it is the unknown request that is refused, as notLoaded. The batched
    // form below reports an unknown id as invalidTokens instead.
    EXPECT_EQ(failure([&] { runtime->forward({5}, UUID::random(), none); }), Case::notLoaded);
    EXPECT_EQ(runtime->position(id), 0);

    std::vector<UUID> seventeen;
    // The requests are really begun, so the first refusal below is down to the 17 rows and not to
    // unknown ids.
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(UUID::random());
        runtime->beginRequest(seventeen.back());
    }
    EXPECT_EQ(failure([&] { runtime->forwardBatch(Tokens(17, 5), seventeen, none); }), Case::invalidTokens);
    EXPECT_EQ(failure([&] { runtime->forwardBatch({5, 6}, {seventeen[0], seventeen[0]}, none); }), Case::invalidTokens);
    EXPECT_EQ(failure([&] { runtime->forwardBatch({5, 6}, {seventeen[0], UUID::random()}, none); }), Case::invalidTokens);

    // 256 tokens pass; the row that ends at the limit passes, one token more does not.
    runtime->prefill(tokens(256, 2), id, none);
    EXPECT_EQ(runtime->position(id), 256);
    // Both requests are known and distinct, but one stands at 256 and the other at 0; rows of a
    // batch must share a position.
    EXPECT_EQ(failure([&] { runtime->forwardBatch({5, 6}, {id, seventeen[1]}, none); }), Case::invalidTokens);
    // 300 − 256 + 1 = 45 tokens would end at 301 and are refused whole, which leaves room for the
    // 44 that follow to end exactly at 300.
    EXPECT_EQ(failure([&] { runtime->prefill(tokens(contextLimit - 256 + 1, 3), id, none); }), Case::contextExceeded);
    runtime->prefill(tokens(contextLimit - 256, 3), id, none);
    EXPECT_EQ(failure([&] { runtime->forward({5}, id, none); }), Case::contextExceeded);
    EXPECT_EQ(runtime->position(id), contextLimit);
}

// The same 70 tokens run once in a single pass and once as 32 + 32 + 6. The final logits can agree
// only if caches and positions carry over from one pass to the next.
TEST(PellarBrightArcRuntimeTests, ChunkedPrefillEqualsOnePassAndTheSafetyCheckRunsAroundEveryLayer) {
    const test::Int16PathOnly int16;
    const auto runtime = loadedRuntime();
    const Tokens prompt = tokens(70, 4);
    const UUID whole = UUID::random(), chunked = UUID::random();
    runtime->beginRequest(whole);
    runtime->beginRequest(chunked);
    const mx::Array expected = runtime->forward(prompt, whole, [] {});
    int checks = 0;
    const auto counting = [&] { ++checks; };
    runtime->prefill(Tokens(prompt.begin(), prompt.begin() + 32), chunked, counting);
    // One check for the pass plus two for each of the four layers makes 9. The counter is read
    // here, before later passes add to it.
    EXPECT_EQ(checks, 1 + 2 * 4);
    EXPECT_EQ(runtime->position(chunked), 32);
    runtime->prefill(Tokens(prompt.begin() + 32, prompt.begin() + 64), chunked, counting);
    EXPECT_EQ(runtime->position(chunked), 64);
    const mx::Array logits = runtime->forward(Tokens(prompt.begin() + 64, prompt.end()), chunked, counting);
    // Six tokens went in, yet one row comes back: forward returns the logits of the last token.
    EXPECT_EQ(logits.shape(), (mx::Shape{1, vocabulary}));
    EXPECT_EQ(runtime->position(chunked), 70);
    expectRowsClose(logits, expected, 1e-3);

    // The request-less cache set runs the same way.
    runtime->beginRequest();
    expectRowsClose(runtime->forward(prompt, [] {}), expected, 1e-3);
    EXPECT_EQ(runtime->position(), 70);
    EXPECT_GT(runtime->cacheBytes(), 0u);
    runtime->endRequest();
    // Zero although whole and chunked still hold caches: the call without an id counts the
    // request-less set alone.
    EXPECT_EQ(runtime->cacheBytes(), 0u);

    // A refusing safety check ends the pass without advancing the request.
    struct Refused : MessageError {
        using MessageError::MessageError;
    };
    EXPECT_TRUE(thrownError<Refused>([&] { runtime->forward({5}, whole, [] { throw Refused("too hot"); }); }));
    EXPECT_EQ(runtime->position(whole), 70);
}

// Two runtimes load the same weights because stepping a request changes its cache; one steps the
// requests together, the other steps their twins singly.
TEST(PellarBrightArcRuntimeTests, ABatchOfRequestsEqualsEachSteppedAlone) {
    const auto batched = loadedRuntime();
    const auto alone = loadedRuntime();
    std::vector<UUID> ids;
    Tokens next;
    for (std::int64_t r = 0; r < 3; ++r) {
        ids.push_back(UUID::random());
        batched->beginRequest(ids.back());
        alone->beginRequest(ids.back());
        // The prompts differ but are equally long, since rows of a batch must stand at the same
        // position.
        batched->prefill(tokens(6, 10 + r), ids.back(), {});
        alone->prefill(tokens(6, 10 + r), ids.back(), {});
        next.push_back(tokens(1, 20 + r).front());
    }
    const mx::Array logits = batched->forwardBatch(next, ids, {});
    EXPECT_EQ(logits.shape(), (mx::Shape{3, vocabulary}));
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const mx::Array own = alone->forward({next[r]}, ids[r], {});
        expectRowsClose(mx::slice(logits, {static_cast<std::int64_t>(r), 0}, {static_cast<std::int64_t>(r) + 1, vocabulary}), own, 1e-3);
        EXPECT_EQ(batched->position(ids[r]), 7);
        // What a request is charged for its cache must not depend on whether it was stepped in a
        // batch.
        EXPECT_EQ(batched->cacheBytes(ids[r]), alone->cacheBytes(ids[r]));
        EXPECT_EQ(batched->maximumLayerCacheBytes(ids[r]), alone->maximumLayerCacheBytes(ids[r]));
    }
    // Each cache holds its own row: stepping every request alone afterwards still agrees.
    for (std::size_t r = 0; r < 3; ++r) {
        expectRowsClose(batched->forward({5}, ids[r], {}), alone->forward({5}, ids[r], {}), 1e-3);
    }
}

// Queries for an id that was not begun give zero instead of throwing, unlike passes, and ending
// such a request changes nothing.
TEST(PellarBrightArcRuntimeTests, UnknownRequestsReadAsEmpty) {
    const auto runtime = loadedRuntime();
    const UUID id = UUID::random(), unknown = UUID::random();
    runtime->beginRequest(id);
    runtime->prefill({1, 2, 3}, id, {});
    EXPECT_EQ(runtime->position(unknown), 0);
    EXPECT_EQ(runtime->cacheBytes(unknown), 0u);
    EXPECT_EQ(runtime->maximumLayerCacheBytes(unknown), 0u);
    const std::uint64_t bytes = runtime->cacheBytes(id);
    EXPECT_GT(bytes, 0u);
    runtime->endRequest(unknown);
    EXPECT_EQ(runtime->requestCount(), 1u);
    EXPECT_EQ(runtime->cacheBytes(id), bytes);
    EXPECT_LE(runtime->maximumLayerCacheBytes(id), bytes);
    runtime->endRequest(id);
    EXPECT_EQ(runtime->requestCount(), 0u);
}

// The worked layout: [A, start, image, end, B], one picture of 4 × 6 patches merged by 2.
BrightArcVisionPrompt44 workedPrompt() {
    // Patches 4 × 6 merged by 2 give 2 × 3 = 6 visual tokens, which replace the single placeholder
    // 248056: 5 − 1 + 6 = 10 tokens. A is index 0, start 1, the picture 2 to 7, end 8 and B 9.
    const Tokens input{17, 248053, 248056, 248054, 23};
    return BrightArcVisionPrompt44::prepare(input, {BrightArcVisionSegment44{Qwen4ExpVisionGrid{1, 4, 6}, 248056}}, contextLimit, 248056, 248057,
                                            248053, 248054, 2);
}

// The generator is seeded anew on each call, so two calls yield equal pixels, which the feature
// comparison depends on. 64 × 96 pixels at patch size 16 make the 4 × 6 grid.
BrightArcVisionInput44 workedInput() {
    std::mt19937 generator(61);
    return BrightArcVisionInput44{fixtures::randomArray({1, 2, 64, 96, 3}, generator, 1.0f, mx::Dtype::bfloat16), Qwen4ExpVisionGrid{1, 4, 6}};
}

TEST(PellarBrightArcRuntimeTests, BoundPicturesLendThePromptTheirPositionsAndFeatures) {
    const auto runtime = loadedRuntime();
    const BrightArcVisionPrompt44 prompt = workedPrompt();
    ASSERT_EQ(prompt.tokenIDs.size(), 10u);
    const UUID id = UUID::random();
    runtime->beginRequest(id);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    runtime->bindMedia44(id, prompt, {workedInput()}, {}, [] {}, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {1, 1}}));
    const auto state = runtime->requestState(id);
    // The picture takes six tokens but advances the positions by three, its longer merged side, so
    // the text after it runs 3 behind its token index.
    EXPECT_EQ(state->ropeOffset, -3);
    const auto tower = Qwen4ExpVisionCheckpointLoader44::load(folder(), {}, {}, pin());
    const mx::Array features = tower.model->encode(workedInput().pixels, {}, {});
    EXPECT_TRUE(mx::array_equal(state->visualFeatures, features));
    EXPECT_EQ(runtime->mediaBytes(id), features.nbytes() + prompt.positionIDs.nbytes());
    EXPECT_TRUE(mx::array_equal(state->positionIDs(10), prompt.positionIDs));

    // One row of the whole prompt: both go, and the text goes on at 10 − 3 = 7 on every axis.
    EXPECT_EQ(runtime->forward(prompt.tokenIDs, id, {}).shape(), (mx::Shape{1, vocabulary}));
    EXPECT_FALSE(state->mediaPrompt.has_value());
    EXPECT_FALSE(state->visualFeatures.valid());
    EXPECT_EQ(runtime->mediaBytes(id), 0u);
    EXPECT_EQ(state->positionIDs(1).toVector<std::int64_t>(), (std::vector<std::int64_t>{7, 7, 7}));
    // This request has already run its 10 tokens; binding media to it now fails with the same case
    // as an unknown request.
    EXPECT_EQ(failure([&] { runtime->bindMedia44(id, prompt, {}, {}, {}); }), Case::notLoaded);
    EXPECT_EQ(failure([&] { runtime->bindMedia44(UUID::random(), prompt, {}, {}, {}); }), Case::notLoaded);

    // A row that ends at the last visual token drops the features and keeps the prompt; the next
    // row runs past the prompt's end and goes on from ropeOffset + its index.
    const UUID second = UUID::random();
    runtime->beginRequest(second);
    runtime->bindMedia44(second, prompt, {workedInput()}, {}, {});
    runtime->prefill(Tokens(prompt.tokenIDs.begin(), prompt.tokenIDs.begin() + 8), second, {});
    const auto secondState = runtime->requestState(second);
    EXPECT_FALSE(secondState->visualFeatures.valid());
    EXPECT_EQ(runtime->mediaBytes(second), prompt.positionIDs.nbytes());
    runtime->prefill({prompt.tokenIDs[8]}, second, {});
    // The request stands at 9. Index 9 still takes its value 6 from the prompt, while 10 and 11
    // lie past its end and give 10 − 3 = 7 and 11 − 3 = 8. The three axes follow one another in
    // the flat list.
    EXPECT_EQ(secondState->positionIDs(3).toVector<std::int64_t>(), (std::vector<std::int64_t>{6, 7, 8, 6, 7, 8, 6, 7, 8}));
    runtime->prefill({23, 29, 31}, second, {});
    EXPECT_FALSE(secondState->mediaPrompt.has_value());
    EXPECT_EQ(runtime->position(second), 12);
}

TEST(PellarBrightArcRuntimeTests, APromptWithoutPicturesLoadsNoTower) {
    const auto runtime = loadedRuntime();
    const UUID id = UUID::random();
    runtime->beginRequest(id);
    const BrightArcVisionPrompt44 prompt = BrightArcVisionPrompt44::prepare({5, 6, 7}, {}, contextLimit, 248056, 248057, 248053, 248054, 2);
    // Counts calls of the byte callback, which would run if tower weights were read during the
    // binding.
    int announced = 0;
    runtime->bindMedia44(id, prompt, {}, [&](std::uint64_t) { ++announced; }, {});
    EXPECT_EQ(announced, 0);
    EXPECT_TRUE(runtime->requestState(id)->mediaPrompt.has_value());
    EXPECT_FALSE(runtime->requestState(id)->visualFeatures.valid());
    EXPECT_EQ(runtime->imageConfiguration44().patchSize, 16);
    EXPECT_EQ(runtime->videoConfiguration44().mergeSize, 2);
}

}  // namespace
}  // namespace korvel::brightarc

/*
 * Joins the caches of several sequences into one batched cache and splits the batch back, checking
 * shapes, contents, offsets and the kinds of refusal. Caches are filled with random tensors from a
 * generator with a fixed seed, so a run repeats the same values. The tests take a snapshot of the
 * state before gathering, and after scattering compare it array by array with what the receiving
 * caches hold.
 */
#include <random>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcCacheBatch44.h"
#include "KORVELBrightArcNative/Qwen4ExpQSAKVCache.h"
#include "KORVELModels/ArraysCache.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Shape;
using Batch = BrightArcCacheBatch44;
using Case = BrightArcCacheBatchError44::Case;
using Caches = std::vector<std::shared_ptr<models::KVCache>>;

// An empty optional means that gather accepted the list, so comparing the result with a Case fails
// both for the wrong kind and for no error at all.
std::optional<Case> gatherFailure(const Caches& caches) {
    const auto error = thrownError<BrightArcCacheBatchError44>([&] { Batch::gather(caches); });
    return error ? std::optional<Case>(error->kind()) : std::nullopt;
}

// The batch axis is 1, as for a single sequence. The positions count up through three rows of
// int32: with 6 tokens they are 0 to 5, 6 to 11 and 12 to 17, so a swapped axis would show.
std::shared_ptr<Qwen4ExpQSAKVCache> sparseCache(std::mt19937& generator, std::int64_t tokens) {
    auto cache = std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4);
    cache->update(test::randomArray({1, 2, tokens, 8}, generator), test::randomArray({1, 2, tokens, 8}, generator));
    cache->updateIndexer(test::randomArray({1, tokens, 16}, generator),
                         mx::reshape(mx::arange(0.0, static_cast<double>(3 * tokens), 1, mx::Dtype::int32), {3, 1, tokens}));
    return cache;
}

// A list of the wrong length or with a repeated cache gives alias, while distinct caches that
// differ in length, type or slot count give incompatible.
TEST(BrightArcCacheBatchTests, RefusesListsItCannotJoin) {
    std::mt19937 generator(3);
    const auto shared = std::make_shared<models::MambaCache>();
    Caches seventeen;
    // Each entry is a new object, so the refusal of this list cannot come from a repeated cache.
    for (int i = 0; i < 17; ++i) seventeen.push_back(std::make_shared<models::MambaCache>());
    EXPECT_EQ(gatherFailure(seventeen), Case::alias);
    EXPECT_EQ(gatherFailure({}), Case::alias);
    EXPECT_EQ(gatherFailure({shared, shared}), Case::alias);

    // The token axes are 10 and 12 long, so the two states cannot be stacked into one array
    // without padding.
    const auto ten = sparseCache(generator, 10), twelve = sparseCache(generator, 12);
    EXPECT_EQ(gatherFailure({ten, twelve}), Case::incompatible);
    EXPECT_EQ(gatherFailure({ten, std::make_shared<models::ArraysCache>(4)}), Case::incompatible);
    EXPECT_EQ(gatherFailure({std::make_shared<models::ArraysCache>(2), std::make_shared<models::ArraysCache>(4)}), Case::incompatible);
    // One cache is used as it is.
    EXPECT_EQ(Batch::gather({ten}), ten);
}

TEST(BrightArcCacheBatchTests, FreshCachesGiveAnEmptyBatchOfTheirKind) {
    const Caches sparse{std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4), std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4)};
    const auto sparseBatch = Batch::gather(sparse);
    ASSERT_NE(dynamic_cast<Qwen4ExpQSAKVCache*>(sparseBatch.get()), nullptr);
    EXPECT_TRUE(sparseBatch->state().empty());
    const Caches arrays{std::make_shared<models::ArraysCache>(4), std::make_shared<models::ArraysCache>(4)};
    const auto arraysBatch = Batch::gather(arrays);
    const auto* typed = dynamic_cast<models::ArraysCache*>(arraysBatch.get());
    ASSERT_NE(typed, nullptr);
    // The slot count must carry over even though no slot has been filled, because the empty state
    // alone would not show it.
    EXPECT_EQ(typed->slotCount(), 4);
    EXPECT_TRUE(arraysBatch->state().empty());
    // Scattering a batch that holds nothing is allowed and leaves the receiving caches empty.
    Batch::scatter(*arraysBatch, arrays);
    for (const auto& cache : arrays) EXPECT_TRUE(cache->state().empty());
}

TEST(BrightArcCacheBatchTests, StacksSparseCachesAndSplitsThemBackExactly) {
    std::mt19937 generator(5);
    const Caches caches{sparseCache(generator, 6), sparseCache(generator, 6), sparseCache(generator, 6)};
    std::vector<std::vector<Array>> before;
    for (const auto& cache : caches) before.push_back(cache->state());
    const auto batch = Batch::gather(caches);
    const std::vector<Array> joined = batch->state();
    ASSERT_EQ(joined.size(), 4u);
    EXPECT_EQ(joined[0].shape(), (Shape{3, 2, 6, 8}));
    EXPECT_EQ(joined[1].shape(), (Shape{3, 2, 6, 8}));
    EXPECT_EQ(joined[2].shape(), (Shape{3, 6, 16}));
    EXPECT_EQ(joined[3].shape(), (Shape{3, 3, 6}));
    // The slice takes the third batch row with its three position rows. The caches share the same
    // positions, so this checks the layout; the random tensors compared after the scatter are what
    // tell the rows apart.
    EXPECT_TRUE(mx::array_equal(mx::slice(joined[3], {0, 2, 0}, {3, 3, 6}), before[2][3]));
    EXPECT_EQ(batch->offset(), 6);

    // Scatter into fresh caches: each ends up holding exactly its own row.
    const Caches fresh{std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4), std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4),
                       std::make_shared<Qwen4ExpQSAKVCache>(4, 8, 4)};
    Batch::scatter(*batch, fresh);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const std::vector<Array> after = fresh[i]->state();
        ASSERT_EQ(after.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) EXPECT_TRUE(mx::array_equal(after[k], before[i][k])) << i << ", " << k;
        EXPECT_EQ(fresh[i]->offset(), 6);
    }
    // A batch of three cannot be split into two.
    EXPECT_EQ(thrownError<BrightArcCacheBatchError44>([&] { Batch::scatter(*batch, {caches[0], caches[1]}); })->kind(), Case::incompatible);
}

TEST(BrightArcCacheBatchTests, JoinsArrayCachesSlotBySlot) {
    std::mt19937 generator(7);
    Caches caches;
    for (int i = 0; i < 2; ++i) {
        auto cache = std::make_shared<models::MambaCache>();
        cache->set(0, test::randomArray({1, 3, 5}, generator));
        cache->set(1, test::randomArray({1, 2, 4, 4}, generator));
        caches.push_back(cache);
    }
    const auto batch = Batch::gather(caches);
    // Slots may have different ranks. Each joins on its first axis, so two arrays of {1, 2, 4, 4}
    // become {2, 2, 4, 4}.
    EXPECT_EQ(batch->state()[1].shape(), (Shape{2, 2, 4, 4}));
    auto changed = std::make_shared<models::MambaCache>();
    // Only the last dimension of slot 0 differs, 6 against 5. One slot that does not match is
    // enough to refuse the list, although slot 1 has equal shapes.
    changed->set(0, test::randomArray({1, 3, 6}, generator));
    changed->set(1, test::randomArray({1, 2, 4, 4}, generator));
    EXPECT_EQ(gatherFailure({caches[0], changed}), Case::incompatible);
}

}  // namespace
}  // namespace korvel::brightarc

#pragma once

// The hashed n-gram embedding of a per-layer embedding branch. For every position it hashes the
// token with its one and two predecessors (an end-of-sequence token cuts the context), maps each
// hash to one id per head in that head's prime-sized vocabulary, looks every id up in one large
// table split into shards, and puts the heads' vectors side by side. The last tokens seen stay in
// slot 3 of the request's arrays cache, so a sequence fed in pieces hashes as one. Fixed after
// construction; one forward pass at a time uses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "KORVELArray/Module.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpLazyNGramStorage.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramStats.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELBrightArcNative/Qwen4ExpVerificationCapture.h"
#include "KORVELModels/ArraysCache.h"

namespace korvel::brightarc {

// The table's shards: "shards.<s>" embeddings (plain, or packed with a quantisation), looked up
// in one batch per call; or, with a lazy storage, no resident shards and every lookup read from
// the checkpoint by the storage.
class Qwen4ExpNGramShardTable final : public mx::Module {
public:
    using Request = Qwen4ExpNGramRowRequest;

    Qwen4ExpNGramShardTable(const std::vector<std::int64_t>& shardSizes, std::int64_t dimensions,
                            const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                            std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage = nullptr);

    // [requests, dimensions]: row `row` of shard `shard` for each request, in request order.
    // Throws mx::ArrayError for a shard or row outside the table.
    mx::Array lookupBatch(const std::vector<Request>& requests) const;
    // The rows [n] (int32) of one shard: [n, dimensions].
    mx::Array lookup(std::int64_t shard, const mx::Array& rows) const;

    // Statistics of the lazy storage; none while the shards are resident.
    std::optional<Qwen4ExpNGramCacheStats> cacheStats() const;
    std::optional<Qwen4ExpPLELookupStats> lookupStats() const;
    void resetLookupStats();
    const std::shared_ptr<Qwen4ExpLazyNGramStorage>& lazyStorage() const { return lazyStorage_; }

    std::int64_t shardCount() const { return static_cast<std::int64_t>(shardSizes_.size()); }
    std::int64_t dimensions() const { return dimensions_; }

private:
    std::vector<std::int64_t> shardSizes_;
    std::int64_t dimensions_;
    std::vector<std::shared_ptr<mx::Embedding>> shards_;
    std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage_;
};

class Qwen4ExpNGramEmbedding final : public mx::Module {
public:
    // Parameters "layer_multipliers", "ngram_heads_vocab_sizes", "ngram_heads_offsets" (int64)
    // and the child "ngram_embedding". `pleLayerIndex` is the position of this layer's entry in
    // the configuration's "ple_layer_ids". Throws mx::ArrayError for sizes it cannot serve: an
    // n-gram size below 2, heads per n-gram or the vocabulary rounding below 1, a width the heads
    // do not divide, a shard count outside 1 … the padded table, or shards of 2³¹ rows or more
    // (a vocabulary base that large is refused before any prime is searched).
    // With a lazy storage the table holds no shards and reads its rows through it.
    Qwen4ExpNGramEmbedding(const Qwen4ExpTextConfiguration& configuration, std::int64_t embeddingDimension, std::int64_t pleLayerIndex,
                           std::uint64_t seed, const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                           std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage = nullptr);

    // Token ids [B, L] (any integer dtype) → [B, L, embeddingDimension]. Reads and replaces slot 3
    // of `cache`; a sink records the token window that slot comes from.
    mx::Array operator()(const mx::Array& inputIDs, models::ArraysCache* cache = nullptr,
                         const Qwen4ExpVerificationSink* verificationSink = nullptr) const;
    // Steps 1–8 alone: the table rows int64 [B, L, ngramHeads], heads in order.
    mx::Array ngramIDs(const mx::Array& inputIDs, models::ArraysCache* cache = nullptr,
                       const Qwen4ExpVerificationSink* verificationSink = nullptr) const;
    // The rows of ids [B, L, ngramHeads] side by side: [B, L, embeddingDimension].
    mx::Array lookup(const mx::Array& ids) const;
    // x [B, T] with each token replaced by the one n places back within its segment (after the
    // last end-of-sequence token before it), or by the end-of-sequence id where there is none.
    mx::Array shiftRightIgnoringEOS(const mx::Array& x, std::int64_t shift) const;

    // Everything construction derives from the configuration: the heads' prime vocabularies and
    // their offsets, and the shards of the padded table. Throws mx::ArrayError as construction does.
    struct Layout {
        std::int64_t ngramSize = 0;
        std::int64_t contextLength = 0;
        std::int64_t headsPerNgram = 0;
        std::int64_t ngramHeads = 0;
        std::vector<std::int64_t> headVocabSizes;
        std::vector<std::int64_t> headOffsets;
        std::vector<std::int64_t> shardSizes;
        std::vector<std::int64_t> shardOffsets;
    };
    static Layout layout(const Qwen4ExpTextConfiguration& configuration, std::int64_t embeddingDimension, std::int64_t pleLayerIndex);

    // SplitMix64 from seed + pleLayerIndex · 10007 + 2 · golden ratio: `ngramSize` odd multipliers
    // below 2 · ⌊(2⁶³ − 1) / vocabulary⌋ / 2, in wrapping unsigned 64-bit arithmetic.
    static std::vector<std::int64_t> buildLayerMultipliers(std::int64_t unigramVocabularySize, std::int64_t ngramSize,
                                                           std::int64_t pleLayerIndex, std::uint64_t seed);

    std::optional<Qwen4ExpNGramCacheStats> cacheStats() const { return table().cacheStats(); }
    std::optional<Qwen4ExpPLELookupStats> ngramLookupStats() const { return table().lookupStats(); }
    void resetNgramLookupStats() { table().resetLookupStats(); }

    std::int64_t ngramSize() const { return ngramSize_; }
    std::int64_t contextLength() const { return contextLength_; }
    std::int64_t headsPerNgram() const { return headsPerNgram_; }
    std::int64_t ngramHeads() const { return ngramHeads_; }
    std::int64_t embeddingDimension() const { return embeddingDimension_; }
    std::int32_t eosTokenID() const { return eosTokenID_; }
    const std::vector<std::int64_t>& headVocabSizes() const { return headVocabSizes_; }
    const std::vector<std::int64_t>& headOffsets() const { return headOffsets_; }
    const std::vector<std::int64_t>& shardSizes() const { return shardSizes_; }
    const std::vector<std::int64_t>& shardOffsets() const { return shardOffsets_; }
    Qwen4ExpNGramShardTable& table() const { return childAs<Qwen4ExpNGramShardTable>("ngram_embedding"); }

private:
    std::int64_t ngramSize_;
    std::int64_t contextLength_;
    std::int64_t headsPerNgram_;
    std::int64_t ngramHeads_;
    std::int64_t embeddingDimension_;
    std::int32_t eosTokenID_;
    std::vector<std::int64_t> headVocabSizes_;
    std::vector<std::int64_t> headOffsets_;
    std::vector<std::int64_t> shardSizes_;
    std::vector<std::int64_t> shardOffsets_;
};

}  // namespace korvel::brightarc

/*
 * Hashes short runs of token ids into rows of a sharded embedding table and joins the rows found
 * for each token. The static layout method derives heads, prime vocabulary sizes and shard bounds,
 * from which the constructor registers the hash parameters and builds the Qwen4ExpNGramShardTable.
 * A call goes through ngramIDs, which puts the cached history before the new ids and hashes them,
 * then through lookup, which turns ids into shard and row requests and fetches them in one batch.
 * Cache slot 3 carries the last contextLength_ ids from call to call, so calls that share a cache
 * must follow token order.
 */
#include "KORVELBrightArcNative/Qwen4ExpNGramEmbedding.h"

#include <algorithm>
#include <climits>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpPrequantized.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

using namespace mx;

namespace {

std::int64_t checkedProduct(std::int64_t a, std::int64_t b, const char* what) {
    const auto product = checkedMultiply(a, b);
    if (!product) qwen4ExpPreconditionFailure(std::string("The n-gram table's ") + what + " overflows.");
    return *product;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b, const char* what) {
    const auto total = checkedAdd(a, b);
    if (!total) qwen4ExpPreconditionFailure(std::string("The n-gram table's ") + what + " overflows.");
    return *total;
}

bool isPrime(std::int64_t n) {
    if (n < 2) return false;
    if (n == 2) return true;
    if (n % 2 == 0) return false;
    if (n < 9) return true;  // 3, 5, 7
    // Comparing d with n / d instead of d · d with n avoids overflow for large n. For 91 the
    // divisors 3 and 5 fail, then 7 ≤ 13 holds and 7 divides it.
    for (std::int64_t d = 3; d <= n / d; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

}  // namespace

// Worked example: n-gram size 3, 2 heads per n-gram, base 10, rounding 8, 3 shards and per-layer
// index 0 give 4 heads with primes 11, 13, 17 and 19 at offsets 0, 11, 24 and 41. The total of 60
// is padded to 64 rows, cut into shards of 22, 21 and 21 that start at 0, 22 and 43.
Qwen4ExpNGramEmbedding::Layout Qwen4ExpNGramEmbedding::layout(const Qwen4ExpTextConfiguration& configuration, std::int64_t embeddingDimension,
                                                              std::int64_t pleLayerIndex) {
    Layout layout;
    layout.ngramSize = configuration.ngramSize;
    layout.headsPerNgram = configuration.headsPerNgram.value_or(8);
    const std::int64_t divisibleBy = configuration.makeNgramVocabSizeDivisibleBy.value_or(128);
    if (layout.ngramSize < 2 || layout.headsPerNgram < 1 || divisibleBy < 1) {
        qwen4ExpPreconditionFailure("An n-gram embedding needs an n-gram size of at least 2 and at least one head per n-gram and row of "
                                    "rounding, not size " + std::to_string(layout.ngramSize) + ", " + std::to_string(layout.headsPerNgram) +
                                    " heads and rounding " + std::to_string(divisibleBy) + ".");
    }
    layout.contextLength = layout.ngramSize - 1;
    layout.ngramHeads = checkedProduct(layout.contextLength, layout.headsPerNgram, "head count");
    // Each head supplies an equal slice of the embedding, so the width must divide by the number
    // of heads.
    if (embeddingDimension < 1 || embeddingDimension % layout.ngramHeads != 0) {
        qwen4ExpPreconditionFailure("An n-gram embedding of width " + std::to_string(embeddingDimension) + " cannot be shared by " +
                                    std::to_string(layout.ngramHeads) + " heads.");
    }
    const std::int64_t parts = configuration.splitNgramParts;
    if (parts < 1 || pleLayerIndex < 0) {
        qwen4ExpPreconditionFailure("An n-gram table needs at least one shard and a per-layer index of at least 0.");
    }
    // Every head's vocabulary is at least the base, so a base this large gives shards of 2³¹ rows
    // or more; refused before the prime search would walk up to it.
    const std::int64_t base = std::max<std::int64_t>(configuration.ngramVocabSizeBase, 2);
    const auto limit = checkedMultiply(std::int64_t{1} << 31, parts);
    if (!limit || base >= *limit / layout.ngramHeads) {
        qwen4ExpPreconditionFailure("An n-gram vocabulary base of " + std::to_string(configuration.ngramVocabSizeBase) +
                                    " gives shards of 2³¹ rows or more.");
    }
    // Layer P takes primes P · heads … P · heads + heads − 1 counted from the base.
    const std::int64_t skipped = checkedProduct(pleLayerIndex, layout.ngramHeads, "prime index");
    std::int64_t candidate = base;
    // index counts primes while candidate moves on every pass, also after the continue. With 4
    // heads and base 10, per-layer index 1 skips 11, 13, 17 and 19 and takes 23, 29, 31 and 37.
    for (std::int64_t index = 0; index < skipped + layout.ngramHeads; ++candidate) {
        if (!isPrime(candidate)) continue;
        if (index >= skipped) layout.headVocabSizes.push_back(candidate);
        ++index;
    }
    std::int64_t total = 0;
    for (const std::int64_t size : layout.headVocabSizes) {
        // The offset is the sum of the sizes before it, so each head owns its own range of rows
        // and two heads cannot share one.
        layout.headOffsets.push_back(total);
        total = checkedSum(total, size, "vocabulary");
    }
    // Rounds up to a multiple of divisibleBy: (60 + 7) / 8 · 8 = 64. The padding rows belong to no
    // head.
    const std::int64_t padded = checkedProduct(checkedSum(total, divisibleBy - 1, "vocabulary") / divisibleBy, divisibleBy, "vocabulary");
    if (parts > padded) {
        qwen4ExpPreconditionFailure("An n-gram table of " + std::to_string(padded) + " rows cannot be cut into " + std::to_string(parts) +
                                    " shards.");
    }
    // The remainder is spread one row each over the first shards, so shard sizes differ by at most
    // one.
    const std::int64_t rows = padded / parts;
    const std::int64_t larger = padded % parts;
    // Lookup requests carry the row within a shard as a 32-bit integer, which this limit makes
    // possible.
    if (rows + (larger > 0 ? 1 : 0) > INT32_MAX) qwen4ExpPreconditionFailure("An n-gram shard of 2³¹ rows or more cannot be addressed.");
    // There is one more offset than shards: the last entry is the total row count, which lookup
    // uses as its upper bound.
    layout.shardOffsets.push_back(0);
    for (std::int64_t j = 0; j < parts; ++j) {
        layout.shardSizes.push_back(rows + (j < larger ? 1 : 0));
        layout.shardOffsets.push_back(layout.shardOffsets.back() + layout.shardSizes.back());
    }
    return layout;
}

namespace {

Array int64Array(const std::vector<std::int64_t>& values) { return Array(values, Shape{static_cast<std::int64_t>(values.size())}); }

// Positions [first, last) of x [B, T].
Array columns(const Array& x, std::int64_t first, std::int64_t last) { return slice(x, {0, first}, {x.shape(0), last}); }

}  // namespace

Qwen4ExpNGramShardTable::Qwen4ExpNGramShardTable(const std::vector<std::int64_t>& shardSizes, std::int64_t dimensions,
                                                 const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                                                 std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage)
    : shardSizes_(shardSizes), dimensions_(dimensions), lazyStorage_(std::move(lazyStorage)) {
    // The storage must match the table's shard count and width, because later lookups are passed
    // to it with the table's own shard numbers. The member is tested, as the parameter has been
    // moved from.
    if (lazyStorage_ && (lazyStorage_->shardCount() != shardCount() || lazyStorage_->dimensions() != dimensions)) {
        qwen4ExpPreconditionFailure("A lazy n-gram storage of " + std::to_string(lazyStorage_->shardCount()) + " shards of width " +
                                    std::to_string(lazyStorage_->dimensions()) + " cannot serve a table of " + std::to_string(shardCount()) +
                                    " shards of width " + std::to_string(dimensions) + ".");
    }
    std::vector<std::shared_ptr<Module>> children;
    // With lazy storage the loop runs over an empty list, so no shard modules are made and shards_
    // stays empty. Every method that reads shards_ must therefore deal with the lazy case first.
    for (const std::int64_t size : lazyStorage_ ? std::vector<std::int64_t>() : shardSizes_) {
        std::shared_ptr<Embedding> shard;
        if (quantization) shard = std::make_shared<Qwen4ExpPrequantizedEmbedding>(size, dimensions, *quantization);
        else shard = std::make_shared<Embedding>(size, dimensions);
        shards_.push_back(shard);
        children.push_back(shard);
    }
    registerChildren("shards", std::move(children));
}

Array Qwen4ExpNGramShardTable::lookup(std::int64_t shard, const Array& rows) const {
    if (shard < 0 || shard >= shardCount()) qwen4ExpPreconditionFailure("The n-gram table has no shard " + std::to_string(shard) + ".");
    // The lazy storage takes its rows as a plain vector of 32-bit integers, so the array is
    // converted and read out here.
    if (lazyStorage_) return lazyStorage_->lookup(shard, astype(rows, Dtype::int32).toVector<std::int32_t>());
    return (*shards_[static_cast<std::size_t>(shard)])(rows);
}

std::optional<Qwen4ExpNGramCacheStats> Qwen4ExpNGramShardTable::cacheStats() const {
    // No value means the table holds its shards as modules, which differs from a lazy storage
    // whose counters are zero.
    if (!lazyStorage_) return std::nullopt;
    return lazyStorage_->cacheStats();
}

std::optional<Qwen4ExpPLELookupStats> Qwen4ExpNGramShardTable::lookupStats() const {
    if (!lazyStorage_) return std::nullopt;
    return lazyStorage_->lookupStats();
}

void Qwen4ExpNGramShardTable::resetLookupStats() {
    if (lazyStorage_) lazyStorage_->resetLookupStats();
}

Array Qwen4ExpNGramShardTable::lookupBatch(const std::vector<Request>& requests) const {
    if (lazyStorage_) return lazyStorage_->lookupBatch(requests);
    // One gather per shard; the rows then go back into request order.
    std::vector<std::vector<std::int32_t>> rowsOf(shards_.size());
    // Keeps, beside each shard's rows, the index of the request that asked for them. Requests for
    // the same row are kept apart, so duplicates get a result each.
    std::vector<std::vector<std::int64_t>> requestsOf(shards_.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& request = requests[i];
        // The shard number is checked before it indexes shardSizes_, so the order of these
        // conditions matters.
        if (request.shard < 0 || request.shard >= shardCount() || request.row < 0 ||
            request.row >= shardSizes_[static_cast<std::size_t>(request.shard)]) {
            qwen4ExpPreconditionFailure("The n-gram table has no row " + std::to_string(request.row) + " in shard " + std::to_string(request.shard) +
                                        ".");
        }
        rowsOf[static_cast<std::size_t>(request.shard)].push_back(request.row);
        requestsOf[static_cast<std::size_t>(request.shard)].push_back(static_cast<std::int64_t>(i));
    }
    std::vector<Array> parts;
    // placeOf[i] is the row of the gathered result that answers request i. For requests (shard 1,
    // row 5), (0, 2), (1, 7) the gathered order is request 1, 0, 2, so placeOf is 1, 0, 2 and the
    // final take restores the request order.
    std::vector<std::int32_t> placeOf(requests.size());
    std::int32_t placed = 0;
    for (std::size_t s = 0; s < shards_.size(); ++s) {
        if (rowsOf[s].empty()) continue;
        parts.push_back((*shards_[s])(Array(rowsOf[s], Shape{static_cast<std::int64_t>(rowsOf[s].size())})));
        // placed must rise in the same order in which parts are appended, or answers would go to
        // the wrong requests.
        for (const std::int64_t request : requestsOf[s]) placeOf[static_cast<std::size_t>(request)] = placed++;
    }
    if (parts.empty()) return zeros({0, dimensions_}, Dtype::float32);
    const Array gathered = parts.size() == 1 ? parts.front() : concatenate(parts, 0);
    return take(gathered, Array(placeOf, Shape{static_cast<std::int64_t>(placeOf.size())}), 0);
}

Qwen4ExpNGramEmbedding::Qwen4ExpNGramEmbedding(const Qwen4ExpTextConfiguration& configuration, std::int64_t embeddingDimension,
                                               std::int64_t pleLayerIndex, std::uint64_t seed,
                                               const std::optional<Qwen4ExpQuantizationSpec>& quantization,
                                               std::shared_ptr<Qwen4ExpLazyNGramStorage> lazyStorage)
    : embeddingDimension_(embeddingDimension), eosTokenID_(configuration.eosTokenID.value_or(0)) {
    // Layout checks the configuration before anything is registered, and the sizes below are taken
    // from it as they are.
    Layout layout = Qwen4ExpNGramEmbedding::layout(configuration, embeddingDimension, pleLayerIndex);
    ngramSize_ = layout.ngramSize;
    contextLength_ = layout.contextLength;
    headsPerNgram_ = layout.headsPerNgram;
    ngramHeads_ = layout.ngramHeads;
    headVocabSizes_ = std::move(layout.headVocabSizes);
    headOffsets_ = std::move(layout.headOffsets);
    shardSizes_ = std::move(layout.shardSizes);
    shardOffsets_ = std::move(layout.shardOffsets);
    // ngramIDs reads these three parameters back by name, so the names here and there must stay
    // the same.
    registerParameter("layer_multipliers", int64Array(buildLayerMultipliers(configuration.vocabSize, ngramSize_, pleLayerIndex, seed)));
    registerParameter("ngram_heads_vocab_sizes", int64Array(headVocabSizes_));
    registerParameter("ngram_heads_offsets", int64Array(headOffsets_));
    // Each row is one head's share of the width; lookup joins ngramHeads_ of them to reach
    // embeddingDimension_.
    registerChild("ngram_embedding",
                  std::make_shared<Qwen4ExpNGramShardTable>(shardSizes_, embeddingDimension_ / ngramHeads_, quantization, std::move(lazyStorage)));
}

std::vector<std::int64_t> Qwen4ExpNGramEmbedding::buildLayerMultipliers(std::int64_t unigramVocabularySize, std::int64_t ngramSize,
                                                                        std::int64_t pleLayerIndex, std::uint64_t seed) {
    constexpr std::int64_t largestVocabulary = (std::int64_t{1} << 62) - 1;
    // Keeps id · multiplier within 64 bits for ids below the vocabulary size. The largest
    // multiplier is 2 · bound − 1, which is below INT64_MAX / vocabulary. For a vocabulary above
    // the limit the division would give a bound of 0 and break the modulo below, so the bound is 1
    // and all multipliers are 1.
    const std::uint64_t bound = unigramVocabularySize <= largestVocabulary
                                    ? static_cast<std::uint64_t>(INT64_MAX / std::max<std::int64_t>(unigramVocabularySize, 1)) / 2
                                    : 1;
    const auto stride = checkedMultiply(pleLayerIndex, std::int64_t{10007});
    if (!stride || *stride < 0 || ngramSize < 0) qwen4ExpPreconditionFailure("The n-gram multipliers need a per-layer index of at least 0.");
    // The state is unsigned, so additions and multiplications wrap by definition and the same seed
    // and layer index give the same multipliers on any platform. Changing a constant or a step
    // would send tokens to other rows of a trained table.
    std::uint64_t state = seed + static_cast<std::uint64_t>(*stride) + 0x3C6EF372FE94F82Aull;
    std::vector<std::int64_t> multipliers;
    for (std::int64_t i = 0; i < ngramSize; ++i) {
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        // 2k + 1 makes each multiplier odd, hence never zero.
        multipliers.push_back(static_cast<std::int64_t>(2 * (z % bound) + 1));
        state += 0x9E3779B97F4A7C15ull;
    }
    return multipliers;
}

// Gives each position the token `shift` places back, or the end-of-sequence id where that would
// cross into an earlier segment. With end id 0, x = 5 0 7 8 and shift 2, the plain shift is 0 0 5
// 0, while the segments start at 0 0 2 2. No position lies 2 past its start, so the result is 0 0
// 0 0 and the 5 does not reach the 7.
Array Qwen4ExpNGramEmbedding::shiftRightIgnoringEOS(const Array& x, std::int64_t shift) const {
    if (shift <= 0) return x;
    const std::int64_t batch = x.shape(0);
    const std::int64_t length = x.shape(1);
    const Array eos = Array(static_cast<std::int64_t>(eosTokenID_));
    const Array positions = reshape(arange(length, Dtype::int64), {1, length});
    const Array lastEOS = cummax(where(equal(x, eos), positions, Array(std::int64_t{-1})), 1);
    // The segment of t starts after the last end-of-sequence token before t.
    const Array previous = concatenate({full({batch, 1}, std::int64_t{-1}, Dtype::int64), columns(lastEOS, 0, length - 1)}, 1);
    const Array start = add(previous, std::int64_t{1});
    // The minimum and maximum keep the result at the input length when the shift is longer than
    // the row.
    const std::int64_t kept = std::max<std::int64_t>(length - shift, 0);
    const Array shifted = concatenate({full({batch, std::min(shift, length)}, eos, Dtype::int64), columns(x, 0, kept)}, 1);
    const Array valid = greater_equal(subtract(positions, start), shift);  // also t − shift ≥ 0, as start ≥ 0
    return where(valid, shifted, eos);
}

Array Qwen4ExpNGramEmbedding::ngramIDs(const Array& inputIDs, models::ArraysCache* cache, const Qwen4ExpVerificationSink* verificationSink) const {
    if (inputIDs.ndim() != 2) qwen4ExpPreconditionFailure("An n-gram embedding takes token ids [B, L], not " + shapeText(inputIDs.shape()) + ".");
    if (cache != nullptr && cache->slotCount() < 4) qwen4ExpPreconditionFailure("An n-gram embedding's cache needs four slots.");
    if (verificationSink != nullptr && !verificationSink->capture) qwen4ExpPreconditionFailure("A verification sink needs a capture.");
    const Array ids = astype(inputIDs, Dtype::int64);
    const std::int64_t batch = ids.shape(0);
    const std::int64_t length = ids.shape(1);
    const Array stored = cache != nullptr ? (*cache)[3] : Array();
    // Without stored history the context is filled with end-of-sequence ids, so the first tokens
    // hash as if a sequence had just begun.
    const Array history = stored.valid() ? astype(stored, Dtype::int64) : full({batch, contextLength_}, static_cast<std::int64_t>(eosTokenID_), Dtype::int64);
    if (history.shape() != Shape{batch, contextLength_}) {
        qwen4ExpPreconditionFailure("The n-gram history " + shapeText(history.shape()) + " does not fit token ids " + shapeText(ids.shape()) + ".");
    }
    const Array extended = concatenate({history, ids}, 1);
    const std::int64_t span = extended.shape(1);
    // Taking the tail of the joined row, not of the new ids, keeps older ids when a call is
    // shorter than the context: history 1 2 and new id 3 leave 2 3. The history was read above,
    // before this overwrites it.
    if (cache != nullptr) cache->set(3, copy(columns(extended, span - contextLength_, span)));
    if (verificationSink != nullptr) verificationSink->record(3, Qwen4ExpVerificationCapture::Window{extended, contextLength_});

    const std::vector<std::int64_t> multipliers = parameter("layer_multipliers").toVector<std::int64_t>();
    std::vector<Array> shifted;
    // shifted[i] holds the token i places back, with shifted[0] the ids themselves.
    for (std::int64_t i = 0; i < ngramSize_; ++i) shifted.push_back(shiftRightIgnoringEOS(extended, i));
    const Array& sizes = parameter("ngram_heads_vocab_sizes");
    const Array& offsets = parameter("ngram_heads_offsets");
    std::vector<Array> orders;
    Array hash = multiply(shifted[0], Array(multipliers[0]));
    for (std::int64_t g = 2; g <= ngramSize_; ++g) {
        // The hash is extended from one order to the next, so order g covers the current token and
        // the g − 1 before it. Orders must run upwards, and order g uses the heads from
        // headsPerNgram_ · (g − 2).
        hash = bitwise_xor(hash, multiply(shifted[static_cast<std::size_t>(g - 1)], Array(multipliers[static_cast<std::size_t>(g - 1)])));
        const std::int64_t first = headsPerNgram_ * (g - 2);
        const Array headSizes = slice(sizes, {first}, {first + headsPerNgram_});
        const Array headOffsets = slice(offsets, {first}, {first + headsPerNgram_});
        // The remainder picks a row within the head's vocabulary and the offset moves it to the
        // head's own range. Hash 100 with size 13 and offset 11 gives 9 + 11 = 20.
        orders.push_back(add(remainder(expand_dims(hash, -1), headSizes), headOffsets));
    }
    const Array all = orders.size() == 1 ? orders.front() : concatenate(orders, -1);
    // The history was hashed along with the new ids just to supply context; its positions are
    // dropped, leaving [B, L, heads].
    return slice(all, {0, span - length, 0}, {batch, span, ngramHeads_});
}

Array Qwen4ExpNGramEmbedding::lookup(const Array& ids) const {
    const std::int64_t batch = ids.shape(0);
    const std::int64_t length = ids.shape(1);
    if (ids.size() == 0) return zeros({batch, length, embeddingDimension_}, Dtype::float32);
    const std::vector<std::int64_t> values = ids.toVector<std::int64_t>();
    const std::int64_t total = shardOffsets_.back();
    std::vector<Qwen4ExpNGramShardTable::Request> requests;
    requests.reserve(values.size());
    for (const std::int64_t id : values) {
        if (id < 0 || id >= total) qwen4ExpPreconditionFailure("An n-gram id " + std::to_string(id) + " lies outside the table.");
        // Binary search that keeps shardOffsets_[low] ≤ id < shardOffsets_[high]. With offsets 0,
        // 22, 43, 64 and id 45, low moves to 1 and then 2, which gives shard 2, row 2.
        std::size_t low = 0;
        std::size_t high = shardSizes_.size();
        while (low + 1 < high) {
            const std::size_t middle = (low + high) / 2;
            if (id < shardOffsets_[middle]) high = middle;
            else low = middle;
        }
        requests.push_back({static_cast<std::int64_t>(low), static_cast<std::int32_t>(id - shardOffsets_[low])});
    }
    const Array rows = table().lookupBatch(requests);
    // Rows come back in request order, head after head for each token, so a reshape is enough to
    // join the heads of a token side by side.
    return reshape(rows, {batch, length, embeddingDimension_});
}

// With a cache, each call advances the stored history, so passing the same ids twice can give
// different rows.
Array Qwen4ExpNGramEmbedding::operator()(const Array& inputIDs, models::ArraysCache* cache, const Qwen4ExpVerificationSink* verificationSink) const {
    return lookup(ngramIDs(inputIDs, cache, verificationSink));
}

}  // namespace korvel::brightarc

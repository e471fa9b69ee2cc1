#pragma once

// The n-gram shards of one per-layer embedding, left on disk and read a row at a time. The
// storage finds each shard's packed weights, scales and biases in the checkpoint's shard files,
// keeps one read-only descriptor per file, and serves a batch of (shard, row) requests by reading
// only the rows it lacks (a few at a time, on a process-wide pool of I/O threads), keeping the
// last 4096 rows read in memory and dequantising the whole batch at once. Pages it reads are
// dropped from the page cache afterwards. Any thread may look rows up: the row cache and the
// statistics each have a lock, held for one lookup or one store, never across a read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramStats.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELPlatform/HashCombine.h"
#include "KORVELPlatform/KORVELBoundedLRU.h"

namespace korvel::brightarc {

class Qwen4ExpLazyNGramStorage final {
public:
    static constexpr std::size_t rowCacheCapacity = 4096;
    static constexpr std::size_t maximumReadsInFlight = 16;

    // What tests replace: how a shard file is opened (the system's open with these flags by
    // default; −1 and errno for a failure) and the positioned read of rows.
    struct FileAccess {
        std::function<int(const std::filesystem::path& path, int flags)> open;
        mx::PositionedReadFunction read;
    };

    // `rawKeysByShardFile`: file name (a bare name inside `directory`) → the layer's tensor
    // names in it; the n-gram tensors are those containing ".ngram_embedding.shards.". Reads each
    // file's header, checks the shards 0 … shardCount − 1 (packed "weight" U32, "scales" and
    // "biases" BF16 of the quantisation's widths, one row count) and opens each file. Throws
    // Qwen4ExpCheckpointSliceLoaderError (`invalidIndex` with the directory's
    // "model.safetensors.index.json" for a file name that is not bare, with a shard file for a
    // tensor of the wrong suffix or type, with the directory's "config.json" for widths or
    // shards that do not fit; `missingTensor`), the header's errors, or
    // Qwen4ExpUncachedTensorReaderError `cannotOpen`; descriptors opened so far are closed.
    // `layerIndex` is not used.
    Qwen4ExpLazyNGramStorage(const std::filesystem::path& directory, const std::map<std::string, std::vector<std::string>>& rawKeysByShardFile,
                             std::int64_t layerIndex, std::int64_t shardCount, std::int64_t dimensions,
                             const Qwen4ExpQuantizationSpec& quantization, FileAccess access = {});
    ~Qwen4ExpLazyNGramStorage();
    Qwen4ExpLazyNGramStorage(const Qwen4ExpLazyNGramStorage&) = delete;
    Qwen4ExpLazyNGramStorage& operator=(const Qwen4ExpLazyNGramStorage&) = delete;

    // [requests, dimensions] in the scales' dtype (bfloat16): each request's dequantised row, in
    // request order. Throws mx::ArrayError for an empty batch, an unknown shard or a row outside
    // its shard before anything is read, and Qwen4ExpUncachedTensorReaderError `shortRead` when a
    // row cannot be read whole (that row is not cached).
    mx::Array lookupBatch(const std::vector<Qwen4ExpNGramRowRequest>& requests);
    // The rows of one shard, [rows, dimensions], as lookupBatch reads them.
    mx::Array lookup(std::int64_t shard, const std::vector<std::int32_t>& rows);

    Qwen4ExpNGramCacheStats cacheStats() const;
    Qwen4ExpPLELookupStats lookupStats() const;
    // Zeroes the four lookup counters; the row cache's counters stay.
    void resetLookupStats();

    std::int64_t shardCount() const { return static_cast<std::int64_t>(shards_.size()); }
    std::int64_t dimensions() const { return dimensions_; }
    std::int64_t packedWidth() const { return packedWidth_; }
    std::int64_t scaleWidth() const { return scaleWidth_; }
    std::int64_t rowCount(std::int64_t shard) const;

private:
    struct TensorLocation {
        std::filesystem::path url;
        std::int64_t dataStart = 0;
        std::int64_t rowBytes = 0;
        std::int64_t rowCount = 0;
    };
    struct ShardLocation {
        TensorLocation weight;
        TensorLocation scales;
        std::optional<TensorLocation> biases;
    };
    // Owns a descriptor and closes it when it goes.
    struct OpenFile {
        int descriptor = -1;
        explicit OpenFile(int fd) : descriptor(fd) {}
        ~OpenFile();
        OpenFile(const OpenFile&) = delete;
        OpenFile& operator=(const OpenFile&) = delete;
    };
    enum class RowKind { packed, half };
    struct RowKey {
        std::string url;
        std::int64_t dataStart = 0;
        std::int64_t row = 0;
        RowKind kind = RowKind::packed;
        friend bool operator==(const RowKey&, const RowKey&) = default;
    };
    struct RowKeyHash {
        std::size_t operator()(const RowKey& key) const;
    };
    using RowValue = std::variant<std::vector<std::uint32_t>, std::vector<std::uint16_t>>;

    // The rows of one tensor, in request order, through the row cache.
    template <class Word>
    std::vector<Word> cachedRows(const TensorLocation& location, const std::vector<std::int64_t>& rows);
    // Each distinct row of `rows` read once, as words of `Word`, keyed by row.
    template <class Word>
    std::map<std::int64_t, std::vector<Word>> readRowsConcurrently(const TensorLocation& location, const std::vector<std::int64_t>& rows) const;
    const ShardLocation& checkedShard(std::int64_t shard) const;
    void recordLookup(std::int64_t arrays, double readSeconds);

    std::int64_t dimensions_;
    Qwen4ExpQuantizationSpec quantization_;
    std::int64_t packedWidth_ = 0;
    std::int64_t scaleWidth_ = 0;
    std::vector<ShardLocation> shards_;
    std::map<std::filesystem::path, std::unique_ptr<OpenFile>> openFiles_;
    mx::PositionedReadFunction read_;

    mutable std::mutex cacheLock_;
    KORVELBoundedLRU<RowKey, RowValue, RowKeyHash> rowCache_{rowCacheCapacity};
    std::int64_t hits_ = 0;
    std::int64_t misses_ = 0;
    double missDuration_ = 0;

    mutable std::mutex statsLock_;
    Qwen4ExpPLELookupStats lookupStats_;
};

}  // namespace korvel::brightarc

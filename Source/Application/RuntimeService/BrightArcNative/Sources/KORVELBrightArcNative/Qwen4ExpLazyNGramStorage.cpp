/*
 * Serves dequantised embedding rows straight from safetensors files, without ever loading a whole
 * tensor. The constructor turns tensor names into byte positions and row widths, opens the files
 * and fills the shard list; lookups afterwards only read that state. A lookup runs from
 * lookupBatch, which groups the requests by shard, through cachedRows once per tensor, to
 * readRowsConcurrently for rows the cache lacks, and ends in one dequantize call over rows put
 * back in request order. The row cache and its counters are shared between threads under
 * cacheLock_, the lookup counters under statsLock_.
 */
#include "KORVELBrightArcNative/Qwen4ExpLazyNGramStorage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointIndexFile.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"
#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::brightarc {

namespace {

// Text that comes just before the shard number: in a name ending in
// ".ngram_embedding.shards.3.scales" the shard is 3 and the suffix is "scales".
constexpr std::string_view marker = ".ngram_embedding.shards.";

// The process's threads for n-gram row reads: reads wait on the disk, so they get threads of
// their own rather than the array library's compute threads. Never destroyed (process-wide).
ThreadPool& readThreads() {
    // A function-local static is initialised once even when several threads arrive first together.
    // All storages share this pool, so simultaneous lookups compete for its threads.
    static ThreadPool* const pool = new ThreadPool(Qwen4ExpLazyNGramStorage::maximumReadsInFlight);
    return *pool;
}

// Counts jobs down; the last one wakes the waiter while still holding the lock, so the waiter
// cannot return (and destroy it) before the job is done with it.
class Countdown {
public:
    // The count must equal the number of done() calls to come; with fewer calls, wait() blocks for
    // good.
    explicit Countdown(std::size_t count) : remaining_(count) {}
    void done() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--remaining_ == 0) finished_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers jobs that finished before the wait began, as well as spurious
        // wake-ups.
        finished_.wait(lock, [&] { return remaining_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t remaining_;
};

// The steady clock never steps back, so a change of the system time cannot make a duration
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shard number and suffix of an n-gram tensor name, or nothing for names that are not.
std::optional<std::pair<std::int64_t, std::string>> shardPart(const std::string& name) {
    const std::size_t at = name.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string rest = name.substr(at + marker.size());
    const std::size_t dot = rest.find('.');
    // A dot in first place means there are no digits, and no dot means there is no suffix; neither
    // names a shard tensor.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        const std::int64_t digit = rest[i] - '0';
        // Tests before multiplying, because signed overflow is undefined. With number
        // 922337203685477580, digit 7 still passes and gives exactly INT64_MAX, while digit 8
        // lowers the limit to 922337203685477579 and the name is turned away.
        if (number > (INT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    // The suffix is everything after the first dot, further dots included, so "3.weight" gives 3
    // and "weight". Leading zeros do not matter: "03" is shard 3 too.
    return std::pair{number, rest.substr(dot + 1)};
}

}  // namespace

Qwen4ExpLazyNGramStorage::OpenFile::~OpenFile() {
    // This also runs when the storage's constructor throws halfway, since openFiles_ is already a
    // complete member by then and is destroyed with its entries.
    if (descriptor >= 0) ::close(descriptor);
}

std::size_t Qwen4ExpLazyNGramStorage::RowKeyHash::operator()(const RowKey& key) const {
    // Hashes the same four fields that RowKey's equality compares, so equal keys get equal hashes.
    // A field added to the key belongs here too, or keys differing only in it will collide.
    std::size_t seed = std::hash<std::string>{}(key.url);
    seed = hashCombine(seed, std::hash<std::int64_t>{}(key.dataStart));
    seed = hashCombine(seed, std::hash<std::int64_t>{}(key.row));
    return hashCombine(seed, static_cast<std::size_t>(key.kind));
}

Qwen4ExpLazyNGramStorage::Qwen4ExpLazyNGramStorage(const std::filesystem::path& directory,
                                                   const std::map<std::string, std::vector<std::string>>& rawKeysByShardFile,
                                                   std::int64_t /*layerIndex*/, std::int64_t shardCount, std::int64_t dimensions,
                                                   const Qwen4ExpQuantizationSpec& quantization, FileAccess access)
    : dimensions_(dimensions), quantization_(quantization), read_(std::move(access.read)) {
    const std::filesystem::path configuration = directory / "config.json";
    // The product is checked for overflow, and the zero group size is tested first in the
    // condition below so that the remainder never divides by zero.
    const auto packedBits = checkedMultiply(dimensions, static_cast<std::int64_t>(quantization.bits));
    if (quantization.groupSize == 0 || dimensions < 0 || dimensions % quantization.groupSize != 0 || !packedBits) {
        throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(configuration);
    }
    // Widths of one row: 256 dimensions at 4 bits are 1024 bits, so 32 packed words; with groups
    // of 64 they need 4 scales.
    packedWidth_ = *packedBits / 32;
    scaleWidth_ = dimensions / quantization.groupSize;
    // The names come from the index: one that is not a bare file name could reach outside the
    // checkpoint, so nothing is opened until every one has been checked.
    for (const auto& [fileName, names] : rawKeysByShardFile) {
        if (!qwen4ExpIsBareFileName(fileName)) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(qwen4ExpIndexPath(directory));
    }

    // Keyed by shard and then suffix, because one shard's tensors may lie in different files. A
    // pair met twice keeps the later location.
    std::map<std::int64_t, std::map<std::string, TensorLocation>> locations;
    for (const auto& [fileName, names] : rawKeysByShardFile) {
        const std::filesystem::path url = directory / fileName;
        const Qwen4ExpSafetensorsHeader header = Qwen4ExpSafetensorsHeader::read(url);
        for (const std::string& name : names) {
            const auto part = shardPart(name);
            // The lists hold the layer's other tensors as well; those are passed over, not
            // refused.
            if (!part) continue;
            const auto found = header.tensors.find(name);
            // The shape must have at least one axis, since shape[0] is taken as the row count
            // below.
            const bool usable = found != header.tensors.end() && !found->second.shape.empty() &&
                                (found->second.dtype == Qwen4ExpSafetensorsDType::uint32 || found->second.dtype == Qwen4ExpSafetensorsDType::bfloat16);
            if (!usable) throw Qwen4ExpCheckpointSliceLoaderError::missingTensor(name);
            const Qwen4ExpSafetensorsTensorDescriptor& tensor = found->second;
            const auto& [shard, suffix] = *part;
            const bool fits = (suffix == "weight" && tensor.dtype == Qwen4ExpSafetensorsDType::uint32) ||
                              ((suffix == "scales" || suffix == "biases") && tensor.dtype == Qwen4ExpSafetensorsDType::bfloat16);
            if (!fits) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(url);
            std::int64_t rowElements = 1;
            // Every axis after the first belongs to the row: a U32 tensor of shape [1000, 32] has
            // rows of 32 elements, or 128 bytes.
            for (std::size_t axis = 1; axis < tensor.shape.size(); ++axis) rowElements *= tensor.shape[axis];  // bounded by the file size
            // Offsets in the header count from the start of the data section, so adding that start
            // gives a position in the file, as a positioned read needs.
            locations[shard][suffix] = TensorLocation{url, static_cast<std::int64_t>(header.dataSectionStart + tensor.dataOffsets.first),
                                                      rowElements * static_cast<std::int64_t>(byteWidth(tensor.dtype)), tensor.shape[0]};
        }
    }
    // Together with the search for each number below, this proves that the shards are exactly 0 to
    // shardCount − 1. Shards 0, 1 and 3 with a count of 3 pass here and fail when 2 is looked up.
    if (static_cast<std::int64_t>(locations.size()) != shardCount) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(configuration);

    const auto open = access.open ? access.open : [](const std::filesystem::path& path, int flags) { return ::open(path.c_str(), flags); };
    for (const auto& [shard, tensors] : locations) {
        for (const auto& [suffix, location] : tensors) {
            // Tensors in the same file share one descriptor. Positioned reads carry their own
            // offset, so sharing it between threads disturbs no file position.
            if (openFiles_.count(location.url) != 0) continue;
            // O_CLOEXEC keeps the descriptor out of programs this process starts. O_NONBLOCK keeps
            // open from hanging on a named pipe, which the regular-file check can then refuse.
            const int descriptor = open(location.url, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (descriptor < 0) throw Qwen4ExpUncachedTensorReaderError::cannotOpen(location.url, errno);
            if (!confirmRegularFile(descriptor)) {
                // Saved before close, which may overwrite errno.
                const int reason = errno;
                ::close(descriptor);
                throw Qwen4ExpUncachedTensorReaderError::cannotOpen(location.url, reason);
            }
            openFiles_.emplace(location.url, std::make_unique<OpenFile>(descriptor));
        }
    }

    for (std::int64_t s = 0; s < shardCount; ++s) {
        const auto found = locations.find(s);
        if (found == locations.end()) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(configuration);
        const auto& tensors = found->second;
        // Offsets are required here even though ShardLocation makes them optional, so every shard
        // this constructor stores has them.
        if (tensors.count("weight") == 0 || tensors.count("scales") == 0 || tensors.count("biases") == 0) {
            throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(configuration);
        }
        const TensorLocation& weight = tensors.at("weight");
        const TensorLocation& scales = tensors.at("scales");
        const TensorLocation& biases = tensors.at("biases");
        // lookupBatch copies packedWidth_ words and scaleWidth_ half words per row, so the rows on
        // disk must have just those sizes. With 32 words and 4 scales that means 128, 8 and 8
        // bytes.
        const bool consistent = weight.rowCount >= 1 && scales.rowCount == weight.rowCount && biases.rowCount == weight.rowCount &&
                                weight.rowBytes == packedWidth_ * 4 && scales.rowBytes == scaleWidth_ * 2 && biases.rowBytes == scales.rowBytes;
        if (!consistent) throw Qwen4ExpCheckpointSliceLoaderError::invalidIndex(configuration);
        // Shards are appended in number order, which makes the index in shards_ the shard number.
        shards_.push_back(ShardLocation{weight, scales, biases});
    }
}

Qwen4ExpLazyNGramStorage::~Qwen4ExpLazyNGramStorage() = default;

std::int64_t Qwen4ExpLazyNGramStorage::rowCount(std::int64_t shard) const { return checkedShard(shard).weight.rowCount; }

const Qwen4ExpLazyNGramStorage::ShardLocation& Qwen4ExpLazyNGramStorage::checkedShard(std::int64_t shard) const {
    // Negative numbers are refused before the cast below, which would turn them into huge indices.
    if (shard < 0 || shard >= shardCount()) qwen4ExpPreconditionFailure("The n-gram storage has no shard " + std::to_string(shard) + ".");
    return shards_[static_cast<std::size_t>(shard)];
}

template <class Word>
std::map<std::int64_t, std::vector<Word>> Qwen4ExpLazyNGramStorage::readRowsConcurrently(const TensorLocation& location,
                                                                                       const std::vector<std::int64_t>& rows) const {
    std::map<std::int64_t, std::vector<Word>> result;
    if (rows.empty()) return result;
    const std::vector<std::int64_t> distinct = [&] {
        // Sorting puts neighbouring rows side by side for the page-cache runs below, and removing
        // duplicates saves repeated reads: 7, 3, 3, 4 becomes 3, 4, 7.
        std::vector<std::int64_t> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        return sorted;
    }();
    const int descriptor = openFiles_.at(location.url)->descriptor;
    const std::size_t bytes = static_cast<std::size_t>(location.rowBytes);
    // Each read fills its own row and notes how much arrived; nothing else is shared.
    std::vector<std::vector<Word>> buffers(distinct.size(), std::vector<Word>(bytes / sizeof(Word), 0));
    // Jobs only note their byte counts; the calling thread judges them after the wait, so a short
    // read is thrown where the caller can catch it.
    std::vector<std::uint64_t> arrived(distinct.size(), 0);
    std::atomic<std::size_t> next{0};
    // Three rows get three jobs, forty rows get sixteen jobs that share them out.
    const std::size_t readers = std::min(distinct.size(), maximumReadsInFlight);
    Countdown finished(readers);
    for (std::size_t r = 0; r < readers; ++r) {
        // The jobs hold references to this function's locals, so the function must not be left
        // before finished.wait() has returned.
        readThreads().post([&] {
            // fetch_add hands each index to exactly one job, so no two jobs touch the same buffer,
            // and a job held up by a slow read leaves the remaining rows to the others.
            for (std::size_t i = next.fetch_add(1); i < distinct.size(); i = next.fetch_add(1)) {
                // With data starting at byte 5000 and rows of 128 bytes, row 3 is read from byte
                // 5384.
                const std::uint64_t offset = static_cast<std::uint64_t>(location.dataStart + distinct[i] * location.rowBytes);
                arrived[i] = mx::readFileAt(descriptor, buffers[i].data(), bytes, offset, read_).bytesRead;
            }
            // Must stay the last step: once the count reaches zero the caller goes on and uses the
            // buffers.
            finished.done();
        });
    }
    finished.wait();
    // The rows' pages leave the page cache, one call per run of neighbouring rows.
    for (std::size_t first = 0; first < distinct.size();) {
        // Grows while the next row number follows directly: rows 3, 4, 7 give the runs 3–4 and 7,
        // so two calls.
        std::size_t last = first;
        while (last + 1 < distinct.size() && distinct[last + 1] == distinct[last] + 1) ++last;
        ::posix_fadvise(descriptor, static_cast<off_t>(location.dataStart + distinct[first] * location.rowBytes),
                        static_cast<off_t>((distinct[last] - distinct[first] + 1) * location.rowBytes), POSIX_FADV_DONTNEED);
        first = last + 1;
    }
    // One short row fails the whole call, the lowest such row being reported. As nothing is
    // returned, cachedRows stores none of the rows read with it.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (arrived[i] != bytes) {
            throw Qwen4ExpUncachedTensorReaderError::shortRead(location.url, static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(arrived[i]));
        }
        result.emplace(distinct[i], std::move(buffers[i]));
    }
    return result;
}

template <class Word>
std::vector<Word> Qwen4ExpLazyNGramStorage::cachedRows(const TensorLocation& location, const std::vector<std::int64_t>& rows) {
    // The word size picks the kind: 32-bit words are packed weights, 16-bit words are scales or
    // offsets.
    constexpr RowKind kind = sizeof(Word) == 4 ? RowKind::packed : RowKind::half;
    // Scales and offsets in one file have the same kind and row numbers, so only dataStart tells
    // their keys apart.
    const auto keyOf = [&](std::int64_t row) { return RowKey{location.url.string(), location.dataStart, row, kind}; };
    // Hits are copied out at once, so a later eviction cannot take them away from this call.
    std::vector<std::optional<std::vector<Word>>> kept(rows.size());
    std::vector<std::int64_t> missing;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::lock_guard<std::mutex> lock(cacheLock_);
        const std::optional<RowValue> found = rowCache_.value(keyOf(rows[i]));
        if (found && std::holds_alternative<std::vector<Word>>(*found)) {
            ++hits_;
            kept[i] = std::get<std::vector<Word>>(*found);
        } else {
            ++misses_;
            // Each request for an absent row counts as a miss, but the row is read once: 5, 5, 9
            // with an empty cache adds three misses and reads rows 5 and 9.
            if (std::find(missing.begin(), missing.end(), rows[i]) == missing.end()) missing.push_back(rows[i]);
        }
    }
    std::map<std::int64_t, std::vector<Word>> read;
    if (!missing.empty()) {
        const auto started = std::chrono::steady_clock::now();
        // Runs without the lock, so other lookups go on meanwhile. Two threads that miss the same
        // row at the same time both read it.
        read = readRowsConcurrently<Word>(location, missing);
        const double seconds = secondsSince(started);
        {
            std::lock_guard<std::mutex> lock(cacheLock_);
            // Adds elapsed time per call, so with overlapping lookups the sum can exceed the real
            // time. A read that throws adds nothing.
            missDuration_ += seconds;
        }
        for (const std::int64_t row : missing) {
            std::lock_guard<std::mutex> lock(cacheLock_);
            // Stores a copy; the row in read must survive for the fallback below.
            rowCache_.setValue(RowValue(read.at(row)), keyOf(row));
        }
    }
    const std::size_t width = static_cast<std::size_t>(location.rowBytes) / sizeof(Word);
    std::vector<Word> result;
    result.reserve(rows.size() * width);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows that were missing are looked up a second time, and this counts again: in the
        // example of 5, 5, 9 the three misses are followed by three hits if nothing was evicted.
        if (!kept[i]) {
            std::lock_guard<std::mutex> lock(cacheLock_);
            const std::optional<RowValue> found = rowCache_.value(keyOf(rows[i]));
            if (found && std::holds_alternative<std::vector<Word>>(*found)) {
                ++hits_;
                kept[i] = std::get<std::vector<Word>>(*found);
            } else {
                // Evicted again by this call's own later rows: the row read above serves.
                ++misses_;
                kept[i] = read.at(rows[i]);
            }
        }
        // Appends row after row in request order, repeated rows repeated, so row k starts at k *
        // width.
        result.insert(result.end(), kept[i]->begin(), kept[i]->end());
    }
    return result;
}

mx::Array Qwen4ExpLazyNGramStorage::lookupBatch(const std::vector<Qwen4ExpNGramRowRequest>& requests) {
    if (requests.empty()) qwen4ExpPreconditionFailure("An n-gram lookup needs at least one row.");
    // Positions in the batch are kept as 32-bit integers below, hence the limit.
    if (requests.size() > static_cast<std::size_t>(INT32_MAX)) qwen4ExpPreconditionFailure("An n-gram lookup takes fewer than 2³¹ rows.");
    // Batch positions by shard: requests (1, 5), (0, 2), (1, 7) give shard 0 position 1 and shard
    // 1 positions 0 and 2. Every request is validated in this loop, before the first read.
    std::map<std::int64_t, std::vector<std::int32_t>> positionsOf;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ShardLocation& shard = checkedShard(requests[i].shard);
        if (requests[i].row < 0 || requests[i].row >= shard.weight.rowCount) {
            qwen4ExpPreconditionFailure("Shard " + std::to_string(requests[i].shard) + " of the n-gram storage has no row " +
                                        std::to_string(requests[i].row) + ".");
        }
        positionsOf[requests[i].shard].push_back(static_cast<std::int32_t>(i));
    }
    const bool withBiases = shards_[static_cast<std::size_t>(requests.front().shard)].biases.has_value();
    const std::int64_t n = static_cast<std::int64_t>(requests.size());
    std::vector<std::uint32_t> weights(static_cast<std::size_t>(n * packedWidth_));
    std::vector<std::uint16_t> scales(static_cast<std::size_t>(n * scaleWidth_));
    std::vector<std::uint16_t> biases(withBiases ? static_cast<std::size_t>(n * scaleWidth_) : 0);
    // The time covers cache lookups and copying as well as the disk reads.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& [shardNumber, positions] : positionsOf) {
        const ShardLocation& shard = shards_[static_cast<std::size_t>(shardNumber)];
        std::vector<std::int64_t> rows;
        for (const std::int32_t position : positions) rows.push_back(requests[static_cast<std::size_t>(position)].row);
        // All the calls take the same row list, so entry k of each result belongs to the same
        // request.
        const std::vector<std::uint32_t> weightRows = cachedRows<std::uint32_t>(shard.weight, rows);
        const std::vector<std::uint16_t> scaleRows = cachedRows<std::uint16_t>(shard.scales, rows);
        const std::vector<std::uint16_t> biasRows = shard.biases ? cachedRows<std::uint16_t>(*shard.biases, rows) : std::vector<std::uint16_t>();
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const std::size_t at = static_cast<std::size_t>(positions[k]);
            // k counts within this shard's rows, at within the batch: in the example above, row 7
            // is k = 1 of shard 1 and lands at position 2.
            std::copy_n(weightRows.begin() + static_cast<std::ptrdiff_t>(k * packedWidth_), packedWidth_, weights.begin() + at * packedWidth_);
            std::copy_n(scaleRows.begin() + static_cast<std::ptrdiff_t>(k * scaleWidth_), scaleWidth_, scales.begin() + at * scaleWidth_);
            if (withBiases && shard.biases) {
                std::copy_n(biasRows.begin() + static_cast<std::ptrdiff_t>(k * scaleWidth_), scaleWidth_, biases.begin() + at * scaleWidth_);
            }
        }
    }
    const double readSeconds = secondsSince(started);
    const mx::Array packed(weights, mx::Shape{n, packedWidth_});
    // The half words were read as raw bits, so view reinterprets them; a conversion would turn the
    // bit patterns into numbers.
    const mx::Array scaleArray = mx::view(mx::Array(scales, mx::Shape{n, scaleWidth_}), mx::Dtype::bfloat16);
    const mx::Array biasArray = withBiases ? mx::view(mx::Array(biases, mx::Shape{n, scaleWidth_}), mx::Dtype::bfloat16) : mx::Array();
    mx::Array rows = mx::dequantize(packed, scaleArray, biasArray, quantization_.groupSize, quantization_.bits, quantization_.mode);
    // Reached only when nothing has thrown, so failed lookups are not counted. The three arrays
    // are the weights, scales and offsets.
    recordLookup(withBiases ? 3 : 2, readSeconds);
    return rows;
}

mx::Array Qwen4ExpLazyNGramStorage::lookup(std::int64_t shard, const std::vector<std::int32_t>& rows) {
    std::vector<Qwen4ExpNGramRowRequest> requests;
    requests.reserve(rows.size());
    for (const std::int32_t row : rows) requests.push_back({shard, row});
    // An empty row list is refused there, as is an unknown shard.
    return lookupBatch(requests);
}

void Qwen4ExpLazyNGramStorage::recordLookup(std::int64_t arrays, double readSeconds) {
    std::lock_guard<std::mutex> lock(statsLock_);
    ++lookupStats_.lookupCalls;
    lookupStats_.arraysConstructed += arrays;
    lookupStats_.dequantizeCalls += 1;
    lookupStats_.hostReadSeconds += readSeconds;
}

Qwen4ExpNGramCacheStats Qwen4ExpLazyNGramStorage::cacheStats() const {
    std::lock_guard<std::mutex> lock(cacheLock_);
    // All values are taken under one lock and so fit together. The row count is what the cache
    // holds now, not a running total.
    return {hits_, misses_, static_cast<std::int64_t>(rowCache_.count()), missDuration_};
}

Qwen4ExpPLELookupStats Qwen4ExpLazyNGramStorage::lookupStats() const {
    std::lock_guard<std::mutex> lock(statsLock_);
    return lookupStats_;
}

void Qwen4ExpLazyNGramStorage::resetLookupStats() {
    std::lock_guard<std::mutex> lock(statsLock_);
    lookupStats_ = {};
}

}  // namespace korvel::brightarc

/*
 * Exercises an n-gram table whose quantised rows stay in safetensors files until a lookup asks for
 * them. Each test writes 128 small shards over two files, builds a storage on that folder, and
 * compares looked-up rows with rows dequantised from the arrays kept in memory. File opening and
 * positioned reading are passed in as functions, which lets the tests inject failures and count
 * reads. A row consists of three separately read and cached components (weight, scales, biases),
 * so read, hit and miss counts come in multiples of three.
 */
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BrightArcTestSupport.h"
#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"
#include "KORVELBrightArcNative/Qwen4ExpLazyNGramStorage.h"
#include "KORVELBrightArcNative/Qwen4ExpNGramEmbedding.h"
#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using mx::Array;
using mx::Dtype;
using mx::Shape;

constexpr std::int64_t width = 32;
// With groups of 32 at 4 bits, a 32-value row is exactly one group: 16 bytes of weight, held as 4
// packed words, plus one scale and one bias.
const Qwen4ExpQuantizationSpec packing(32, 4, mx::QuantizationMode::affine);

std::string shardName(std::int64_t shard, const std::string& suffix) {
    return "language_model.model.layers.2.ple.ple_embedding.ngram_embedding.shards." + std::to_string(shard) + "." + suffix;
}

// 128 shards of `rows` packed rows, shards 0–63 in "a.safetensors" and the rest in
// "b.safetensors", with the names the loader hands over.
struct ShardFiles {
    korvel::test::TemporaryFolder folder;
    std::map<std::string, std::vector<std::string>> keys;
    std::map<std::string, Array> tensors;

    // The fixed default seed makes the table contents repeat from run to run.
    explicit ShardFiles(std::int64_t rows, std::uint32_t seed = 89) {
        std::mt19937 generator(seed);
        std::map<std::string, std::map<std::string, Array>> files;
        for (std::int64_t s = 0; s < 128; ++s) {
            const std::string file = s < 64 ? "a.safetensors" : "b.safetensors";
            mx::ParameterMap quantised;
            test::addQuantized(quantised, "q", test::randomArray({rows, width}, generator), 32, 4);
            for (const char* suffix : {"weight", "scales", "biases"}) {
                const std::string name = shardName(s, suffix);
                // The same array goes to the file and to the in-memory map, so the map can serve
                // as the reference for what a read must return.
                files[file][name] = quantised.at(std::string("q.") + suffix);
                tensors[name] = quantised.at(std::string("q.") + suffix);
                keys[file].push_back(name);
            }
        }
        // Written once per file after the loop, since a save takes the full set of tensors: 64
        // shards of three components, 192 in each file.
        for (const auto& [file, arrays] : files) mx::save_safetensors(folder / file, arrays);
    }

    std::filesystem::path directory() const { return folder.path(); }
    // The dequantised rows of a shard, as the checkpoint means them.
    Array rowsOf(std::int64_t shard) const {
        return mx::dequantize(tensors.at(shardName(shard, "weight")), tensors.at(shardName(shard, "scales")), tensors.at(shardName(shard, "biases")),
                              32, 4);
    }
    // The arrays given become the whole content of the file, so callers pass the tensors to keep
    // as well as the changed one.
    void rewrite(const std::string& file, const std::map<std::string, Array>& arrays) const { mx::save_safetensors(folder / file, arrays); }
};

// Positioned reads that count themselves and how many run at once.
struct CountedReads {
    std::atomic<int> reads{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> peak{0};
    bool slow = false;

    mx::PositionedReadFunction function() {
        return [this](int descriptor, void* buffer, std::size_t count, off_t offset) {
            ++reads;
            const int now = ++inFlight;
            // Raises the peak to this call's count without a lock. A failed exchange reloads the
            // current peak into seen, and the loop ends once the peak is at least now. If calls
            // holding 2 and 3 race, the result is 3 in either order.
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            // The pause keeps a read in flight long enough for reads from other threads to overlap
            // it.
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
            // pread takes its offset as an argument and leaves the descriptor's own position
            // alone, so simultaneous reads on one descriptor do not disturb each other.
            const ssize_t got = ::pread(descriptor, buffer, count, offset);
            --inFlight;
            return got;
        };
    }
};

// The listing itself holds a descriptor open and counts it, so the result is only meaningful when
// compared with another call.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// If nothing is thrown, the placeholder text matches no expected message, and the comparison fails
// with a readable reason.
std::string loaderError(const std::function<void()>& body) {
    const auto error = thrownError<Qwen4ExpCheckpointSliceLoaderError>(body);
    return error ? error->description() : "(no loader error)";
}

TEST(Qwen4ExpLazyNGramStorageTests, ConstructionFindsEveryShardOrRefusesTheCheckpoint) {
    ShardFiles files(13);
    const std::filesystem::path directory = files.directory();
    // No shards and no names is a valid, empty storage; the same empty map with 128 shards
    // expected is refused.
    EXPECT_EQ(Qwen4ExpLazyNGramStorage(directory, {}, 2, 0, width, packing).shardCount(), 0);
    EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(directory, {}, 2, 128, width, packing); }),
              "Index Bright-Arc invalide : " + (directory / "config.json").string());

    // Names that are not n-gram shard tensors are passed over, even when no file holds them.
    auto keys = files.keys;
    keys["a.safetensors"].push_back("language_model.model.layers.2.mlp.gate.weight");
    // These three each break the name pattern in one place: no component after the index, a letter
    // before the digit, and an empty index.
    keys["a.safetensors"].push_back("x.ngram_embedding.shards.7");
    keys["a.safetensors"].push_back("x.ngram_embedding.shards.x7.weight");
    keys["a.safetensors"].push_back("x.ngram_embedding.shards..weight");
    const Qwen4ExpLazyNGramStorage storage(directory, keys, 2, 128, width, packing);
    EXPECT_EQ(storage.shardCount(), 128);
    EXPECT_EQ(storage.rowCount(127), 13);
    EXPECT_EQ(storage.packedWidth(), 4);
    EXPECT_EQ(storage.scaleWidth(), 1);

    keys = files.keys;
    // This name does fit the shard pattern, so it is looked up in the file, and its absence is an
    // error instead of being passed over.
    keys["a.safetensors"].push_back(shardName(3, "absent"));
    EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(directory, keys, 2, 128, width, packing); }),
              "Tenseur Bright-Arc absent du shard sélectionné : " + shardName(3, "absent"));
    // A width whose rows the shards do not have, and a group that does not divide it.
    EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(directory, files.keys, 2, 128, 64, packing); }),
              "Index Bright-Arc invalide : " + (directory / "config.json").string());
    EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(directory, files.keys, 2, 128, 48, packing); }),
              "Index Bright-Arc invalide : " + (directory / "config.json").string());
}

// Each case alters one tensor of an otherwise valid checkpoint. A wrong element type or an unknown
// component is reported against the file holding it; shapes that disagree with the expected layout
// are reported against config.json.
TEST(Qwen4ExpLazyNGramStorageTests, RefusesShardTensorsOfTheWrongKind) {
    struct Case {
        const char* what;
        std::string name;
        Array value;
        std::string expected;  // the file the error names, relative to the folder; empty for config.json
    };
    ShardFiles files(13);
    const Case cases[] = {
        {"a bfloat16 weight", shardName(5, "weight"), mx::zeros({13, 4}, Dtype::bfloat16), "a.safetensors"},
        {"a suffix of its own", shardName(5, "extra"), mx::zeros({13, 1}, Dtype::bfloat16), "a.safetensors"},
        {"scales two values wide", shardName(5, "scales"), mx::zeros({13, 2}, Dtype::bfloat16), ""},
        {"scales of another row count", shardName(5, "scales"), mx::zeros({12, 1}, Dtype::bfloat16), ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the previous case's altered file out of this one.
        ShardFiles changed(13);
        std::map<std::string, Array> arrays;
        for (const std::string& name : changed.keys.at("a.safetensors")) arrays[name] = changed.tensors.at(name);
        // Replaces the tensor of that name, or adds one in the case of the unknown suffix.
        arrays[c.name] = c.value;
        changed.rewrite("a.safetensors", arrays);
        auto keys = changed.keys;
        // The storage learns tensor names from the key map, so an added tensor must be listed
        // there too. The replaced ones are already listed.
        if (std::find(keys["a.safetensors"].begin(), keys["a.safetensors"].end(), c.name) == keys["a.safetensors"].end()) {
            keys["a.safetensors"].push_back(c.name);
        }
        const std::filesystem::path named = c.expected.empty() ? changed.directory() / "config.json" : changed.directory() / c.expected;
        EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(changed.directory(), keys, 2, 128, width, packing); }),
                  "Index Bright-Arc invalide : " + named.string())
            << c.what;
    }
}

TEST(Qwen4ExpLazyNGramStorageTests, OpensNothingOutsideTheCheckpointAndClosesWhatItOpenedOnFailure) {
    ShardFiles files(13);
    std::atomic<int> opens{0};
    Qwen4ExpLazyNGramStorage::FileAccess access;
    access.open = [&](const std::filesystem::path& path, int flags) {
        // The first open succeeds and the second fails, so the constructor throws while it already
        // holds one descriptor. The count taken afterwards shows that this descriptor was
        // released.
        if (++opens == 2) {
            // Set just before returning because the error message reports errno; EACCES is the 13
            // expected below.
            errno = EACCES;
            return -1;
        }
        return ::open(path.c_str(), flags);
    };
    const std::size_t before = openDescriptors();
    const auto error = thrownError<Qwen4ExpUncachedTensorReaderError>(
        [&] { Qwen4ExpLazyNGramStorage(files.directory(), files.keys, 2, 128, width, packing, access); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Impossible d'ouvrir " + (files.directory() / "b.safetensors").string() + " sans cache (errno 13).");
    EXPECT_EQ(openDescriptors(), before);

    // Only a plain file name directly inside the folder is accepted. The name starting with "sub"
    // sorts after both real files in the map, so zero opens there shows that the names are checked
    // before the first file is opened.
    for (const std::string name : {"../x.safetensors", "sub/x.safetensors", "/etc/x.safetensors", "", ".", ".."}) {
        opens = 0;
        auto keys = files.keys;
        keys[name] = {shardName(0, "weight")};
        EXPECT_EQ(loaderError([&] { Qwen4ExpLazyNGramStorage(files.directory(), keys, 2, 128, width, packing, access); }),
                  "Index Bright-Arc invalide : " + (files.directory() / "model.safetensors.index.json").string())
            << name;
        EXPECT_EQ(opens, 0) << name;
    }
}

// Members are destroyed in reverse order, so the storage goes first, then the counter its read
// function points to, then the folder with the files. Keep this declaration order.
class Qwen4ExpLazyNGramLookupTests : public ::testing::Test {
protected:
    ShardFiles files{13};
    CountedReads counted;
    std::unique_ptr<Qwen4ExpLazyNGramStorage> storage;

    void SetUp() override {
        storage = std::make_unique<Qwen4ExpLazyNGramStorage>(files.directory(), files.keys, 2, 128, width, packing,
                                                             Qwen4ExpLazyNGramStorage::FileAccess{{}, counted.function()});
    }
    // Builds the answer without the storage: each shard is dequantised whole and one row is cut
    // out, in request order with duplicates repeated.
    Array expectedRows(const std::vector<Qwen4ExpNGramRowRequest>& requests) const {
        std::vector<Array> rows;
        for (const auto& request : requests) rows.push_back(mx::slice(files.rowsOf(request.shard), {request.row, 0}, {request.row + 1, width}));
        return mx::concatenate(rows, 0);
    }
};

TEST_F(Qwen4ExpLazyNGramLookupTests, ReturnsRowsInRequestOrderAndReadsEachMissingRowOnce) {
    // Shards are out of order and one row appears twice, so neither sorting nor deduplication
    // inside the lookup may show in the result.
    const std::vector<Qwen4ExpNGramRowRequest> requests{{100, 3}, {2, 12}, {100, 0}, {2, 12}, {0, 5}};
    const Array rows = storage->lookupBatch(requests);
    ASSERT_EQ(rows.dtype(), Dtype::bfloat16);
    EXPECT_TRUE(mx::array_equal(rows, expectedRows(requests)));
    // Four distinct rows in three components, each read once; row 12 of shard 2 missed twice and
    // was then found twice in every component.
    EXPECT_EQ(counted.reads, 12);
    Qwen4ExpNGramCacheStats stats = storage->cacheStats();
    // Five requests times three components, duplicate included, miss at first; the same fifteen
    // are then found when the result is put together. Entries count distinct rows only, 4 times 3.
    EXPECT_EQ(stats.misses, 15);
    EXPECT_EQ(stats.hits, 15);
    EXPECT_EQ(stats.entries, 12);
    EXPECT_GT(stats.missDuration, 0.0);
    // One array per component is built for the whole batch, then dequantised in a single call,
    // however many shards it touches.
    EXPECT_EQ(storage->lookupStats().arraysConstructed, 3);
    EXPECT_EQ(storage->lookupStats().dequantizeCalls, 1);

    // A later call finds them all.
    EXPECT_TRUE(mx::array_equal(storage->lookupBatch({{2, 12}}), expectedRows({{2, 12}})));
    EXPECT_EQ(counted.reads, 12);
    // One cached row adds three hits, 15 + 3, and no misses.
    EXPECT_EQ(storage->cacheStats().hits, 18);
    EXPECT_EQ(storage->cacheStats().misses, 15);
    const Qwen4ExpPLELookupStats lookups = storage->lookupStats();
    EXPECT_EQ(lookups.lookupCalls, 2);
    EXPECT_EQ(lookups.arraysConstructed, 6);
    EXPECT_EQ(lookups.dequantizeCalls, 2);

    // Resetting clears the lookup counters alone; cache counters and the time spent on misses
    // carry on.
    storage->resetLookupStats();
    EXPECT_EQ(storage->lookupStats(), Qwen4ExpPLELookupStats{});
    EXPECT_EQ(storage->cacheStats().hits, 18);
    EXPECT_EQ(storage->cacheStats().missDuration, stats.missDuration);

    // The single-shard form reads the same rows.
    EXPECT_TRUE(mx::array_equal(storage->lookup(100, {0, 3}), expectedRows({{100, 0}, {100, 3}})));
}

TEST_F(Qwen4ExpLazyNGramLookupTests, RefusesRowsOutsideTheTableBeforeReading) {
    // Valid shards are 0 to 127 and valid rows 0 to 12, so these go one past each end, below zero,
    // and finally ask for nothing at all.
    for (const auto& requests : std::vector<std::vector<Qwen4ExpNGramRowRequest>>{{{4, 13}}, {{128, 0}}, {{-1, 0}}, {{4, -1}}, {}}) {
        EXPECT_TRUE(thrownError<mx::ArrayError>([&] { storage->lookupBatch(requests); }));
    }
    // The valid first request must not be read either: the whole batch is checked before any read.
    EXPECT_TRUE(thrownError<mx::ArrayError>([&] { storage->lookupBatch({{4, 0}, {4, 13}}); }));
    EXPECT_EQ(counted.reads, 0);
}

TEST_F(Qwen4ExpLazyNGramLookupTests, AShortReadFailsTheLookupAndCachesNothingForThatRow) {
    // Cut the last tensor of b.safetensors in the middle of its last row.
    const std::filesystem::path b = files.directory() / "b.safetensors";
    const Qwen4ExpSafetensorsHeader header = Qwen4ExpSafetensorsHeader::read(b);
    std::string last;
    std::uint64_t end = 0;
    // The tensor that ends the file is found from its offsets, so the test does not depend on the
    // order in which tensors were written.
    for (const auto& [name, tensor] : header.tensors) {
        if (tensor.dataOffsets.second >= end) {
            end = tensor.dataOffsets.second;
            last = name;
        }
    }
    // Skips the 7 characters of "shards."; parsing then stops at the next dot, so
    // "shards.127.scales" gives 127.
    const std::int64_t shard = std::stoll(last.substr(last.find("shards.") + 7));
    // One row takes 16 bytes in a weight tensor and 2 in a bfloat16 scale or bias tensor.
    const std::int64_t rowBytes = last.substr(last.rfind('.') + 1) == "weight" ? 16 : 2;
    const std::string original = [&] {
        std::ifstream stream(b, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }();
    // Tensor offsets count from the data section, hence the added start. Removing half a row
    // leaves 8 of 16 bytes, or 1 of 2, and damages only row 12 of this tensor.
    std::filesystem::resize_file(b, header.dataSectionStart + end - rowBytes / 2);
    const auto error = thrownError<Qwen4ExpUncachedTensorReaderError>([&] { storage->lookupBatch({{shard, 12}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Lecture tronquée sur " + b.string() + " : attendu " + std::to_string(rowBytes) + " octets, lu " +
                                        std::to_string(rowBytes / 2) + ".");

    // Restored, the row is read again: it was never cached.
    {
        // Truncating and refilling the same file, instead of replacing it, lets a descriptor that
        // is already open see the restored bytes.
        std::ofstream stream(b, std::ios::binary | std::ios::trunc);
        stream << original;
    }
    const int readsBefore = counted.reads;
    EXPECT_TRUE(mx::array_equal(storage->lookupBatch({{shard, 12}}), expectedRows({{shard, 12}})));
    EXPECT_GT(counted.reads, readsBefore);
}

TEST(Qwen4ExpLazyNGramStorageTests, ABatchLargerThanTheCacheReturnsEveryRowAndKeepsTheLastStored) {
    ShardFiles files(40);
    CountedReads counted;
    Qwen4ExpLazyNGramStorage storage(files.directory(), files.keys, 2, 128, width, packing, {{}, counted.function()});
    std::vector<Qwen4ExpNGramRowRequest> requests;
    // Spreads 5000 distinct rows over the shards: request 129 is shard 1, row 1. The last is shard
    // 7, row 39, which is why the files need 40 rows.
    for (std::int64_t i = 0; i < 5000; ++i) requests.push_back({i % 128, static_cast<std::int32_t>(i / 128)});
    const Array rows = storage.lookupBatch(requests);
    std::vector<Array> expected;
    for (const auto& request : requests) expected.push_back(mx::slice(files.rowsOf(request.shard), {request.row, 0}, {request.row + 1, width}));
    EXPECT_TRUE(mx::array_equal(rows, mx::concatenate(expected, 0)));
    // The batch needs 15000 component entries, far above the limit of 4096, so rows evicted during
    // the call must still reach the result.
    EXPECT_EQ(storage.cacheStats().entries, 4096);
    // Shards are served in order, so shard 127's rows were among the last stored and shard 0's not.
    const int reads = counted.reads;
    storage.lookupBatch({{127, 0}, {127, 38}});
    EXPECT_EQ(counted.reads, reads);
    storage.lookupBatch({{0, 0}});
    // Shard 0's row has been evicted, so its three components are read again.
    EXPECT_EQ(counted.reads, reads + 3);
}

TEST(Qwen4ExpLazyNGramStorageTests, ManyThreadsShareOneStorage) {
    ShardFiles files(13);
    CountedReads counted;
    // Set before the threads start, since this flag is a plain bool and not atomic.
    counted.slow = true;
    Qwen4ExpLazyNGramStorage storage(files.directory(), files.keys, 2, 128, width, packing, {{}, counted.function()});
    std::vector<Array> expected;
    for (std::int64_t s = 0; s < 128; ++s) expected.push_back(files.rowsOf(s));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Seeding by thread number gives each thread its own repeatable requests. Together
            // they make 1920 requests over 1664 rows, so some rows are bound to be asked for more
            // than once.
            std::mt19937 generator(static_cast<std::uint32_t>(t));
            std::uniform_int_distribution<std::int64_t> shard(0, 127);
            std::uniform_int_distribution<std::int32_t> row(0, 12);
            for (int call = 0; call < 4; ++call) {
                std::vector<Qwen4ExpNGramRowRequest> requests;
                for (int i = 0; i < 60; ++i) requests.push_back({shard(generator), row(generator)});
                const Array rows = storage.lookupBatch(requests);
                for (std::size_t i = 0; i < requests.size(); ++i) {
                    const Array want = mx::slice(expected[static_cast<std::size_t>(requests[i].shard)], {requests[i].row, 0}, {requests[i].row + 1, width});
                    // Mismatches are tallied in an atomic and checked once after the threads are
                    // joined.
                    if (!mx::array_equal(mx::slice(rows, {static_cast<std::int64_t>(i), 0}, {static_cast<std::int64_t>(i) + 1, width}), want)) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // Reads must really overlap, yet no more than 16 may run at once across all the threads
    // sharing the storage.
    EXPECT_GT(counted.peak, 1);
    EXPECT_LE(counted.peak, 16);
}

// A table read lazily gives what the same shards give resident.
TEST(Qwen4ExpLazyNGramStorageTests, LazyAndResidentTablesEmbedAlike) {
    ShardFiles files(13);
    CountedReads counted;
    auto storage = std::make_shared<Qwen4ExpLazyNGramStorage>(files.directory(), files.keys, 2, 128, width, packing,
                                                              Qwen4ExpLazyNGramStorage::FileAccess{{}, counted.function()});
    Qwen4ExpTextConfiguration text;
    text.ngramSize = 3;
    text.ngramVocabSizeBase = 61;
    // Must equal the number of shards in the files.
    text.splitNgramParts = 128;
    text.vocabSize = 1000;
    text.eosTokenID = 7;
    Qwen4ExpNGramEmbedding resident(text, 16 * width, 0, 0, packing);
    mx::ParameterMap weights = resident.parameters();
    // Cuts the checkpoint prefix, leaving names such as "ngram_embedding.shards.0.weight" that the
    // module uses. Starting from the module's own parameters keeps its other values unchanged.
    for (const auto& [name, value] : files.tensors) weights[name.substr(name.find("ngram_embedding."))] = value;
    resident.update(weights);
    const Qwen4ExpNGramEmbedding lazy(text, 16 * width, 0, 0, packing, storage);
    // With a storage attached, the shard tensors are not parameters of the module.
    EXPECT_TRUE(lazy.parameters().count("ngram_embedding.shards.0.weight") == 0);

    std::vector<std::int32_t> prompt;
    // Token 7, the end-of-sequence id set above, appears only at position 20, so both tables also
    // handle a sequence that ends partway.
    for (int i = 0; i < 40; ++i) prompt.push_back(i == 20 ? 7 : (i * 37) % 1000);
    const Array ids(prompt, Shape{1, 40});
    models::ArraysCache cache(4);
    const Array expected = resident(ids);
    EXPECT_TRUE(mx::array_equal(lazy(ids, &cache), expected));
    EXPECT_GT(counted.reads, 0);
    const int reads = counted.reads;
    // A new cache gives the second call the same starting point as the first; the rows themselves
    // now come from the storage without further reads.
    models::ArraysCache fresh(4);
    EXPECT_TRUE(mx::array_equal(lazy(ids, &fresh), expected));
    EXPECT_EQ(counted.reads, reads);
    ASSERT_TRUE(lazy.cacheStats());
    // Each pass over the 40 tokens makes a single batched lookup.
    EXPECT_EQ(lazy.ngramLookupStats()->lookupCalls, 2);
}

}  // namespace
}  // namespace korvel::brightarc

// A decode step's attention alone, as the Llama network calls it: one position's query heads over
// a bfloat16 key/value cache of `--depth` positions (4,096 unless told), one cache per layer so
// that no layer finds its cache in the last-level cache, for the 1B shape (32 query and 8
// key/value heads of 64, 16 layers) and the 3B one (24 and 8 of 128, 28 layers).
//
// Figures, medians of interleaved rounds: the layers' attention on the pool against the read
// bandwidth of slices of one layer's cache size read cold one pool call each (the ceiling of a
// call that reads one layer's cache), and against the long read of the whole pool; then the
// kernel alone on the calling thread over ranges of `--piece` keys (512 unless told, about what
// each of 15 threads takes at 4,096 positions) against one thread's read, both timed in the
// thread's processor time so that other work on the machine counts little: what the kernel
// leaves of a thread's share of the bandwidth, without the pool's part in it. Figures only.
// The load average goes with each line: on a busy machine only the same run's ratios compare.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>
#include <vector>

#include "ArrayBenchmarkSupport.h"
#include "MachineLoad.h"
#include "RandomWeights.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/AttentionKernels.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/ThreadPool.h"

namespace mx = korvel::mx;
using korvel::benchmarks::median;
using korvel::benchmarks::seconds;

namespace {

// Processor time of the calling thread over `body`: what the kernel costs on its processor
// whatever share of it the rest of the machine takes (a load from memory counts while it waits).
template <class Body>
double threadSeconds(Body&& body) {
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return now() - start;
}

struct Shape {
    const char* name;
    std::int64_t layers, queryHeads, keyValueHeads, headSize;
};

void measure(const Shape& shape, std::int64_t depth, int rounds, std::int64_t pieceKeys, std::vector<char>& stream) {
    // Room past the depth as the cache grows it, in its [B, H, T, D] layout.
    const std::int64_t capacity = (depth + 256) / 256 * 256;
    korvel::benchmarks::Random random{11};
    std::vector<mx::Array> keys, values;
    const mx::Shape stored{1, shape.keyValueHeads, capacity, shape.headSize};
    for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
        keys.push_back(mx::slice(korvel::benchmarks::bfloat16s(stored, random, -2, 2), {0, 0, 0, 0}, {1, shape.keyValueHeads, depth, shape.headSize}));
        values.push_back(mx::slice(korvel::benchmarks::bfloat16s(stored, random, -1, 1), {0, 0, 0, 0}, {1, shape.keyValueHeads, depth, shape.headSize}));
    }
    const mx::Array queries = mx::astype(korvel::benchmarks::bfloat16s({1, shape.queryHeads, 1, shape.headSize}, random, -1, 1), mx::float32);
    const double layerBytes = 2.0 * 2.0 * static_cast<double>(shape.keyValueHeads * depth * shape.headSize);
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.headSize));
    std::vector<double> ratios, longRatios, rates, pieceRatios;
    const mx::ThreadPool::Awake awake(mx::ThreadPool::shared());
    // One thread attending each key head's keys in ranges of `piece` keys, as the pool's threads
    // take them at this depth, against one thread's read.
    const auto pieces = [&](std::int64_t piece) {
        namespace k = mx::kernels::fast;
        std::vector<float> state(static_cast<std::size_t>(k::maxQueriesPerRow * k::attentionStateSize(shape.headSize)));
        const std::int64_t group = shape.queryHeads / shape.keyValueHeads;
        return threadSeconds([&] {
            for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
                for (std::int64_t head = 0; head < shape.keyValueHeads; ++head) {
                    k::AttentionRow row;
                    row.query = queries.data<float>() + head * group * shape.headSize;
                    row.queryCount = group;
                    row.queryStride = shape.headSize;
                    row.keys = static_cast<const std::uint16_t*>(keys[layer].raw_data()) + head * capacity * shape.headSize;
                    row.values = static_cast<const std::uint16_t*>(values[layer].raw_data()) + head * capacity * shape.headSize;
                    row.keyStride = row.valueStride = shape.headSize;
                    row.keyCount = row.visible = depth;
                    row.headSize = row.valueSize = shape.headSize;
                    row.scale = scale;
                    row.cache = k::CacheElement::bfloat16;
                    for (std::int64_t first = 0; first < depth; first += piece) k::attendKeys(row, first, std::min(depth, first + piece), state.data());
                }
            }
        });
    };
    for (int round = 0; round < rounds; ++round) {
        const double slices = korvel::benchmarks::sliceReadBandwidth(stream, static_cast<std::int64_t>(layerBytes));
        const double whole = korvel::benchmarks::readBandwidth(stream);
        const double time = seconds([&] {
            for (int pass = 0; pass < 4; ++pass) {
                for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
                    mx::fast::scaled_dot_product_attention(queries, keys[layer], values[layer], scale, {});
                }
            }
        });
        const double rate = 4.0 * layerBytes * static_cast<double>(shape.layers) / time;
        rates.push_back(rate);
        const double alone = static_cast<double>(stream.size()) /
                             threadSeconds([&] { korvel::benchmarks::detail::readOnce(stream.data(), static_cast<std::int64_t>(stream.size()), false); });
        pieceRatios.push_back(layerBytes * static_cast<double>(shape.layers) / pieces(pieceKeys) / alone);
        ratios.push_back(rate / slices);
        longRatios.push_back(rate / whole);
    }
    std::printf("%s shape, %lld positions (%.1f MB a layer): attention reads %.1f GB/s; ratio to slices of that size %.2f (rounds %.2f to "
                "%.2f), to the long read %.2f; on one thread in ranges of %lld keys, ratio to one thread's read (both in its processor time) %.2f; load average %s\n",
                shape.name, static_cast<long long>(depth), layerBytes / 1e6, median(rates) / 1e9, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), median(longRatios), static_cast<long long>(pieceKeys), median(pieceRatios),
                korvel::benchmarks::loadAverage().c_str());
    std::fflush(stdout);
}

}  // namespace

// `--depth N` positions in the cache, `--rounds N`, `--shape 1b|3b` (both unless told).
int main(int argc, char** argv) {
    std::int64_t depth = 4096;
    int rounds = 9;
    std::string only;
    std::int64_t pieceKeys = 512;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--depth" && i + 1 < argc) depth = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (argument == "--shape" && i + 1 < argc) only = argv[++i];
        else if (argument == "--piece" && i + 1 < argc) pieceKeys = std::max(1, std::atoi(argv[++i]));
    }
    std::printf("%d threads; load average %s\n", mx::ThreadPool::shared().threadCount(), korvel::benchmarks::loadAverage().c_str());
    std::vector<char> stream(std::size_t{1} << 30, 1);
    if (only.empty() || only == "1b") measure({"1B", 16, 32, 8, 64}, depth, rounds, pieceKeys, stream);
    if (only.empty() || only == "3b") measure({"3B", 28, 24, 8, 128}, depth, rounds, pieceKeys, stream);
    return 0;
}

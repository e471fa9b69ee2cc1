#include "KORVELModels/RotatedStepInputs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Quantized.h"

namespace korvel::models {

namespace {

// The widest head attention takes.
constexpr std::int64_t widestHead = 512;

enum Projection : std::size_t { query = 0, key = 1, value = 2 };

bool writable(mx::Dtype stored, mx::Dtype computed) {
    if (computed == mx::Dtype::float32) return stored == mx::Dtype::float32 || stored == mx::Dtype::bfloat16 || stored == mx::Dtype::float16;
    // 16-bit results are stored as they are, or widened exactly.
    return stored == computed || stored == mx::Dtype::float32;
}

// The rows of a head that ranges cut computed so far, on a line of its own: the threads that
// finish ranges at once do not take one line from each other.
struct alignas(64) HeadCount {
    std::atomic<std::int32_t> rows{0};
};

// The work of one step's heads, shared by the products' threads.
struct Heads {
    std::int64_t dimensions = 0;
    const float* cosines = nullptr;
    const float* sines = nullptr;
    mx::Dtype computed = mx::Dtype::float32;
    std::array<float*, 3> products{};  // each projection's float32 rows
    std::byte* queries = nullptr;      // the queries array, of `computed`
    KVCacheStepRows rows;
    std::array<std::int64_t, 3> firstCounter{};
    HeadCount* rowsIn = nullptr;  // per head of every projection

    static void store(mx::Dtype type, std::byte* into, const float* values, std::int64_t count) {
        if (type == mx::Dtype::float32) std::memcpy(into, values, static_cast<std::size_t>(count) * sizeof(float));
        else mx::kernels::storeConverted<float>(type, into, 1, count, values);
    }

    void rotate(const float* from, float* to) const {
        mx::kernels::fast::ropeRow(from, to, dimensions, dimensions / 2, cosines, sines, false);
    }

    // Head `head` of `projection`, all of whose rows are in: rotated and written where it goes,
    // each value rounded where the arrays of the step without this would round it.
    void finish(std::size_t projection, std::int64_t head) const {
        const std::int64_t d = dimensions;
        float* values = products[projection] + head * d;
        std::array<std::uint16_t, widestHead> bits;
        std::array<float, widestHead> rotated;
        // A 16-bit product's array holds it rounded.
        mx::kernels::roundThrough(computed, values, bits.data(), d);
        const auto element = static_cast<std::int64_t>(mx::size_of(computed));
        switch (projection) {
        case query:
            if (computed == mx::Dtype::float32) {
                rotate(values, reinterpret_cast<float*>(queries) + head * d);
            } else {
                rotate(values, rotated.data());
                store(computed, queries + head * d * element, rotated.data(), d);
            }
            break;
        case key:
            rotate(values, rotated.data());
            mx::kernels::roundThrough(computed, rotated.data(), bits.data(), d);
            store(rows.keyType, rows.keys + head * rows.keyHeadBytes, rotated.data(), d);
            break;
        default: store(rows.valueType, rows.values + head * rows.valueHeadBytes, values, d); break;
        }
    }

    // Rows [begin, end) of `projection` are computed: the heads they complete are finished here.
    // A head within the range is this thread's alone. Ranges fall across heads anywhere, so a head
    // they cut counts its rows (the release and acquire of the count make the other threads' rows
    // visible to the one that finishes it), and that one sets the count back for the next call.
    void rowsDone(std::size_t projection, std::int64_t begin, std::int64_t end) const {
        const std::int64_t d = dimensions;
        for (std::int64_t head = begin / d; head * d < end; ++head) {
            const std::int64_t first = head * d, last = first + d;
            if (begin <= first && last <= end) {
                finish(projection, head);
                continue;
            }
            const auto count = static_cast<std::int32_t>(std::min(end, last) - std::max(begin, first));
            std::atomic<std::int32_t>& in = rowsIn[firstCounter[projection] + head].rows;
            if (in.fetch_add(count, std::memory_order_acq_rel) + count != d) continue;
            in.store(0, std::memory_order_relaxed);
            finish(projection, head);
        }
    }
};

// From the checked layout, which the product reads next anyway (the arrays' shapes lie elsewhere,
// cold in cache on a decode step); none without one.
std::int64_t rowsOf(const mx::QuantizedMatrix& matrix) { return matrix.layout ? matrix.layout->rows : -1; }

}  // namespace

std::optional<AttentionInputs> rotatedStepInputs(const SharedInputProducts& projections, const mx::Array& x, const ProjectedHeads& heads,
                                                 const float* angles, KVCache& cache, const mx::RmsNormedInput* norm) {
    const std::vector<mx::QuantizedMatrix>& packed = projections.packed();
    const std::int64_t d = heads.dimensions;
    if (packed.size() != 3 || angles == nullptr || d < 2 || d % 2 != 0 || d > widestHead || heads.queryHeads < 1 || heads.keyValueHeads < 1 ||
        !x.valid() || x.ndim() != 3 || x.shape(0) != 1 || x.shape(1) != 1 || !mx::isFloating(x.dtype())) {
        return std::nullopt;
    }
    const std::array<std::int64_t, 3> headCounts{heads.queryHeads, heads.keyValueHeads, heads.keyValueHeads};
    const mx::Dtype computed = mx::promoteTypes(x.dtype(), packed[0].scales.dtype());
    if (computed != mx::Dtype::float32 && computed != mx::Dtype::bfloat16 && computed != mx::Dtype::float16) return std::nullopt;
    for (std::size_t p = 0; p < packed.size(); ++p) {
        if (rowsOf(packed[p]) != headCounts[p] * d || mx::promoteTypes(x.dtype(), packed[p].scales.dtype()) != computed) return std::nullopt;
    }
    const std::optional<KVCacheStepRows> rows = cache.beginStep(heads.keyValueHeads, d, d, computed);
    if (!rows || !writable(rows->keyType, computed) || !writable(rows->valueType, computed)) return std::nullopt;

    mx::Array queries = mx::Array::empty({1, heads.queryHeads, 1, d}, computed);
    // Kept per thread: a decode step allocates nothing here once it has run.
    thread_local std::vector<float> room;
    // Zero between calls: each count is set back by the thread that finishes its head, and all
    // of them when a call fails part way.
    thread_local std::unique_ptr<HeadCount[]> counters;
    thread_local std::int64_t counterCount = 0;
    const std::int64_t headTotal = heads.queryHeads + 2 * heads.keyValueHeads;
    if (counterCount < headTotal) {
        counters = std::make_unique<HeadCount[]>(static_cast<std::size_t>(headTotal));
        counterCount = headTotal;
    }
    const bool queriesInPlace = computed == mx::Dtype::float32;
    room.resize(static_cast<std::size_t>((queriesInPlace ? 0 : heads.queryHeads * d) + 2 * heads.keyValueHeads * d));

    Heads work;
    work.dimensions = d;
    work.cosines = angles;
    work.sines = angles + d / 2;
    work.computed = computed;
    work.queries = static_cast<std::byte*>(queries.mutable_data());
    float* next = room.data();
    work.products[query] = queriesInPlace ? reinterpret_cast<float*>(work.queries) : std::exchange(next, next + heads.queryHeads * d);
    work.products[key] = std::exchange(next, next + heads.keyValueHeads * d);
    work.products[value] = next;
    work.rows = *rows;
    work.firstCounter = {0, heads.queryHeads, heads.queryHeads + heads.keyValueHeads};
    work.rowsIn = counters.get();
    const std::array<float*, 3> outs = work.products;
    bool computedAll = false;
    try {
        computedAll = mx::quantized_matmul_many_finished(
            x, packed, outs, [&work](std::size_t projection, std::int64_t begin, std::int64_t end) { work.rowsDone(projection, begin, end); },
            norm);
    } catch (...) {
        for (std::int64_t i = 0; i < headTotal; ++i) counters[static_cast<std::size_t>(i)].rows.store(0, std::memory_order_relaxed);
        throw;
    }
    if (!computedAll) return std::nullopt;
    auto [keys, values] = cache.commitStep();
    return AttentionInputs{std::move(queries), std::move(keys), std::move(values)};
}

}  // namespace korvel::models

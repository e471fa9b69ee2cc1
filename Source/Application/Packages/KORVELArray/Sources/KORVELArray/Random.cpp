#include "KORVELArray/Random.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx::random {

namespace {

// SplitMix64's finaliser: a bijective mix, so distinct counters never collide.
std::uint64_t mix(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Gumbel noise −log(−log u) for u uniform in (0, 1), from 53 bits of the counter's hash;
// `mixedSeed` is mix(seed).
double gumbel(std::uint64_t mixedSeed, std::uint64_t counter) {
    const std::uint64_t bits = mix(mixedSeed ^ counter) >> 11;
    const double u = (static_cast<double>(bits) + 0.5) * 0x1.0p-53;
    return -std::log(-std::log(u));
}

// Below this many classes per thread a draw's classes are not worth splitting.
constexpr std::int64_t classesPerThread = 2048;

}  // namespace

Array categorical(const Array& logits, std::uint64_t seed, int axis, std::int64_t num_samples) {
    if (!isFloating(logits.dtype()) || logits.ndim() == 0) {
        throw ArrayError("categorical takes float logits with at least one axis, not " + shapeText(logits.shape()) + ".");
    }
    if (num_samples < 0) throw ArrayError("categorical cannot draw a negative number of samples.");
    const int normalized = normalizeAxis(axis, logits.ndim());
    const Array rows = contiguous(astype(moveaxis(logits, normalized, -1), Dtype::float64));
    const std::int64_t classes = rows.shape(-1);
    if (classes == 0) throw ArrayError("categorical needs at least one class.");
    Shape shape = rows.shape();
    shape.pop_back();
    const std::int64_t rowCount = elementCount(shape);
    const std::int64_t draws = num_samples > 0 ? num_samples : 1;
    if (num_samples > 0) shape.push_back(num_samples);
    Array out = Array::empty(shape, Dtype::uint32);
    auto* target = static_cast<std::uint32_t*>(out.mutable_data());
    const double* values = rows.data<double>();
    const std::uint64_t mixedSeed = mix(seed);
    // The best class of one draw over classes [begin, end): the first of equal scores wins.
    const auto bestOf = [&](std::int64_t draw, std::int64_t begin, std::int64_t end) {
        const double* row = values + (draw / draws) * classes;
        std::pair<double, std::int64_t> best{-std::numeric_limits<double>::infinity(), -1};
        for (std::int64_t c = begin; c < end; ++c) {
            if (row[c] == -std::numeric_limits<double>::infinity()) continue;
            const double score = row[c] + gumbel(mixedSeed, static_cast<std::uint64_t>(draw * classes + c));
            if (score > best.first) best = {score, c};
        }
        return best;
    };
    ThreadPool& pool = ThreadPool::shared();
    if (rowCount * draws < pool.threadCount() && classes >= 2 * classesPerThread) {
        // Few draws over many classes (a sampler's one row of a vocabulary): the threads split
        // the classes. Each part's best is merged in; the noise of a class does not depend on
        // the split, and the merge keeps the first of equal scores, so the draw is the same.
        for (std::int64_t draw = 0; draw < rowCount * draws; ++draw) {
            std::mutex mutex;
            std::pair<double, std::int64_t> best{-std::numeric_limits<double>::infinity(), -1};
            pool.parallelFor(classes, classesPerThread, [&](std::int64_t begin, std::int64_t end) {
                const auto part = bestOf(draw, begin, end);
                if (part.second < 0) return;
                std::lock_guard lock(mutex);
                if (best.second < 0 || part.first > best.first || (part.first == best.first && part.second < best.second)) best = part;
            });
            target[draw] = static_cast<std::uint32_t>(std::max<std::int64_t>(best.second, 0));
        }
        return out;
    }
    pool.parallelFor(rowCount * draws, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t draw = begin; draw < end; ++draw) {
            target[draw] = static_cast<std::uint32_t>(std::max<std::int64_t>(bestOf(draw, 0, classes).second, 0));
        }
    });
    return out;
}

}  // namespace korvel::mx::random

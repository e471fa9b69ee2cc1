#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "KORVELArray/Array.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx::kernels {

inline constexpr int maxRank = 12;
// Elements handled per step of a kernel; scratch buffers of this many values live on the stack.
inline constexpr std::int64_t chunkLength = 1024;
// Below this many elements a kernel runs on its caller's thread.
inline constexpr std::int64_t parallelThreshold = 1 << 15;

// The sum of one chunk of floats as `sum` takes it: eight float lanes (they vectorise), then the
// tail and the lanes folded into double. Kernels that must give `sum`'s bits call this per chunk.
inline double chunkSum(const float* values, std::int64_t count) {
    float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (int lane = 0; lane < 8; ++lane) lanes[lane] += values[i + lane];
    }
    double chunk = 0;
    for (; i < count; ++i) chunk += values[i];
    for (const float lane : lanes) chunk += lane;
    return chunk;
}

// A walk over an output shape with N operands (inputs, then the output), each with its own
// element strides. Axes of length 1 are dropped and axes that are contiguous for every operand
// are merged, so a contiguous array becomes one long row.
template <int N>
struct StridedPlan {
    int rank = 1;
    std::array<std::int64_t, maxRank> shape{};
    std::array<std::array<std::int64_t, maxRank>, N> strides{};
    std::array<const std::byte*, N> bases{};
    std::array<std::size_t, N> itemsizes{};

    // `arrays[i]` must already have the output shape (broadcast views have stride 0).
    static StridedPlan make(const Shape& shape, const std::array<const Array*, N>& arrays) {
        StridedPlan plan;
        int rank = 0;
        for (std::size_t axis = 0; axis < shape.size(); ++axis) {
            if (shape[axis] == 1) continue;
            plan.shape[static_cast<std::size_t>(rank)] = shape[axis];
            for (int i = 0; i < N; ++i) plan.strides[i][static_cast<std::size_t>(rank)] = arrays[i]->strides()[axis];
            ++rank;
        }
        if (rank == 0) {
            plan.shape[0] = 1;
            for (int i = 0; i < N; ++i) plan.strides[i][0] = 1;
            rank = 1;
        }
        // Merge axis a into a+1 where every operand steps over a as one block of a+1.
        int merged = 0;
        for (int axis = 1; axis < rank; ++axis) {
            bool mergeable = true;
            for (int i = 0; i < N && mergeable; ++i) {
                mergeable = plan.strides[i][merged] == plan.strides[i][axis] * plan.shape[axis];
            }
            if (mergeable) {
                plan.shape[merged] *= plan.shape[axis];
                for (int i = 0; i < N; ++i) plan.strides[i][merged] = plan.strides[i][axis];
            } else {
                ++merged;
                plan.shape[merged] = plan.shape[axis];
                for (int i = 0; i < N; ++i) plan.strides[i][merged] = plan.strides[i][axis];
            }
        }
        plan.rank = merged + 1;
        for (int i = 0; i < N; ++i) {
            plan.bases[i] = static_cast<const std::byte*>(arrays[i]->raw_data());
            plan.itemsizes[i] = arrays[i]->itemsize();
        }
        return plan;
    }

    std::int64_t inner() const { return shape[static_cast<std::size_t>(rank - 1)]; }
    std::int64_t innerStride(int operand) const { return strides[operand][static_cast<std::size_t>(rank - 1)]; }
};

// Calls step(pointers, count) for every run of at most `chunkLength` elements along the innermost
// axis, where pointers[i] is operand i's first element of the run (advance by innerStride(i)).
// Threads take disjoint ranges of runs.
template <int N, class Step>
void forEachRun(const StridedPlan<N>& plan, Step&& step) {
    const std::int64_t inner = plan.inner();
    const std::int64_t runsPerRow = (inner + chunkLength - 1) / chunkLength;
    std::int64_t rows = 1;
    for (int axis = 0; axis + 1 < plan.rank; ++axis) rows *= plan.shape[static_cast<std::size_t>(axis)];
    const std::int64_t runs = rows * runsPerRow;
    const std::int64_t total = rows * inner;
    const std::int64_t runLength = std::min(inner, chunkLength);
    const std::int64_t grain = total < parallelThreshold ? runs : std::max<std::int64_t>(1, parallelThreshold / 2 / runLength);

    auto body = [&](std::int64_t begin, std::int64_t end) {
        std::array<std::int64_t, maxRank> index{};
        std::int64_t row = begin / runsPerRow;
        std::int64_t run = begin % runsPerRow;
        std::array<std::int64_t, N> rowOffset{};
        for (int axis = plan.rank - 2; axis >= 0; --axis) {
            const auto a = static_cast<std::size_t>(axis);
            index[a] = row % plan.shape[a];
            row /= plan.shape[a];
            for (int i = 0; i < N; ++i) rowOffset[i] += index[a] * plan.strides[i][a];
        }
        std::array<const std::byte*, N> pointers{};
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t start = run * chunkLength;
            const std::int64_t count = std::min(chunkLength, inner - start);
            for (int i = 0; i < N; ++i) {
                pointers[i] = plan.bases[i] + static_cast<std::ptrdiff_t>(
                    (rowOffset[i] + start * plan.strides[i][static_cast<std::size_t>(plan.rank - 1)]) *
                    static_cast<std::int64_t>(plan.itemsizes[i]));
            }
            step(pointers, count);
            if (++run == runsPerRow) {
                run = 0;
                for (int axis = plan.rank - 2; axis >= 0; --axis) {
                    const auto a = static_cast<std::size_t>(axis);
                    ++index[a];
                    for (int i = 0; i < N; ++i) rowOffset[i] += plan.strides[i][a];
                    if (index[a] < plan.shape[a]) break;
                    for (int i = 0; i < N; ++i) rowOffset[i] -= index[a] * plan.strides[i][a];
                    index[a] = 0;
                }
            }
        }
    };
    ThreadPool::shared().parallelFor(runs, grain, body);
}

}  // namespace korvel::mx::kernels

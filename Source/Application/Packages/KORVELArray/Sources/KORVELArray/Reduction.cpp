/*
 * Collapses chosen axes of an array into sums, products, means, extremes, truth tests or positions
 * of extremes, and adds logsumexp and softmax. A reduction turns its axis list into a ReduceLayout
 * with the reduced axes last, allocates the result, picks a compute type from the dtype and lets
 * reduceAll feed the elements behind each output to a reducer in chunks. A reducer holds the
 * running state of one output: it takes feed calls in element order, then one finish call. Sums
 * and means first try reduceMiddleAxis, which declines the shapes and dtypes it does not suit.
 * Softmax keeps its input's shape and walks whole rows itself.
 */
#include "KORVELArray/Reduction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/ElementwiseKernels.h"
#include "KORVELArray/Kernels/Rows.h"
#include "KORVELArray/Kernels/StridedLoop.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

using kernels::BoolByte;
using kernels::TypeTag;

namespace {

std::size_t at(int axis) { return static_cast<std::size_t>(axis); }

// How one reduction is arranged. The counts start at 1, so a full reduction has one output and a
// zero-dimensional array still has one element to reduce.
struct ReduceLayout {
    Array moved;  // kept axes first, reduced axes last
    // Axes of `moved` below this index select an output position; those from it onwards are walked
    // for that output.
    int keptRank = 0;
    Shape outShape;
    Shape keptShape;  // with the reduced axes as 1
    std::int64_t outCount = 1;
    std::int64_t reduceCount = 1;
};

// Splits the axes into kept and reduced, both in their original order. An empty list reduces every
// axis. For shape [2, 3, 4] and axis 1 the transpose order is [0, 2, 1], outShape is [2, 4],
// keptShape is [2, 1, 4], outCount is 8 and reduceCount is 3.
ReduceLayout layoutFor(const Array& a, const std::vector<int>& axes) {
    std::vector<bool> reduced(at(a.ndim()), axes.empty());
    for (const int axis : axes) {
        const int resolved = normalizeAxis(axis, a.ndim());
        // The check comes after negative axes are resolved, so naming both 2 and -1 of a rank 3
        // array is caught as well. Without it a repeated axis would pass unnoticed, as the flags
        // can only be set once.
        if (reduced[at(resolved)]) throw ArrayError("A reduction names an axis twice.");
        reduced[at(resolved)] = true;
    }
    ReduceLayout layout;
    std::vector<int> order;
    for (int axis = 0; axis < a.ndim(); ++axis) {
        if (!reduced[at(axis)]) {
            order.push_back(axis);
            layout.outShape.push_back(a.shape()[at(axis)]);
            layout.keptShape.push_back(a.shape()[at(axis)]);
            layout.outCount *= a.shape()[at(axis)];
        } else {
            layout.keptShape.push_back(1);
        }
    }
    layout.keptRank = static_cast<int>(order.size());
    // A second pass appends the reduced axes behind all the kept ones. Keeping their original
    // order makes the running element count a row-major index, which ArgReducer returns as its
    // answer when several axes or a strided view are walked.
    for (int axis = 0; axis < a.ndim(); ++axis) {
        if (reduced[at(axis)]) {
            order.push_back(axis);
            layout.reduceCount *= a.shape()[at(axis)];
        }
    }
    layout.moved = transpose(a, order);
    return layout;
}

// Walks the reduced axes of one output position, handing the reducer runs of elements as CT.
template <class CT, class Reducer>
void reduceAll(const ReduceLayout& layout, const Array& out, const Reducer& prototype) {
    const Array& source = layout.moved;
    // Turns an output position into the offset, counted in elements, of the first element that
    // belongs to it.
    const kernels::OuterIndex outer(source, layout.keptRank);
    // The reduced axes, with axes of length 1 dropped and contiguous neighbours merged.
    std::array<std::int64_t, kernels::maxRank> shape{};
    std::array<std::int64_t, kernels::maxRank> strides{};
    int rank = 0;
    for (int axis = layout.keptRank; axis < source.ndim(); ++axis) {
        const std::int64_t length = source.shape()[at(axis)];
        const std::int64_t stride = source.strides()[at(axis)];
        if (length == 1) continue;
        // The previous axis steps exactly over this one, so both can be walked as one longer run.
        // Shape [2, 3, 4] with strides [12, 4, 1] becomes [6, 4] with strides [4, 1] and then a
        // single run of 24 with stride 1.
        if (rank > 0 && strides[at(rank - 1)] == stride * length) {
            shape[at(rank - 1)] *= length;
            strides[at(rank - 1)] = stride;
        } else {
            shape[at(rank)] = length;
            strides[at(rank)] = stride;
            ++rank;
        }
    }
    // No axis longer than 1 was reduced, so each output still reads exactly one element. A run of
    // length 1 lets the loops below handle that without a special case.
    if (rank == 0) {
        shape[0] = 1;
        strides[0] = 1;
        rank = 1;
    }
    const std::int64_t inner = shape[at(rank - 1)];
    const std::int64_t innerStride = strides[at(rank - 1)];
    // An axis of length 0 can make `inner` 0, so the division must be skipped. With no rows the
    // reducer gets no feed call and finish returns its empty answer: 0 for a sum, 1 for a product,
    // NaN for a mean.
    const std::int64_t rows = layout.reduceCount == 0 ? 0 : layout.reduceCount / inner;
    const auto* base = static_cast<const std::byte*>(source.raw_data());
    const auto itemsize = static_cast<std::int64_t>(source.itemsize());
    // Writes go through a const reference, so the callers pass an array they have just allocated.
    // Results are placed at position times item size, which needs `out` to be packed in row-major
    // order.
    auto* outBase = static_cast<std::byte*>(const_cast<void*>(out.raw_data()));
    // Outputs per task, chosen so that a task covers roughly parallelThreshold elements. The inner
    // max avoids dividing by zero for an empty reduction; the outer one keeps at least one output
    // per task when a single output is already large.
    const std::int64_t grain = std::max<std::int64_t>(1, kernels::parallelThreshold / std::max<std::int64_t>(1, layout.reduceCount));

    ThreadPool::shared().parallelFor(layout.outCount, grain, [&](std::int64_t begin, std::int64_t end) {
        CT scratch[kernels::chunkLength];
        for (std::int64_t position = begin; position < end; ++position) {
            // Each output starts from a fresh copy, since state left from the previous output
            // would leak into this one.
            Reducer reducer = prototype;
            const std::int64_t start = outer.offsetOf(position);
            std::array<std::int64_t, kernels::maxRank> index{};
            std::int64_t rowOffset = 0;
            std::int64_t counted = 0;
            for (std::int64_t row = 0; row < rows; ++row) {
                for (std::int64_t first = 0; first < inner; first += kernels::chunkLength) {
                    const std::int64_t count = std::min(kernels::chunkLength, inner - first);
                    const std::byte* pointer = base + (start + rowOffset + first * innerStride) * itemsize;
                    const CT* values = kernels::chunkAs<CT>(source.dtype(), pointer, innerStride, count, scratch);
                    // `counted` is the number of elements already fed for this output, so it is
                    // also the index of the chunk's first element within the reduced axes.
                    reducer.feed(values, count, counted);
                    counted += count;
                }
                // Steps to the next row like an odometer over all but the innermost merged axis,
                // which the chunk loop has covered. When an axis reaches its length, its whole
                // contribution is taken back out of rowOffset and the carry moves to the axis
                // before it. With lengths [2, 3] above the inner run, the indices go 00, 01, 02,
                // 10, 11, 12.
                for (int axis = rank - 2; axis >= 0; --axis) {
                    ++index[at(axis)];
                    rowOffset += strides[at(axis)];
                    if (index[at(axis)] < shape[at(axis)]) break;
                    rowOffset -= index[at(axis)] * strides[at(axis)];
                    index[at(axis)] = 0;
                }
            }
            const auto result = reducer.finish(counted);
            kernels::storeConverted(out.dtype(), outBase + position * static_cast<std::int64_t>(out.itemsize()), 1, 1, &result);
        }
    });
}

// A float sum or mean over one axis that is not the last, of a contiguous array ([outer, n, inner]
// → [outer, inner]): whole rows of `inner` are added into double sums, so every read is
// contiguous, instead of walking n values `inner` apart for each output. Sums run in order from
// zero in double as the general walk does for runs shorter than its float lanes; they may differ
// from it in the last bit for longer axes (the general walk adds eight float lanes per run).
bool reduceMiddleAxis(const Array& a, const std::vector<int>& axes, const Array& out, bool isMean) {
    // Returning false leaves `out` untouched and sends the caller to the general walk. float64 is
    // declined because the values and results here pass through float buffers, which would lose
    // precision.
    if (axes.size() != 1 || a.ndim() < 2 || !a.isContiguous() || !isFloating(a.dtype()) || a.dtype() == Dtype::float64) return false;
    const int axis = normalizeAxis(axes[0], a.ndim());
    if (axis == a.ndim() - 1) return false;
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= a.shape()[at(i)];
    for (int i = axis + 1; i < a.ndim(); ++i) inner *= a.shape()[at(i)];
    const std::int64_t count = a.shape()[at(axis)];
    // An empty axis is left to the general walk, which yields 0 or NaN. Short inner rows gain
    // little from being added as whole rows.
    if (count == 0 || inner < 8 || outer * inner == 0) return false;
    const auto* base = static_cast<const std::byte*>(a.raw_data());
    const auto itemsize = static_cast<std::int64_t>(a.itemsize());
    auto* outBase = static_cast<std::byte*>(const_cast<void*>(out.raw_data()));
    // Rounds up, so a partial last run is counted: an inner length of 2·chunkLength + 1 gives 3
    // runs, the last holding one element.
    const std::int64_t runs = (inner + kernels::chunkLength - 1) / kernels::chunkLength;
    const std::int64_t grain = std::max<std::int64_t>(1, kernels::parallelThreshold / std::max<std::int64_t>(1, count * kernels::chunkLength));
    // One work item is a single run of output columns within one outer block. With 3 runs per
    // block, item 7 is block 2, run 1, and starts at column chunkLength. Items write disjoint
    // parts of `out`, so they need no lock.
    ThreadPool::shared().parallelFor(outer * runs, grain, [&](std::int64_t begin, std::int64_t end) {
        float scratch[kernels::chunkLength];
        double totals[kernels::chunkLength];
        float results[kernels::chunkLength];
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t o = item / runs;
            const std::int64_t first = (item % runs) * kernels::chunkLength;
            const std::int64_t length = std::min(kernels::chunkLength, inner - first);
            std::fill(totals, totals + length, 0.0);
            // Adds the same columns of each of the `count` rows in turn; row r of block o begins
            // at element (o·count + r)·inner.
            for (std::int64_t r = 0; r < count; ++r) {
                const std::byte* pointer = base + ((o * count + r) * inner + first) * itemsize;
                const float* values = kernels::chunkAs<float>(a.dtype(), pointer, 1, length, scratch);
                for (std::int64_t i = 0; i < length; ++i) totals[i] += values[i];
            }
            for (std::int64_t i = 0; i < length; ++i) {
                // The division is done in double and the value is narrowed to float only once, at
                // the end.
                results[i] = static_cast<float>(isMean ? totals[i] / static_cast<double>(count) : totals[i]);
            }
            kernels::storeConverted(out.dtype(), outBase + (o * inner + first) * static_cast<std::int64_t>(out.itemsize()), 1, length, results);
        }
    });
    return true;
}

// Adds floats into a double total. Integers and their negatives are added as uint64, where
// overflow wraps instead of being undefined: -3 + 5 becomes (2^64 - 3) + 5, which wraps to 2, and
// the cast in finish restores the sign of a negative total.
template <class CT>
struct SumReducer {
    using Accumulator = std::conditional_t<std::is_floating_point_v<CT>, double, std::uint64_t>;
    Accumulator total = 0;
    void feed(const CT* values, std::int64_t count, std::int64_t) {
        if constexpr (std::is_same_v<CT, float>) {
            total += kernels::chunkSum(values, count);
        } else if constexpr (std::is_same_v<CT, double>) {
            for (std::int64_t i = 0; i < count; ++i) total += values[i];
        } else {
            for (std::int64_t i = 0; i < count; ++i) total += static_cast<std::uint64_t>(values[i]);
        }
    }
    CT finish(std::int64_t) const { return static_cast<CT>(total); }
};

// Divides SumReducer's total before it is narrowed to CT, so the mean keeps the double precision
// of the sum. With no elements it answers NaN instead of dividing by zero.
template <class CT>
struct MeanReducer {
    SumReducer<CT> sum;
    void feed(const CT* values, std::int64_t count, std::int64_t first) { sum.feed(values, count, first); }
    CT finish(std::int64_t count) const {
        if (count == 0) return std::numeric_limits<CT>::quiet_NaN();
        return static_cast<CT>(sum.total / static_cast<double>(count));
    }
};

// Multiplies in double for floats and in wrapping uint64 for integers, starting from 1 so that an
// empty product is 1.
template <class CT>
struct ProdReducer {
    using Accumulator = std::conditional_t<std::is_floating_point_v<CT>, double, std::uint64_t>;
    Accumulator total = 1;
    void feed(const CT* values, std::int64_t count, std::int64_t) {
        for (std::int64_t i = 0; i < count; ++i) total *= static_cast<Accumulator>(values[i]);
    }
    CT finish(std::int64_t) const { return static_cast<CT>(total); }
};

// Keeps the largest or smallest value and makes NaN win over any number. Comparisons with NaN are
// false, so a NaN would otherwise be passed over; a flag remembers it until finish.
template <class CT, bool isMax>
struct ExtremeReducer {
    CT best{};
    bool any = false;
    bool sawNaN = false;
    void feed(const CT* values, std::int64_t count, std::int64_t) {
        std::int64_t i = 0;
        // The first value seeds `best`, so no artificial starting extreme is needed and
        // all-negative input works for max.
        if (!any && count > 0) {
            best = values[0];
            any = true;
            i = 1;
        }
        CT local = best;
        for (; i < count; ++i) {
            const CT value = values[i];
            if constexpr (std::is_floating_point_v<CT>) {
                if (value != value) sawNaN = true;
            }
            if constexpr (isMax) local = value > local ? value : local;
            else local = value < local ? value : local;
        }
        best = local;
        if constexpr (std::is_floating_point_v<CT>) {
            // The seed value skips the NaN test in the loop. If it was NaN, no later value
            // replaces it, since each comparison fails, and it is found here.
            if (best != best) sawNaN = true;
        }
    }
    CT finish(std::int64_t) const {
        if constexpr (std::is_floating_point_v<CT>) {
            if (sawNaN) return std::numeric_limits<CT>::quiet_NaN();
        }
        return best;
    }
};

// Finds the index of the extreme. Strict comparison keeps the first of equal values, and the first
// NaN wins outright: for argmax, [3, 7, 7] gives 1 and [3, NaN, 7] also gives 1.
template <class CT, bool isMax>
struct ArgReducer {
    CT best{};
    std::int64_t bestIndex = -1;
    bool bestIsNaN = false;
    void feed(const CT* values, std::int64_t count, std::int64_t first) {
        for (std::int64_t i = 0; i < count; ++i) {
            // Once a NaN has been chosen, the later chunks must not replace it.
            if (bestIsNaN) return;
            const CT value = values[i];
            bool better = bestIndex < 0;
            if constexpr (std::is_floating_point_v<CT>) {
                if (value != value) {
                    best = value;
                    bestIndex = first + i;
                    bestIsNaN = true;
                    return;
                }
            }
            if (!better) better = isMax ? value > best : value < best;
            if (better) {
                best = value;
                bestIndex = first + i;
            }
        }
    }
    // bestIndex is still -1 if nothing was fed, which would become a huge unsigned number;
    // argReduce rejects empty axes before it gets here.
    std::uint64_t finish(std::int64_t) const { return static_cast<std::uint64_t>(bestIndex); }
};

// Starts from the answer for no elements, true for all and false for any, and flips at the first
// value that decides the matter. The return ends only this chunk; later chunks can repeat the flip
// but never undo it.
template <bool isAll>
struct LogicReducer {
    bool result = isAll;
    void feed(const BoolByte* values, std::int64_t count, std::int64_t) {
        for (std::int64_t i = 0; i < count; ++i) {
            if ((values[i].value != 0) != isAll) {
                result = !isAll;
                return;
            }
        }
    }
    BoolByte finish(std::int64_t) const { return BoolByte{static_cast<std::uint8_t>(result)}; }
};

// Puts the reduced axes back as length 1. The element count is the same, so [2, 4] simply becomes
// [2, 1, 4].
Array finishShape(Array out, const ReduceLayout& layout, bool keepdims) {
    if (!keepdims) return out;
    return reshape(out, layout.keptShape);
}

// Calls `fn` with a tag for the type to compute in, so the reducers are instantiated for four wide
// types instead of one per dtype. Booleans are computed as int64.
template <class Fn>
void withNumeric(Dtype dtype, Fn&& fn) {
    switch (kernels::computeKindOf(dtype)) {
    case kernels::ComputeKind::logical:
    case kernels::ComputeKind::signedInteger: fn(TypeTag<std::int64_t>{}); break;
    case kernels::ComputeKind::unsignedInteger: fn(TypeTag<std::uint64_t>{}); break;
    case kernels::ComputeKind::single: fn(TypeTag<float>{}); break;
    case kernels::ComputeKind::double_: fn(TypeTag<double>{}); break;
    }
}

enum class Kind { sum, prod, max, min };

Array numericReduce(const Array& a, const std::vector<int>& axes, bool keepdims, Kind kind) {
    const ReduceLayout layout = layoutFor(a, axes);
    Dtype type = a.dtype();
    // Sums and products of booleans are numbers: three true values sum to 3, which a bool result
    // could not hold. max and min keep the bool dtype.
    if ((kind == Kind::sum || kind == Kind::prod) && type == Dtype::bool_) type = Dtype::int32;
    // An extreme of nothing has no value, but this matters only if an output needs one. For shape
    // [0, 3], reducing axis 0 throws, while reducing axis 1 returns an empty array.
    if ((kind == Kind::max || kind == Kind::min) && layout.reduceCount == 0 && layout.outCount > 0) {
        throw ArrayError("Cannot take the maximum or minimum of an empty axis.");
    }
    Array out = Array::empty(layout.outShape, type);
    if (kind == Kind::sum && type == a.dtype() && reduceMiddleAxis(a, axes, out, false)) return finishShape(out, layout, keepdims);
    withNumeric(type, [&](auto tag) {
        using CT = typename decltype(tag)::type;
        switch (kind) {
        case Kind::sum: reduceAll<CT>(layout, out, SumReducer<CT>{}); break;
        case Kind::prod: reduceAll<CT>(layout, out, ProdReducer<CT>{}); break;
        case Kind::max: reduceAll<CT>(layout, out, ExtremeReducer<CT, true>{}); break;
        case Kind::min: reduceAll<CT>(layout, out, ExtremeReducer<CT, false>{}); break;
        }
    });
    return finishShape(out, layout, keepdims);
}

Array logicReduce(const Array& a, const std::vector<int>& axes, bool keepdims, bool isAll) {
    const ReduceLayout layout = layoutFor(a, axes);
    Array out = Array::empty(layout.outShape, Dtype::bool_);
    if (isAll) reduceAll<BoolByte>(layout, out, LogicReducer<true>{});
    else reduceAll<BoolByte>(layout, out, LogicReducer<false>{});
    return finishShape(out, layout, keepdims);
}

// Unlike max and min, this throws for an empty axis even when the result would have no elements.
Array argReduce(const Array& a, int axis, bool keepdims, bool isMax) {
    const ReduceLayout layout = layoutFor(a, {axis});
    if (layout.reduceCount == 0) throw ArrayError("Cannot take argmax or argmin of an empty axis.");
    Array out = Array::empty(layout.outShape, Dtype::uint32);
    withNumeric(a.dtype(), [&](auto tag) {
        using CT = typename decltype(tag)::type;
        if (isMax) reduceAll<CT>(layout, out, ArgReducer<CT, true>{});
        else reduceAll<CT>(layout, out, ArgReducer<CT, false>{});
    });
    return finishShape(out, layout, keepdims);
}

// layoutFor reads an empty list as every axis, so a caller of the list overloads who passes {}
// also gets a full reduction, not an unchanged array.
std::vector<int> allAxes() { return {}; }

}  // namespace

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims) { return numericReduce(a, axes, keepdims, Kind::sum); }
Array sum(const Array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }
Array sum(const Array& a, bool keepdims) { return sum(a, allAxes(), keepdims); }

Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
    // Integers and booleans are averaged as float32; floating inputs keep their dtype.
    const Dtype type = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    const ReduceLayout layout = layoutFor(a, axes);
    Array out = Array::empty(layout.outShape, type);
    if (type == a.dtype() && reduceMiddleAxis(a, axes, out, true)) return finishShape(out, layout, keepdims);
    if (type == Dtype::float64) reduceAll<double>(layout, out, MeanReducer<double>{});
    else reduceAll<float>(layout, out, MeanReducer<float>{});
    return finishShape(out, layout, keepdims);
}
Array mean(const Array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }
Array mean(const Array& a, bool keepdims) { return mean(a, allAxes(), keepdims); }

Array prod(const Array& a, const std::vector<int>& axes, bool keepdims) { return numericReduce(a, axes, keepdims, Kind::prod); }
Array prod(const Array& a, int axis, bool keepdims) { return prod(a, std::vector<int>{axis}, keepdims); }

Array max(const Array& a, const std::vector<int>& axes, bool keepdims) { return numericReduce(a, axes, keepdims, Kind::max); }
Array max(const Array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }
Array max(const Array& a, bool keepdims) { return max(a, allAxes(), keepdims); }
Array min(const Array& a, const std::vector<int>& axes, bool keepdims) { return numericReduce(a, axes, keepdims, Kind::min); }
Array min(const Array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }
Array min(const Array& a, bool keepdims) { return min(a, allAxes(), keepdims); }

Array all(const Array& a, const std::vector<int>& axes, bool keepdims) { return logicReduce(a, axes, keepdims, true); }
Array all(const Array& a, int axis, bool keepdims) { return all(a, std::vector<int>{axis}, keepdims); }
Array all(const Array& a, bool keepdims) { return all(a, allAxes(), keepdims); }
Array any(const Array& a, const std::vector<int>& axes, bool keepdims) { return logicReduce(a, axes, keepdims, false); }
Array any(const Array& a, int axis, bool keepdims) { return any(a, std::vector<int>{axis}, keepdims); }
Array any(const Array& a, bool keepdims) { return any(a, allAxes(), keepdims); }

Array argmax(const Array& a, int axis, bool keepdims) { return argReduce(a, axis, keepdims, true); }
Array argmax(const Array& a, bool keepdims) {
    // Flattening first makes the index count through the whole array in row-major order: in a [2,
    // 3] array, row 1, column 2 is index 5. With keepdims the single result gets the input's rank,
    // with each axis 1.
    Array flat = reshape(a, {a.size()});
    Array result = argReduce(flat, 0, false, true);
    return keepdims ? reshape(result, Shape(a.shape().size(), 1)) : result;
}
Array argmin(const Array& a, int axis, bool keepdims) { return argReduce(a, axis, keepdims, false); }
Array argmin(const Array& a, bool keepdims) {
    Array flat = reshape(a, {a.size()});
    Array result = argReduce(flat, 0, false, false);
    return keepdims ? reshape(result, Shape(a.shape().size(), 1)) : result;
}

// Computes log(sum(exp(x))) with the peak subtracted first and added back last, so that exp does
// not overflow. For [1000, 1001] the peak is 1001, the sum is exp(-1) + exp(0) ≈ 1.368, its log is
// about 0.313 and the result about 1001.313.
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
    const Array x = isFloating(a.dtype()) ? a : astype(a, Dtype::float32);
    // The reduced axes are kept as length 1 so that the peak broadcasts against `x`. An empty axis
    // throws here, through max.
    Array peak = max(x, axes, true);
    // An all −∞ (or +∞) row would give ∞ − ∞; shifting by 0 there keeps the exact answer.
    peak = where(isinf(peak), 0, peak);
    Array result = add(log(sum(exp(subtract(x, peak)), axes, true)), peak);
    if (!keepdims) {
        std::vector<int> squeezeAxes = axes;
        // An empty list meant every axis to the reductions above, so it is spelled out before
        // those axes are squeezed away.
        if (squeezeAxes.empty()) {
            for (int axis = 0; axis < a.ndim(); ++axis) squeezeAxes.push_back(axis);
        }
        result = squeeze(result, squeezeAxes);
    }
    return result;
}
Array logsumexp(const Array& a, int axis, bool keepdims) { return logsumexp(a, std::vector<int>{axis}, keepdims); }

namespace {

// Normalises each row in three passes: find the peak, total the exponentials, then write them
// scaled. Only one chunk is buffered at a time, so the exponentials are computed twice and the
// stack use does not grow with the row.
template <class CT>
void softmaxRows(const Array& source, const Array& out) {
    const kernels::LastAxisRows rows(source, out);
    const std::int64_t length = rows.length();
    const std::int64_t stride = rows.inputStride();

    rows.forEachRange(kernels::parallelThreshold, [&](std::int64_t begin, std::int64_t end) {
        CT scratch[kernels::chunkLength];
        CT values[kernels::chunkLength];
        for (std::int64_t row = begin; row < end; ++row) {
            CT peak = -std::numeric_limits<CT>::infinity();
            for (std::int64_t first = 0; first < length; first += kernels::chunkLength) {
                const std::int64_t count = std::min(kernels::chunkLength, length - first);
                const CT* x = kernels::chunkAs<CT>(source.dtype(), rows.input(row, first), stride, count, scratch);
                // std::max passes over a NaN in this order of arguments, but the NaN still reaches
                // the total through its exponential and makes the whole row NaN.
                for (std::int64_t i = 0; i < count; ++i) peak = std::max(peak, x[i]);
            }
            if (std::isinf(peak) && peak < 0) peak = 0;  // an all −∞ row gives NaN below, as it should
            auto exponentials = [&](std::int64_t first, std::int64_t count) {
                const CT* x = kernels::chunkAs<CT>(source.dtype(), rows.input(row, first), stride, count, scratch);
                // With a finite peak the largest exponent is 0, so the exponentials lie between 0
                // and 1 and the total is at least about 1. A row [1000, 1000] becomes [1, 1] and
                // then [0.5, 0.5] instead of overflowing.
                for (std::int64_t i = 0; i < count; ++i) values[i] = x[i] - peak;
                if constexpr (std::is_same_v<CT, float>) {
                    kernels::vector::exp(values, values, count);
                } else {
                    for (std::int64_t i = 0; i < count; ++i) values[i] = std::exp(values[i]);
                }
            };
            double total = 0;
            for (std::int64_t first = 0; first < length; first += kernels::chunkLength) {
                const std::int64_t count = std::min(kernels::chunkLength, length - first);
                exponentials(first, count);
                CT partial = 0;
                for (std::int64_t i = 0; i < count; ++i) partial += values[i];
                // Each chunk is summed in CT and the chunk sums are gathered in double, which
                // limits the rounding error over long rows.
                total += partial;
            }
            const CT scale = static_cast<CT>(1.0 / total);
            for (std::int64_t first = 0; first < length; first += kernels::chunkLength) {
                const std::int64_t count = std::min(kernels::chunkLength, length - first);
                exponentials(first, count);
                for (std::int64_t i = 0; i < count; ++i) values[i] *= scale;
                kernels::storeConverted(out.dtype(), rows.output(row, first), 1, count, values);
            }
        }
    });
}

}  // namespace

// Moves the chosen axis last, normalises along it and moves it back, so the result has the input's
// shape. The unnamed flag has no effect. A zero-dimensional array is treated as a row of one
// element.
Array softmax(const Array& a, int axis, bool) {
    if (a.ndim() == 0) return reshape(softmax(reshape(a, {1}), 0, true), {});
    const int resolved = normalizeAxis(axis, a.ndim());
    const Array moved = moveaxis(a, resolved, a.ndim() - 1);
    const Dtype type = isFloating(a.dtype()) ? a.dtype() : Dtype::float32;
    Array out = Array::empty(moved.shape(), type);
    if (out.size() > 0) {
        if (type == Dtype::float64) softmaxRows<double>(moved, out);
        else softmaxRows<float>(moved, out);
    }
    return moveaxis(out, a.ndim() - 1, resolved);
}

}  // namespace korvel::mx

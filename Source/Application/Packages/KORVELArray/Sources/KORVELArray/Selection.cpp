/*
 * Sorts and partitions along an axis, and gathers or scatters elements by index. The ordering
 * functions share one driver that moves the axis to the end and orders an index list per row, from
 * which it writes either the indices or the values they point at. The indexing functions first
 * turn their indices into checked, non-negative int64 values, then copy raw bytes between
 * row-major buffers, so the element type matters only for its size. Both along-axis functions use
 * the same shape rule and the same walk, with the copy direction swapped.
 */
#include "KORVELArray/Selection.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELArray/Kernels/Ordering.h"
#include "KORVELArray/Kernels/Rows.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

using kernels::TypeTag;

namespace {

// Expects an axis that is already normalized; a negative one would wrap to a huge position.
std::size_t at(int axis) { return static_cast<std::size_t>(axis); }

enum class Order { sort, argsort, argpartition, partition };

// Rows along the last axis of `moved`; each range of rows gets one value buffer and one index
// buffer, sized to the row, before its loop starts.
template <class CT>
void orderRows(const Array& moved, const Array& out, Order order, std::int64_t kth) {
    const kernels::LastAxisRows rows(moved, out);
    const std::int64_t length = rows.length();

    rows.forEachRange(1 << 14, [&](std::int64_t begin, std::int64_t end) {
        std::vector<CT> values(static_cast<std::size_t>(length));
        std::vector<std::uint32_t> indices(static_cast<std::size_t>(length));
        std::vector<CT> sorted(static_cast<std::size_t>(length));
        for (std::int64_t row = begin; row < end; ++row) {
            // The values stay in place while the indices are permuted, since the comparison below
            // looks values up by their original index.
            kernels::loadConverted<CT>(moved.dtype(), rows.input(row), rows.inputStride(), length, values.data());
            std::iota(indices.begin(), indices.end(), 0u);
            // std::sort is not stable, so the index is passed along as the tie-break that keeps
            // equal elements in their original order.
            auto before = [&](std::uint32_t i, std::uint32_t j) { return kernels::orderedBefore(values[i], i, values[j], j); };
            if (order == Order::sort || order == Order::argsort) {
                std::sort(indices.begin(), indices.end(), before);
            } else {
                // Only position kth is settled, with smaller elements before it in no particular
                // order. For 5, 1, 4, 2 and kth 1, position 1 gets index 3 (value 2), position 0
                // gets index 1, and indices 0 and 2 follow in either order.
                std::nth_element(indices.begin(), indices.begin() + kth, indices.end(), before);
            }
            std::byte* target = rows.output(row);
            if (order == Order::argsort || order == Order::argpartition) {
                // A plain byte copy works because the output dtype for index results is uint32,
                // the same as this buffer.
                std::memcpy(target, indices.data(), static_cast<std::size_t>(length) * sizeof(std::uint32_t));
            } else {
                for (std::int64_t i = 0; i < length; ++i) sorted[static_cast<std::size_t>(i)] = values[indices[static_cast<std::size_t>(i)]];
                kernels::storeConverted(out.dtype(), target, 1, length, sorted.data());
            }
        }
    });
}

Array ordered(const Array& a, int axis, Order order, int kth) {
    const Array source = a.ndim() == 0 ? reshape(a, {1}) : a;
    const int resolved = normalizeAxis(axis, source.ndim());
    const Array moved = moveaxis(source, resolved, source.ndim() - 1);
    // The rank is at least 1 here, because a scalar was reshaped above.
    const std::int64_t length = moved.shape().back();
    // Row positions are kept as uint32, so a longer axis would make them wrap.
    if (length > static_cast<std::int64_t>(UINT32_MAX)) throw ArrayError("Axes longer than 2^32 cannot be sorted.");
    std::int64_t k = 0;
    if (order == Order::argpartition || order == Order::partition) {
        // On an axis of length 5, kth -1 becomes 4. An axis of length 0 has no valid kth, so
        // partitioning it throws, while sorting it returns an empty result.
        k = kth < 0 ? kth + length : kth;
        if (k < 0 || k >= length) {
            throw ArrayError("kth " + std::to_string(kth) + " is out of range for an axis of length " + std::to_string(length) + ".");
        }
    }
    const bool wantsIndices = order == Order::argsort || order == Order::argpartition;
    Array out = Array::empty(moved.shape(), wantsIndices ? Dtype::uint32 : a.dtype());
    if (out.size() > 0) {
        // Dispatches on the input dtype, not the output's, which is uint32 when indices are
        // wanted.
        kernels::dispatchCompute(kernels::computeKindOf(a.dtype()), [&](auto tag) {
            using CT = typename decltype(tag)::type;
            // Bools are ordered through the int64 instance, and the values are converted back when
            // they are stored.
            if constexpr (std::is_same_v<CT, kernels::BoolByte>) orderRows<std::int64_t>(moved, out, order, k);
            else orderRows<CT>(moved, out, order, k);
        });
    }
    Array result = moveaxis(out, source.ndim() - 1, resolved);
    return a.ndim() == 0 ? reshape(result, {}) : result;
}

// Indices as contiguous int64 with negative values resolved; throws when one is out of range.
Array resolvedIndices(const Array& indices, std::int64_t length) {
    if (isFloating(indices.dtype()) || indices.dtype() == Dtype::bool_) {
        throw ArrayError("Indices must be integers, not " + std::string(dtypeName(indices.dtype())) + ".");
    }
    // The resolved values go into a fresh array because they are rewritten in place below, and the
    // caller's indices must stay as they are.
    Array resolved = Array::empty(indices.shape(), Dtype::int64);
    kernels::copyInto(indices, resolved);
    auto* values = static_cast<std::int64_t*>(resolved.mutable_data());
    for (std::int64_t i = 0; i < resolved.size(); ++i) {
        std::int64_t index = values[i];
        // Such a value turns negative in the int64 copy and could pass for an index from the end:
        // 2^64 - 1 would read as -1 and pick the last element. Setting it to length makes the
        // range check reject it.
        if (indices.dtype() == Dtype::uint64 && index < 0) index = length;  // beyond INT64_MAX
        if (index < 0) index += length;
        // For length 5, -5 becomes 0 and is accepted, while -6 becomes -1 and throws. With length
        // 0 no index can pass, but an empty index array still can.
        if (index < 0 || index >= length) {
            throw ArrayError("Index " + std::to_string(values[i]) + " is out of range for an axis of length " +
                             std::to_string(length) + ".");
        }
        values[i] = index;
    }
    return resolved;
}

}  // namespace

// Full sorts ignore the last argument, which is only read and checked for the partition orders.
Array sort(const Array& a, int axis) { return ordered(a, axis, Order::sort, 0); }
Array argsort(const Array& a, int axis) { return ordered(a, axis, Order::argsort, 0); }
Array argpartition(const Array& a, int kth, int axis) { return ordered(a, axis, Order::argpartition, kth); }
Array partition(const Array& a, int kth, int axis) { return ordered(a, axis, Order::partition, kth); }

Array take(const Array& a, const Array& indices) { return take(reshape(a, {a.size()}), indices, 0); }

Array take(const Array& a, const Array& indices, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    const std::int64_t length = a.shape()[at(resolved)];
    // Checked before the output exists, so the parallel copy below can use the indices without
    // testing them again.
    const Array index = resolvedIndices(indices, length);
    // The offsets below assume row-major data without gaps, which a transposed or strided view
    // would not give.
    const Array source = contiguous(a);
    // The array is seen as outer groups of length blocks, each block holding inner elements. Shape
    // {2, 3, 4} on axis 1 gives 2 groups of 3 blocks of 4 elements, and 5 indices give a result of
    // {2, 5, 4}.
    std::int64_t outer = 1;
    for (int i = 0; i < resolved; ++i) outer *= a.shape()[at(i)];
    std::int64_t inner = 1;
    for (int i = resolved + 1; i < a.ndim(); ++i) inner *= a.shape()[at(i)];
    Shape shape(a.shape().begin(), a.shape().begin() + resolved);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), a.shape().begin() + resolved + 1, a.shape().end());
    Array out = Array::empty(shape, a.dtype());
    // Past this point outer, inner and the index count are all positive, so the division by count
    // below is valid.
    if (out.size() == 0) return out;
    const auto blockBytes = static_cast<std::size_t>(inner) * a.itemsize();
    const auto* from = static_cast<const std::byte*>(source.raw_data());
    auto* to = static_cast<std::byte*>(out.mutable_data());
    const auto* picks = index.data<std::int64_t>();
    const std::int64_t count = index.size();
    // Aims at about 64 KiB per range: 16-byte blocks give a grain of 4096 blocks, and blocks above
    // 64 KiB are handed out from one upwards.
    const std::int64_t grain = std::max<std::int64_t>(1, (1 << 16) / static_cast<std::int64_t>(std::max<std::size_t>(1, blockBytes)));
    // Splitting over groups and picks together lets even a take along axis 0, which has a single
    // group, use several threads. Each item writes its own output block, so ranges never overlap.
    ThreadPool::shared().parallelFor(outer * count, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            // With 5 picks, item 7 is pick 2 of group 1, and its source block is 1 * length +
            // picks[2].
            const std::int64_t o = item / count;
            const std::int64_t j = item % count;
            std::memcpy(to + static_cast<std::size_t>(item) * blockBytes,
                        from + static_cast<std::size_t>(o * length + picks[j]) * blockBytes, blockBytes);
        }
    });
    return out;
}

namespace {

// The shape both take_along_axis and put_along_axis walk: a's shape and the indices' broadcast
// on every axis but `axis`, where the indices' length is kept.
Shape alongShape(const Array& a, const Array& indices, int axis) {
    if (indices.ndim() != a.ndim()) {
        throw ArrayError("Indices of rank " + std::to_string(indices.ndim()) + " do not match an array of rank " +
                         std::to_string(a.ndim()) + ".");
    }
    Shape aOther = a.shape();
    Shape iOther = indices.shape();
    // Setting the axis to 1 on both sides keeps its two lengths, which may differ freely, out of
    // the broadcast. With axis 1, a of {4, 1, 3} and indices of {1, 7, 3} give {4, 7, 3}.
    aOther[at(axis)] = 1;
    iOther[at(axis)] = 1;
    Shape shape = broadcast_shapes(aOther, iOther);
    shape[at(axis)] = indices.shape()[at(axis)];
    return shape;
}

}  // namespace

namespace {

// Calls visit(position, picked) for every element of a contiguous result of `shape`, where
// `picked` is the element its index selects in a contiguous array of the same shape but `length`
// long along `axis`. `index` holds resolved int64 indices of `shape`.
template <class Visit>
void forEachPick(const Shape& shape, int axis, std::int64_t length, const Array& index, Visit&& visit) {
    std::int64_t outer = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[at(i)];
    std::int64_t inner = 1;
    for (int i = axis + 1; i < static_cast<int>(shape.size()); ++i) inner *= shape[at(i)];
    const std::int64_t picks = shape[at(axis)];
    const auto* chosen = index.data<std::int64_t>();
    // Runs on one thread with position strictly increasing. Writing through picked relies on this
    // order: when an index repeats, the later position must overwrite the earlier one.
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t j = 0; j < picks; ++j) {
            for (std::int64_t i = 0; i < inner; ++i) {
                const std::int64_t position = (o * picks + j) * inner + i;
                // Differs from position only in the axis stride and the chosen index. For shape
                // {2, 2}, axis 1 and length 5, position 2 (o 1, j 0) with index 3 picks element 1
                // * 5 + 3 = 8.
                visit(position, (o * length + chosen[position]) * inner + i);
            }
        }
    }
}

}  // namespace

Array take_along_axis(const Array& a, const Array& indices, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    const Shape shape = alongShape(a, indices, resolved);
    const std::int64_t length = a.shape()[at(resolved)];
    // The walk needs a source that matches the result on every other axis, so a is broadcast to
    // the result shape with its own length kept along the axis.
    Shape sourceShape = shape;
    sourceShape[at(resolved)] = length;
    const Array source = contiguous(broadcast_to(a, sourceShape));
    // Broadcast before resolving, because the walk reads one index per result position.
    const Array index = resolvedIndices(broadcast_to(indices, shape), length);
    Array out = Array::empty(shape, a.dtype());
    const auto itemsize = a.itemsize();
    const auto* from = static_cast<const std::byte*>(source.raw_data());
    auto* to = static_cast<std::byte*>(out.mutable_data());
    forEachPick(shape, resolved, length, index, [&](std::int64_t position, std::int64_t picked) {
        std::memcpy(to + static_cast<std::size_t>(position) * itemsize, from + static_cast<std::size_t>(picked) * itemsize, itemsize);
    });
    return out;
}

Array put_along_axis(const Array& a, const Array& indices, const Array& values, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    Shape shape = alongShape(a, indices, resolved);
    // The result is a copy of a and cannot grow, so indices may be stretched to fit a but not the
    // reverse. With axis 1, a of {1, 3} and indices of {2, 1} give a walk of {2, 1}, and 2 against
    // 1 throws.
    for (int i = 0; i < a.ndim(); ++i) {
        if (i != resolved && shape[at(i)] != a.shape()[at(i)]) {
            throw ArrayError("Indices of shape " + shapeText(indices.shape()) + " do not fit an array of shape " +
                             shapeText(a.shape()) + ".");
        }
    }
    const std::int64_t length = a.shape()[at(resolved)];
    const Array index = resolvedIndices(broadcast_to(indices, shape), length);
    // Values are broadcast to the walk's shape and converted to a's dtype first, so that position
    // addresses them directly and the copy below can move raw bytes.
    Array converted = Array::empty(shape, a.dtype());
    kernels::copyInto(broadcast_to(values, shape), converted);
    // Elements that no index selects keep the value they have in a, which itself is not modified.
    Array out = copy(a);
    const auto itemsize = a.itemsize();
    const auto* from = static_cast<const std::byte*>(converted.raw_data());
    auto* to = static_cast<std::byte*>(out.mutable_data());
    // The same walk as in take_along_axis, but reading at position and writing at picked.
    forEachPick(shape, resolved, length, index, [&](std::int64_t position, std::int64_t picked) {
        std::memcpy(to + static_cast<std::size_t>(picked) * itemsize, from + static_cast<std::size_t>(position) * itemsize, itemsize);
    });
    return out;
}

}  // namespace korvel::mx

/*
 * Rearranges arrays by giving one buffer a new shape, strides and offset through Array::view, and
 * copies elements through kernels::copyInto where a new layout has to be written out. The view
 * functions compute metadata alone, so their results read the input's storage. Joining, padding
 * and updating instead allocate a result, use resolveSlice to find a window of it, and copy into
 * that window. Tiling and repeating stretch axes with stride 0 and let reshape write the result
 * out. Axis arguments pass through normalizeAxis before they index a shape, and offsets and
 * strides count elements, not bytes.
 */
#include "KORVELArray/Movement.h"

#include <algorithm>
#include <climits>
#include <numeric>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELArray/Kernels/StridedLoop.h"

namespace korvel::mx {

// With rank 3, axis -1 becomes 2, while 3 and -4 throw. Rank 0 rejects any axis, so callers that
// accept scalars must handle them before calling this.
int normalizeAxis(int axis, int rank) {
    const int resolved = axis < 0 ? axis + rank : axis;
    if (resolved < 0 || resolved >= rank) {
        throw ArrayError("Axis " + std::to_string(axis) + " is out of range for an array of rank " + std::to_string(rank) + ".");
    }
    return resolved;
}

namespace {

// Only for values known to be non-negative: a negative int would turn into a huge index.
std::size_t at(int axis) { return static_cast<std::size_t>(axis); }

// Called where an operation can add axes. Transposing, squeezing and slicing never raise the rank,
// so they go without it.
void checkRank(std::size_t rank) {
    if (rank > static_cast<std::size_t>(kernels::maxRank)) {
        throw ArrayError("Arrays have at most " + std::to_string(kernels::maxRank) + " axes.");
    }
}

}  // namespace

Array reshape(const Array& a, Shape shape) {
    checkRank(shape.size());
    int inferred = -1;
    // Product of the dimensions given explicitly; the -1 entry is left out so that it can be
    // solved for below.
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (inferred >= 0) throw ArrayError("A reshape may infer only one dimension.");
            inferred = static_cast<int>(i);
        } else if (shape[i] < 0) {
            throw ArrayError("Cannot reshape to " + shapeText(shape) + ".");
        } else {
            known *= shape[i];
        }
    }
    if (inferred >= 0) {
        // A known product of 0 is refused before the remainder is taken: it would divide by zero,
        // and no single length could be inferred. Otherwise 12 elements reshaped to {3, -1} give
        // 12 / 3 = 4.
        if (known == 0 || a.size() % known != 0) {
            throw ArrayError("Cannot reshape an array of shape " + shapeText(a.shape()) + " to " + shapeText(shape) + ".");
        }
        shape[at(inferred)] = a.size() / known;
    }
    if (elementCount(shape) != a.size()) {
        throw ArrayError("Cannot reshape an array of shape " + shapeText(a.shape()) + " to " + shapeText(shape) + ".");
    }
    // The strides computed below hold only for elements stored in row-major order, so a strided
    // input is copied first. The offset must then come from source, because a copy has its own
    // buffer and the offset of a does not apply to it.
    const Array source = contiguous(a);
    Strides strides = contiguousStrides(shape);
    return Array::view(source, std::move(shape), std::move(strides), source.offset());
}

Array flatten(const Array& a, int startAxis, int endAxis) {
    // A scalar has no axis to normalise, so it becomes one element along one axis before the
    // default arguments could throw.
    if (a.ndim() == 0) return reshape(a, {1});
    const int start = normalizeAxis(startAxis, a.ndim());
    const int end = normalizeAxis(endAxis, a.ndim());
    if (start > end) throw ArrayError("flatten needs a start axis no later than its end axis.");
    // Keeps the axes before start, multiplies start to end into one, then keeps the rest: {2, 3,
    // 4, 5} with axes 1 to 2 becomes {2, 12, 5}.
    Shape shape(a.shape().begin(), a.shape().begin() + start);
    std::int64_t merged = 1;
    for (int axis = start; axis <= end; ++axis) merged *= a.shape()[at(axis)];
    shape.push_back(merged);
    shape.insert(shape.end(), a.shape().begin() + end + 1, a.shape().end());
    return reshape(a, std::move(shape));
}

// Entry i of axes names the input axis that becomes result axis i: shape {2, 3, 4} with {2, 0, 1}
// gives {4, 2, 3}. The length check and the seen flags together prove that each input axis is used
// exactly once. Since shape and strides move together, the offset stays as it is.
Array transpose(const Array& a, const std::vector<int>& axes) {
    const int rank = a.ndim();
    if (static_cast<int>(axes.size()) != rank) throw ArrayError("A transpose needs one entry per axis.");
    std::vector<bool> seen(at(rank), false);
    Shape shape(at(rank));
    Strides strides(at(rank));
    for (int i = 0; i < rank; ++i) {
        const int axis = normalizeAxis(axes[at(i)], rank);
        if (seen[at(axis)]) throw ArrayError("A transpose names an axis twice.");
        seen[at(axis)] = true;
        shape[at(i)] = a.shape()[at(axis)];
        strides[at(i)] = a.strides()[at(axis)];
    }
    return Array::view(a, std::move(shape), std::move(strides), a.offset());
}

Array transpose(const Array& a) {
    std::vector<int> axes(at(a.ndim()));
    // Filling through reverse iterators counts down from the front: rank 3 gives {2, 1, 0}.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes);
}

// Swaps two entries of the identity permutation. Naming the same axis twice leaves the order
// unchanged.
Array swapaxes(const Array& a, int axis1, int axis2) {
    std::vector<int> axes(at(a.ndim()));
    std::iota(axes.begin(), axes.end(), 0);
    std::swap(axes[at(normalizeAxis(axis1, a.ndim()))], axes[at(normalizeAxis(axis2, a.ndim()))]);
    return transpose(a, axes);
}

Array moveaxis(const Array& a, int source, int destination) {
    const int from = normalizeAxis(source, a.ndim());
    const int to = normalizeAxis(destination, a.ndim());
    std::vector<int> axes;
    for (int axis = 0; axis < a.ndim(); ++axis) {
        if (axis != from) axes.push_back(axis);
    }
    // The moved axis is already out of the list, so the destination is its index in the result.
    // For rank 4, moving 0 to 2 inserts it into {1, 2, 3} and gives {1, 2, 0, 3}. The list holds
    // rank - 1 entries, so the last destination inserts at its end.
    axes.insert(axes.begin() + to, from);
    return transpose(a, axes);
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

Array expand_dims(const Array& a, const std::vector<int>& axes) {
    // Axes are resolved against the rank of the result, not of the input: {3, 4} with axes {0, -1}
    // becomes {1, 3, 4, 1}.
    const int rank = a.ndim() + static_cast<int>(axes.size());
    checkRank(at(rank));
    std::vector<bool> isNew(at(rank), false);
    for (const int axis : axes) {
        const int resolved = normalizeAxis(axis, rank);
        // A duplicate would mark fewer new axes than rank allows for, and the loop below would
        // then read past the input's last axis.
        if (isNew[at(resolved)]) throw ArrayError("expand_dims names an axis twice.");
        isNew[at(resolved)] = true;
    }
    Shape shape;
    Strides strides;
    int source = 0;
    for (int axis = 0; axis < rank; ++axis) {
        if (isNew[at(axis)]) {
            shape.push_back(1);
            // An axis of length 1 has only index 0, so its stride never moves the position.
            strides.push_back(0);
        } else {
            shape.push_back(a.shape()[at(source)]);
            strides.push_back(a.strides()[at(source)]);
            ++source;
        }
    }
    return Array::view(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array& a, const std::vector<int>& axes) {
    std::vector<bool> drop(at(a.ndim()), false);
    for (const int axis : axes) {
        const int resolved = normalizeAxis(axis, a.ndim());
        if (a.shape()[at(resolved)] != 1) {
            throw ArrayError("Cannot squeeze axis " + std::to_string(axis) + " of length " + std::to_string(a.shape()[at(resolved)]) + ".");
        }
        // Naming an axis twice only sets the flag again. Dropping an axis of length 1 needs no
        // change of offset, as its only index is 0.
        drop[at(resolved)] = true;
    }
    Shape shape;
    Strides strides;
    for (int axis = 0; axis < a.ndim(); ++axis) {
        if (drop[at(axis)]) continue;
        shape.push_back(a.shape()[at(axis)]);
        strides.push_back(a.strides()[at(axis)]);
    }
    return Array::view(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array& a) {
    std::vector<int> axes;
    for (int axis = 0; axis < a.ndim(); ++axis) {
        if (a.shape()[at(axis)] == 1) axes.push_back(axis);
    }
    return squeeze(a, axes);
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    checkRank(rank);
    Shape result(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Axes that the shorter shape lacks at the front count as length 1: {3, 1} with {4} gives
        // {3, 4}.
        const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1) {
            throw ArrayError("Shapes " + shapeText(a) + " and " + shapeText(b) + " cannot be broadcast.");
        }
        // A length of 1 yields to the other length, even to 0, so 1 against 0 gives 0 while 3
        // against 0 has thrown above.
        result[i] = da == 1 ? db : da;
    }
    return result;
}

Array broadcast_to(const Array& a, const Shape& shape) {
    if (a.shape() == shape) return a;
    checkRank(shape.size());
    if (shape.size() < a.shape().size()) {
        throw ArrayError("Cannot broadcast shape " + shapeText(a.shape()) + " to " + shapeText(shape) + ".");
    }
    const std::size_t lead = shape.size() - a.shape().size();
    // Strides start at 0, which is what added leading axes and stretched axes keep: each index
    // along them reads the same element. An array of shape {3} and stride 1 broadcast to {2, 3}
    // gets strides {0, 1}. Several indices then share one element, so such a view is a source for
    // copying, not a target.
    Strides strides(shape.size(), 0);
    for (std::size_t i = 0; i < a.shape().size(); ++i) {
        const std::int64_t from = a.shape()[i];
        const std::int64_t to = shape[lead + i];
        if (from == to) {
            strides[lead + i] = a.strides()[i];
        } else if (from != 1) {
            throw ArrayError("Cannot broadcast shape " + shapeText(a.shape()) + " to " + shapeText(shape) + ".");
        }
    }
    return Array::view(a, shape, std::move(strides), a.offset());
}

std::vector<Array> broadcast_arrays(const std::vector<Array>& arrays) {
    Shape shape;
    // The empty shape is neutral here, since its missing axes count as 1. The common shape is
    // known only after this pass, which is why the views are made in a second one.
    for (const auto& array : arrays) shape = broadcast_shapes(shape, array.shape());
    std::vector<Array> result;
    result.reserve(arrays.size());
    for (const auto& array : arrays) result.push_back(broadcast_to(array, shape));
    return result;
}

namespace {

// A slice expressed as view metadata. The offset already includes that of the sliced array, so it
// goes to Array::view unchanged.
struct ResolvedSlice {
    Shape shape;
    Strides strides;
    std::int64_t offset;
};

// Turns start, stop and stride into a length, stride and offset per axis. It reads only metadata,
// so the writing operations below use it on their results to find the window to fill.
ResolvedSlice resolveSlice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps) {
    const std::size_t rank = a.shape().size();
    if (start.size() != rank || stop.size() != rank || steps.size() != rank) {
        throw ArrayError("A slice needs a start, stop and stride for each of the " + std::to_string(rank) + " axes.");
    }
    ResolvedSlice result{Shape(rank), Strides(rank), a.offset()};
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t length = a.shape()[i];
        const std::int64_t step = steps[i];
        // The smallest integer is refused because negating it for the backward count below would
        // overflow.
        if (step == 0 || step == INT64_MIN) throw ArrayError("A slice stride cannot be 0 or the smallest 64-bit integer.");
        // Python's rules: negative indices count from the end, then clamp to the walkable range.
        auto adjust = [&](std::int64_t index) {
            // With length 5, -2 becomes 3, while -9 lies before the start and becomes 0 going
            // forwards or -1 going backwards. A backward stop of -1 therefore means index 4;
            // reaching element 0 takes a stop of -6 or less.
            if (index < 0) {
                index = index < -length ? -1 : index + length;
                if (index < 0) index = step < 0 ? -1 : 0;
            } else if (index >= length) {
                // Going backwards the walk can start no later than the last element; going
                // forwards, length itself is the bound just past the end.
                index = step < 0 ? length - 1 : length;
            }
            return index;
        };
        const std::int64_t first = adjust(start[i]);
        const std::int64_t last = adjust(stop[i]);
        // Stays 0 when the stride leads away from stop. Otherwise it is the distance divided by
        // the step, rounded up: 1 to 5 by 2 gives (5 - 1 - 1) / 2 + 1 = 2, for indices 1 and 3.
        std::int64_t count = 0;
        // Written so that a huge stride cannot overflow.
        if (step > 0 && last > first) count = (last - first - 1) / step + 1;
        // With length 5, start 4, stop -6 and stride -2, first is 4 and last is -1, so the count
        // is 4 / 2 + 1 = 3: indices 4, 2 and 0.
        if (step < 0 && first > last) count = (first - last - 1) / (-step) + 1;
        result.shape[i] = count;
        result.strides[i] = a.strides()[i] * step;
        // An empty axis leaves the offset alone, since first may then equal the length and point
        // past the data.
        if (count > 0) result.offset += first * a.strides()[i];
    }
    return result;
}

}  // namespace

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides) {
    ResolvedSlice resolved = resolveSlice(a, start, stop, strides);
    return Array::view(a, std::move(resolved.shape), std::move(resolved.strides), resolved.offset);
}

Array slice(const Array& a, const Shape& start, const Shape& stop) {
    return slice(a, start, stop, Shape(a.shape().size(), 1));
}

Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop, const Shape& strides) {
    Array result = copy(a);
    // Resolved against the copy, not a, because the two can differ in strides and offset. The
    // target is a view of the result's buffer, so copying into it changes the array that is
    // returned. The shape is not moved out here because the update is broadcast to it next.
    ResolvedSlice resolved = resolveSlice(result, start, stop, strides);
    const Array target = Array::view(result, resolved.shape, resolved.strides, resolved.offset);
    kernels::copyInto(broadcast_to(update, resolved.shape), target);
    return result;
}

Array slice_update(const Array& a, const Array& update, const Shape& start, const Shape& stop) {
    return slice_update(a, update, start, stop, Shape(a.shape().size(), 1));
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
    if (arrays.empty()) throw ArrayError("concatenate needs at least one array.");
    const Array& first = arrays.front();
    const int resolved = normalizeAxis(axis, first.ndim());
    Shape shape = first.shape();
    Dtype dtype = first.dtype();
    // The loop adds the length of each array, the first included, so the sum has to start from 0.
    shape[at(resolved)] = 0;
    for (const auto& array : arrays) {
        bool fits = array.ndim() == first.ndim();
        // Testing fits first keeps arrays of another rank from being indexed at axes they lack.
        for (int i = 0; fits && i < first.ndim(); ++i) {
            fits = i == resolved || array.shape()[at(i)] == first.shape()[at(i)];
        }
        if (!fits) {
            throw ArrayError("Cannot concatenate shapes " + shapeText(first.shape()) + " and " + shapeText(array.shape()) +
                             " along axis " + std::to_string(axis) + ".");
        }
        shape[at(resolved)] += array.shape()[at(resolved)];
        dtype = promoteTypes(dtype, array.dtype());
    }
    // The buffer starts without defined contents. The windows below adjoin and together cover the
    // whole axis: lengths 2 and 3 fill [0, 2) and [2, 5). The copy converts elements to the
    // promoted dtype.
    Array result = Array::empty(shape, dtype);
    std::int64_t position = 0;
    for (const auto& array : arrays) {
        Shape start(shape.size(), 0);
        Shape stop = shape;
        start[at(resolved)] = position;
        position += array.shape()[at(resolved)];
        stop[at(resolved)] = position;
        ResolvedSlice part = resolveSlice(result, start, stop, Shape(shape.size(), 1));
        kernels::copyInto(array, Array::view(result, part.shape, part.strides, part.offset));
    }
    return result;
}

Array stack(const std::vector<Array>& arrays, int axis) {
    if (arrays.empty()) throw ArrayError("stack needs at least one array.");
    std::vector<Array> expanded;
    expanded.reserve(arrays.size());
    for (const auto& array : arrays) {
        if (array.shape() != arrays.front().shape()) throw ArrayError("stack needs arrays of one shape.");
        expanded.push_back(expand_dims(array, axis));
    }
    // The new axis is counted in the result's rank, one above the inputs'. Two arrays of shape {3,
    // 4} on axis 0 become {1, 3, 4} each and join to {2, 3, 4}; axis -1 gives {3, 4, 2}.
    return concatenate(expanded, normalizeAxis(axis, arrays.front().ndim() + 1));
}

std::vector<Array> split(const Array& a, const std::vector<std::int64_t>& offsets, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    const std::int64_t length = a.shape()[at(resolved)];
    std::vector<Array> pieces;
    std::int64_t begin = 0;
    // Runs once more than there are offsets; the extra round takes the rest up to the end. Length
    // 10 with {3, 7} gives [0, 3), [3, 7) and [7, 10).
    for (std::size_t i = 0; i <= offsets.size(); ++i) {
        // Offsets are clamped to the axis, so a negative one means 0 here and does not count from
        // the end.
        std::int64_t end = i < offsets.size() ? std::clamp<std::int64_t>(offsets[i], 0, length) : length;
        // An offset below the previous one gives an empty piece instead of an overlap: {7, 3} on
        // length 10 gives [0, 7), [7, 7) and [7, 10).
        end = std::max(end, begin);
        Shape start(a.shape().size(), 0);
        Shape stop = a.shape();
        start[at(resolved)] = begin;
        stop[at(resolved)] = end;
        pieces.push_back(slice(a, start, stop));
        begin = end;
    }
    return pieces;
}

std::vector<Array> split(const Array& a, int parts, int axis) {
    const int resolved = normalizeAxis(axis, a.ndim());
    const std::int64_t length = a.shape()[at(resolved)];
    if (parts <= 0 || length % parts != 0) {
        throw ArrayError("Cannot split an axis of length " + std::to_string(length) + " into " + std::to_string(parts) + " equal parts.");
    }
    std::vector<std::int64_t> offsets;
    // Only the inner boundaries are listed: length 12 in 3 parts gives {4, 8}. The division is
    // exact after the check above.
    for (int i = 1; i < parts; ++i) offsets.push_back(length / parts * i);
    return split(a, offsets, resolved);
}

Array tile(const Array& a, const std::vector<std::int64_t>& reps) {
    const std::size_t rank = std::max(reps.size(), a.shape().size());
    // The broadcast below puts a repetition axis before each axis, so the intermediate needs twice
    // the rank, even though the result does not.
    checkRank(2 * rank);
    Shape padded(rank - a.shape().size(), 1);
    padded.insert(padded.end(), a.shape().begin(), a.shape().end());
    std::vector<std::int64_t> counts(rank - reps.size(), 1);
    counts.insert(counts.end(), reps.begin(), reps.end());
    // [r0, d0, r1, d1, …] broadcast from [1, d0, 1, d1, …], then merged pairwise.
    Shape interleaved;
    Shape expanded;
    Shape finalShape;
    // Shape {2, 3} with reps {2} has counts {1, 2}: {1, 2, 1, 3} is broadcast to {1, 2, 2, 3} and
    // merged to {2, 6}. A count of 0 gives an empty axis.
    for (std::size_t i = 0; i < rank; ++i) {
        if (counts[i] < 0) throw ArrayError("tile needs non-negative repetitions.");
        interleaved.push_back(1);
        interleaved.push_back(padded[i]);
        expanded.push_back(counts[i]);
        expanded.push_back(padded[i]);
        finalShape.push_back(counts[i] * padded[i]);
    }
    return reshape(broadcast_to(reshape(a, interleaved), expanded), finalShape);
}

Array repeat(const Array& a, std::int64_t repeats, int axis) {
    if (repeats < 0) throw ArrayError("repeat needs a non-negative count.");
    const int resolved = normalizeAxis(axis, a.ndim());
    // Placing the new axis just after the repeated one keeps the copies of an element adjacent:
    // {2, 3} repeated twice on axis 0 goes through {2, 1, 3} and {2, 2, 3} to {4, 3}, with rows 0,
    // 0, 1, 1. In front of it, the rows would come out 0, 1, 0, 1.
    Array expanded = expand_dims(a, resolved + 1);
    Shape target = expanded.shape();
    target[at(resolved + 1)] = repeats;
    Shape finalShape = a.shape();
    finalShape[at(resolved)] *= repeats;
    return reshape(broadcast_to(expanded, target), finalShape);
}

Array pad(const Array& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const ArrayOrScalar& value) {
    if (widths.size() != a.shape().size()) throw ArrayError("pad needs one width pair per axis.");
    Shape shape = a.shape();
    Shape start(shape.size());
    Shape stop(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (widths[i].first < 0 || widths[i].second < 0) throw ArrayError("pad needs non-negative widths.");
        start[i] = widths[i].first;
        // Must be computed before shape[i] grows below. Length 3 with widths (1, 2) puts the input
        // at [1, 4) of an axis of length 6.
        stop[i] = widths[i].first + shape[i];
        shape[i] += widths[i].first + widths[i].second;
    }
    // The whole result is filled with the value first, then the input overwrites the inner window.
    Array result = full(shape, value, a.dtype());
    ResolvedSlice inner = resolveSlice(result, start, stop, Shape(shape.size(), 1));
    kernels::copyInto(a, Array::view(result, inner.shape, inner.strides, inner.offset));
    return result;
}

Array contiguous(const Array& a) {
    if (a.isContiguous()) return a;
    return copy(a);
}

Array copy(const Array& a) {
    Array result = Array::empty(a.shape(), a.dtype());
    kernels::copyInto(a, result);
    return result;
}

Array astype(const Array& a, Dtype dtype) {
    // The input comes back with its strides as they are, so a caller that needs elements in row
    // order has to wrap this in contiguous.
    if (a.dtype() == dtype) return a;
    Array result = Array::empty(a.shape(), dtype);
    kernels::copyInto(a, result);
    return result;
}

Array view(const Array& a, Dtype dtype) {
    const std::size_t from = a.itemsize();
    const std::size_t to = size_of(dtype);
    // Elements of equal width stay where they are, so any strides carry over and nothing is
    // copied.
    if (from == to) return Array::view(a, a.shape(), a.strides(), a.offset(), dtype);
    if (a.ndim() == 0) throw ArrayError("Cannot view a scalar as a type of another width.");
    // Rescaling the last axis needs its bytes to be adjacent. A strided input is copied here, and
    // the result then views that copy instead of the buffer of a.
    const Array source = contiguous(a);
    Shape shape = source.shape();
    const auto lastBytes = static_cast<std::size_t>(shape.back()) * from;
    // Both the last axis and the starting position must be whole numbers of new elements. Shape
    // {2, 8} of 1-byte elements viewed at 4 bytes becomes {2, 2}; an offset of 4 becomes 1, while
    // an offset of 2 throws.
    if (lastBytes % to != 0 || (static_cast<std::size_t>(source.offset()) * from) % to != 0) {
        throw ArrayError("Cannot view the last axis of " + std::to_string(lastBytes) + " bytes as " +
                         std::string(dtypeName(dtype)) + ".");
    }
    shape.back() = static_cast<std::int64_t>(lastBytes / to);
    const auto offset = static_cast<std::int64_t>(static_cast<std::size_t>(source.offset()) * from / to);
    Strides strides = contiguousStrides(shape);
    return Array::view(source, std::move(shape), std::move(strides), offset, dtype);
}

}  // namespace korvel::mx

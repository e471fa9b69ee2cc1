/*
 * Turns the requested region into a strided view of the buffer's own memory, checking it axis by
 * axis, and only then copies the broadcast update through that view.
 */
#include "KORVELArray/InPlace.h"

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

void slice_update_in_place(const Array& buffer, const Array& update, const Shape& start, const Shape& stop) {
    const std::size_t rank = buffer.shape().size();
    if (start.size() != rank || stop.size() != rank) {
        throw ArrayError("An in-place update of an array of rank " + std::to_string(rank) +
                         " needs a start and a stop for each axis.");
    }
    Shape regionShape(rank);
    std::int64_t offset = buffer.offset();
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const std::int64_t length = buffer.shape()[axis];
        if (start[axis] < 0 || start[axis] > stop[axis] || stop[axis] > length) {
            throw ArrayError("The region " + shapeText(start) + " to " + shapeText(stop) + " does not lie inside " +
                             shapeText(buffer.shape()) + ".");
        }
        regionShape[axis] = stop[axis] - start[axis];
        // With stride 0, several indices of the region would land on one element; a length of 1
        // writes it once and passes.
        if (regionShape[axis] > 1 && buffer.strides()[axis] == 0) {
            throw ArrayError("An in-place update cannot write through a broadcast view.");
        }
        // With strides {4, 1}, a start of {2, 1} adds 2 · 4 + 1 · 1 = 9. An empty axis may start
        // at the buffer's very end, so its start is not added.
        if (regionShape[axis] > 0) offset += start[axis] * buffer.strides()[axis];
    }
    const Array source = broadcast_to(update, regionShape);
    // Placed after the broadcast, so a mismatched update is rejected even for an empty region.
    if (elementCount(regionShape) == 0) return;
    if (!buffer.ownsBuffer()) {
        throw ArrayError("An in-place update can only write into memory the array library allocated.");
    }
    // Keeping the buffer's strides makes each step skip the elements outside the region.
    const Array target = Array::view(buffer, regionShape, buffer.strides(), offset);
    // Reading and writing one buffer at once would read elements already overwritten.
    kernels::copyInto(source.sharesBufferWith(buffer) ? copy(source) : source, target);
}

}  // namespace korvel::mx

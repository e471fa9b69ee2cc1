/*
 * Shared helpers for caches that keep keys and values in [B, H, L, D] buffers with spare room
 * along L. An update is checked against what is held, a larger buffer is made when needed, and new
 * positions are written into it in place. Writing tries a direct row copy first and falls back to
 * the general slice update. Buffers are passed as const handles, yet their contents do change, so
 * any array sharing the memory sees the writes.
 */
#include "KORVELModels/CacheArrays.h"

#include <cstring>
#include <string>

#include "KORVELArray/InPlace.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models::detail {

// Keys and values must agree on B, H and L but may differ in D. When keys are already held, the
// held values must be valid too, because their shape is then read without a check.
void checkKeysAndValues(const mx::Array& keys, const mx::Array& values, const mx::Array& heldKeys,
                        const mx::Array& heldValues, std::string_view cacheName) {
    const auto name = [&] { return std::string(cacheName); };
    if (!keys.valid() || !values.valid() || keys.ndim() != 4 || values.ndim() != 4) {
        throw ModelError("A " + name() + " takes keys and values of shape [B, H, L, D].");
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (keys.shape(axis) != values.shape(axis)) {
            throw ModelError("A " + name() + " cannot take keys " + mx::shapeText(keys.shape()) + " with values " +
                             mx::shapeText(values.shape()) + ".");
        }
    }
    // Axis 2 is left out because the number of positions is what may vary from one update to the
    // next.
    auto continues = [](const mx::Array& update, const mx::Array& held) {
        return update.shape(0) == held.shape(0) && update.shape(1) == held.shape(1) && update.shape(3) == held.shape(3);
    };
    if (heldKeys.valid() && (!continues(keys, heldKeys) || !continues(values, heldValues))) {
        throw ModelError("The keys " + mx::shapeText(keys.shape()) + " and values " + mx::shapeText(values.shape()) +
                         " do not continue the " + name() + "'s " + mx::shapeText(heldKeys.shape()) + " and " +
                         mx::shapeText(heldValues.shape()) + ".");
    }
}

mx::Array positions(const mx::Array& array, std::int64_t begin, std::int64_t end) {
    const mx::Shape& shape = array.shape();
    return mx::slice(array, {0, 0, begin, 0}, {shape[0], shape[1], end, shape[3]});
}

// Expects capacity to be at least count. Positions from count onward are uninitialised and must be
// written before they are read. The previous array is not looked at when count is 0, so it may
// then be null.
mx::Array grownBuffer(const mx::Shape& like, mx::Dtype dtype, std::int64_t capacity, const mx::Array& previous,
                      std::int64_t count) {
    const mx::Array buffer = mx::Array::empty({like.at(0), like.at(1), capacity, like.at(3)}, dtype);
    if (count > 0) writePositions(buffer, positions(previous, 0, count), 0);
    return buffer;
}

// Locates one position for direct writing: the first head's row and the byte distance to the same
// position in the next head. A float16 buffer [1, 8, 256, 64] has 128-byte rows, so position 10
// starts at byte 1,280 and heads lie 32,768 bytes apart. The single-batch limit means that
// stepping over heads covers the whole position.
std::optional<PositionRows> writablePosition(const mx::Array& buffer, std::int64_t at) {
    if (!buffer.valid() || buffer.ndim() != 4 || buffer.shape(0) != 1 || !buffer.ownsBuffer() || !buffer.isContiguous() || at < 0 ||
        at >= buffer.shape(2)) {
        return std::nullopt;
    }
    const auto rowBytes = static_cast<std::int64_t>(buffer.itemsize()) * buffer.shape(3);
    auto* base = static_cast<std::byte*>(const_cast<void*>(buffer.raw_data()));
    return PositionRows{base + at * rowBytes, buffer.shape(2) * rowBytes};
}

namespace {

// Copies `update` into positions [at, at + L) of a contiguous buffer of this library's own, row
// by row, when each of its rows is contiguous and is either of the buffer's dtype or float32
// going into a 16-bit buffer (rounded as any conversion to it rounds). Answers false, having
// written nothing, where it does not apply: the general in-place update then does the work.
bool writeRows(const mx::Array& buffer, const mx::Array& update, std::int64_t at) {
    const mx::Shape& shape = buffer.shape();
    const mx::Dtype to = buffer.dtype();
    const mx::Dtype from = update.dtype();
    const bool narrowing = from == mx::Dtype::float32 && (to == mx::Dtype::bfloat16 || to == mx::Dtype::float16);
    // An update sharing the buffer is left to the general path, because memcpy must not be given
    // overlapping memory.
    if (buffer.ndim() != 4 || update.ndim() != 4 || (from != to && !narrowing) || !buffer.ownsBuffer() || !buffer.isContiguous() ||
        update.sharesBufferWith(buffer)) {
        return false;
    }
    const std::int64_t count = update.shape(2);
    const std::int64_t features = shape[3];
    // Strides count elements, so 1 on the last axis means a row without gaps. With a single
    // feature there is no step to take and the stride does not matter.
    if (update.shape(0) != shape[0] || update.shape(1) != shape[1] || update.shape(3) != features || at < 0 || at + count > shape[2] ||
        (features > 1 && update.strides()[3] != 1) || update.size() == 0) {
        return false;
    }
    const auto toSize = static_cast<std::int64_t>(buffer.itemsize());
    const auto fromSize = static_cast<std::int64_t>(update.itemsize());
    auto* target = static_cast<std::byte*>(const_cast<void*>(buffer.raw_data()));
    const auto* source = static_cast<const std::byte*>(update.raw_data());
    const mx::Strides& strides = update.strides();
    for (std::int64_t b = 0; b < shape[0]; ++b) {
        for (std::int64_t h = 0; h < shape[1]; ++h) {
            for (std::int64_t l = 0; l < count; ++l) {
                // The source follows the update's own strides, so a transposed view with
                // contiguous rows can be copied without being made contiguous first.
                const std::byte* row = source + (b * strides[0] + h * strides[1] + l * strides[2]) * fromSize;
                // The target is packed, with L running over the full capacity. In a [1, 2, 8, 4]
                // buffer, head 1 at position 3 starts at element (1 × 8 + 3) × 4 = 44.
                std::byte* into = target + (((b * shape[1] + h) * shape[2] + at + l) * features) * toSize;
                if (from == to) std::memcpy(into, row, static_cast<std::size_t>(features * toSize));
                else mx::kernels::storeConverted<float>(to, into, 1, features, reinterpret_cast<const float*>(row));
            }
        }
    }
    return true;
}

}  // namespace

// Only a hint to bring the rows into the cache ahead of a write: it changes no data, and arguments
// out of range are ignored rather than reported.
void prefetchPositions(const mx::Array& buffer, std::int64_t at, std::int64_t count) {
    if (!buffer.valid() || buffer.ndim() != 4 || !buffer.isContiguous() || at < 0 || count < 1 || at + count > buffer.shape(2)) return;
    const mx::Shape& shape = buffer.shape();
    const auto rowBytes = static_cast<std::int64_t>(buffer.itemsize()) * shape[3];
    const auto* base = static_cast<const char*>(buffer.raw_data());
    constexpr std::int64_t line = 64;
    // A head's positions are contiguous, but the next head lies a full capacity away, so each
    // batch and head pair is walked separately.
    for (std::int64_t bh = 0; bh < shape[0] * shape[1]; ++bh) {
        const char* first = base + (bh * shape[2] + at) * rowBytes;
        // One request per 64-byte step; the arguments 1 and 3 ask for write access and for keeping
        // the line in all cache levels.
        for (std::int64_t offset = 0; offset < count * rowBytes; offset += line) __builtin_prefetch(first + offset, 1, 3);
    }
}

// The range written is [at, at + L), where L comes from the update. Nothing is grown here, so the
// caller must have made room first. An empty update also takes the general path.
void writePositions(const mx::Array& buffer, const mx::Array& update, std::int64_t at) {
    if (writeRows(buffer, update, at)) return;
    const mx::Shape& shape = buffer.shape();
    mx::slice_update_in_place(buffer, update, {0, 0, at, 0}, {shape[0], shape[1], at + update.shape(2), shape[3]});
}

}  // namespace korvel::models::detail

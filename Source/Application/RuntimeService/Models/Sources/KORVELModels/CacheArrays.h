#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "KORVELArray/Array.h"

namespace korvel::models::detail {

// Shared by the key/value caches: checks that keys and values are [B, H, L, D] arrays for the
// same positions, and that they continue `held` (same B, H and D) when it is valid. ModelError
// otherwise, naming `cacheName`.
void checkKeysAndValues(const mx::Array& keys, const mx::Array& values, const mx::Array& heldKeys,
                        const mx::Array& heldValues, std::string_view cacheName);

// A view of positions [begin, end) (axis 2) of a [B, H, T, D] array.
mx::Array positions(const mx::Array& array, std::int64_t begin, std::int64_t end);

// A new buffer [B, H, capacity, D] shaped like `like` (B, H, D) in `dtype`, holding the first
// `count` positions of `previous` (when count > 0). Positions past `count` are left unset.
mx::Array grownBuffer(const mx::Shape& like, mx::Dtype dtype, std::int64_t capacity, const mx::Array& previous,
                      std::int64_t count);
inline mx::Array grownBuffer(const mx::Array& like, mx::Dtype dtype, std::int64_t capacity, const mx::Array& previous,
                             std::int64_t count) {
    return grownBuffer(like.shape(), dtype, capacity, previous, count);
}

// Where a caller writes position `at` of a buffer made by `grownBuffer` for one sequence itself:
// head 0's row, and the bytes from one head's row to the next. None when the buffer is not one
// this library may write in place, or `at` lies outside it.
struct PositionRows {
    std::byte* first = nullptr;
    std::int64_t headBytes = 0;
};
std::optional<PositionRows> writablePosition(const mx::Array& buffer, std::int64_t at);

// Prefetches, for writing, the rows of positions [at, at + count) of a buffer made by `grownBuffer`
// (nothing when they lie outside it).
void prefetchPositions(const mx::Array& buffer, std::int64_t at, std::int64_t count);

// Writes `update` [B, H, L, D] into positions [at, at + L) of `buffer`, in place.
void writePositions(const mx::Array& buffer, const mx::Array& update, std::int64_t at);

}  // namespace korvel::models::detail

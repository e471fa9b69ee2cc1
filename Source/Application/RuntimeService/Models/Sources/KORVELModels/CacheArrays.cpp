#include "KORVELModels/CacheArrays.h"

#include <string>

#include "KORVELArray/InPlace.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models::detail {

void checkKeysAndValues(const mx::Array& keys, const mx::Array& values, const mx::Array& heldKeys,
                        const mx::Array& heldValues, std::string_view cacheName) {
    const std::string name(cacheName);
    if (!keys.valid() || !values.valid() || keys.ndim() != 4 || values.ndim() != 4) {
        throw ModelError("A " + name + " takes keys and values of shape [B, H, L, D].");
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (keys.shape(axis) != values.shape(axis)) {
            throw ModelError("A " + name + " cannot take keys " + mx::shapeText(keys.shape()) + " with values " +
                             mx::shapeText(values.shape()) + ".");
        }
    }
    auto continues = [](const mx::Array& update, const mx::Array& held) {
        return update.shape(0) == held.shape(0) && update.shape(1) == held.shape(1) && update.shape(3) == held.shape(3);
    };
    if (heldKeys.valid() && (!continues(keys, heldKeys) || !continues(values, heldValues))) {
        throw ModelError("The keys " + mx::shapeText(keys.shape()) + " and values " + mx::shapeText(values.shape()) +
                         " do not continue the " + name + "'s " + mx::shapeText(heldKeys.shape()) + " and " +
                         mx::shapeText(heldValues.shape()) + ".");
    }
}

mx::Array positions(const mx::Array& array, std::int64_t begin, std::int64_t end) {
    const mx::Shape& shape = array.shape();
    return mx::slice(array, {0, 0, begin, 0}, {shape[0], shape[1], end, shape[3]});
}

mx::Array grownBuffer(const mx::Array& like, mx::Dtype dtype, std::int64_t capacity, const mx::Array& previous,
                      std::int64_t count) {
    const mx::Array buffer = mx::Array::empty({like.shape(0), like.shape(1), capacity, like.shape(3)}, dtype);
    if (count > 0) writePositions(buffer, positions(previous, 0, count), 0);
    return buffer;
}

void writePositions(const mx::Array& buffer, const mx::Array& update, std::int64_t at) {
    const mx::Shape& shape = buffer.shape();
    mx::slice_update_in_place(buffer, update, {0, 0, at, 0}, {shape[0], shape[1], at + update.shape(2), shape[3]});
}

}  // namespace korvel::models::detail

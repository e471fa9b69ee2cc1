/*
 * Builds arrays as a shape, strides and an offset over reference-counted storage, and reads their
 * elements back with type conversion. The factories work out the element count first, so a bad
 * shape throws before a buffer is allocated. The copying constructors go through empty and then
 * fill the new buffer, while views share the storage of their base. Readers go through raw_data,
 * which applies the offset, and pick the element types at run time. The scalar part stores a weak
 * operand as a 0-dimensional array and chooses its dtype.
 */
#include "KORVELArray/Array.h"

#include <cstring>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Memory.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/StridedLoop.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::mx {

// Holds either an allocated buffer or a borrowed pointer with its owner; data points at the first
// byte in both cases. Copying is deleted because the destructor frees the buffer, so a copy would
// free it twice.
struct Array::Storage {
    allocator::Buffer buffer;
    std::shared_ptr<const void> owner;
    const void* data = nullptr;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { allocator::free(buffer); }
};

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

Strides contiguousStrides(const Shape& shape) {
    Strides strides(shape.size(), 1);
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        // A length of 0 counts as 1 so that the outer strides stay non-zero: [2, 3, 4] gives [12,
        // 4, 1] and [2, 0, 3] gives [3, 3, 1].
        step *= std::max<std::int64_t>(shape[i], 1);
    }
    return strides;
}

std::int64_t elementCount(const Shape& shape) {
    // Starting at 1 makes the empty shape count one element, which is what a 0-dimensional array
    // holds.
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        if (dimension < 0) throw ArrayError("The shape " + shapeText(shape) + " has a negative dimension.");
        const auto product = checkedMultiply(count, dimension);
        if (!product) throw ArrayError("The shape " + shapeText(shape) + " has too many elements.");
        count = *product;
    }
    return count;
}

Array Array::empty(Shape shape, Dtype dtype) {
    Array array;
    array.size_ = elementCount(shape);
    const auto bytes = checkedMultiply(static_cast<std::uint64_t>(array.size_), static_cast<std::uint64_t>(size_of(dtype)));
    // Besides overflow of the product, sizes above PTRDIFF_MAX are refused, because pointer
    // differences inside such a buffer could not be represented.
    if (!bytes || *bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        throw ArrayError("The shape " + shapeText(shape) + " is too large to allocate.");
    }
    array.storage_ = std::make_shared<Storage>();
    array.storage_->buffer = allocator::malloc(static_cast<std::size_t>(*bytes));
    array.storage_->data = array.storage_->buffer.pointer;
    // Has to come before the move on the next line, which empties shape.
    array.strides_ = contiguousStrides(shape);
    array.shape_ = std::move(shape);
    array.dtype_ = dtype;
    return array;
}

Array Array::external(const void* data, Shape shape, Dtype dtype, std::shared_ptr<const void> owner) {
    Array array;
    array.size_ = elementCount(shape);
    array.storage_ = std::make_shared<Storage>();
    array.storage_->owner = std::move(owner);
    array.storage_->data = data;
    array.strides_ = contiguousStrides(shape);
    array.shape_ = std::move(shape);
    array.dtype_ = dtype;
    return array;
}

Array Array::view(const Array& base, Shape shape, Strides strides, std::int64_t offset) {
    return view(base, std::move(shape), std::move(strides), offset, base.dtype_);
}

// The offset replaces the base's offset instead of adding to it, so a view of a view must pass the
// combined value. With another dtype the bytes are reinterpreted, not converted, and strides and
// offset count elements of the new dtype.
Array Array::view(const Array& base, Shape shape, Strides strides, std::int64_t offset, Dtype dtype) {
    Array array;
    array.storage_ = base.storage_;
    array.size_ = elementCount(shape);
    array.shape_ = std::move(shape);
    array.strides_ = std::move(strides);
    array.offset_ = offset;
    array.dtype_ = dtype;
    return array;
}

Array::Array(const void* bytes, Shape shape, Dtype dtype, std::size_t count) {
    if (elementCount(shape) != static_cast<std::int64_t>(count)) {
        throw ArrayError("The shape " + shapeText(shape) + " does not hold " + std::to_string(count) + " elements.");
    }
    *this = empty(std::move(shape), dtype);
    // An empty vector may hand over a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (count > 0) std::memcpy(mutable_data(), bytes, count * size_of(dtype));
}

Array::Array(const std::vector<bool>& values, Shape shape) {
    // std::vector<bool> packs its values and has no plain element array to copy from, so they are
    // spread to one byte each first.
    std::vector<std::uint8_t> bytes(values.begin(), values.end());
    *this = Array(bytes.data(), std::move(shape), Dtype::bool_, bytes.size());
}

std::int64_t Array::shape(int axis) const {
    const int rank = ndim();
    const int resolved = axis < 0 ? axis + rank : axis;
    if (resolved < 0 || resolved >= rank) {
        throw ArrayError("Axis " + std::to_string(axis) + " is out of range for an array of rank " + std::to_string(rank) + ".");
    }
    return shape_[static_cast<std::size_t>(resolved)];
}

bool Array::isContiguous() const {
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        // The stride of a length-1 axis is never stepped along, so it may hold any value: shape
        // [2, 1, 3] with strides [3, 7, 1] is contiguous.
        if (shape_[i] == 1) continue;
        if (strides_[i] != expected) return false;
        expected *= shape_[i];
    }
    return true;
}

const void* Array::raw_data() const {
    if (!storage_ || storage_->data == nullptr) return nullptr;
    // The offset is in elements and is scaled to bytes here: offset 5 in a float32 array moves 20
    // bytes.
    return static_cast<const std::byte*>(storage_->data) + offset_ * static_cast<std::int64_t>(itemsize());
}

void* Array::mutable_data() { return const_cast<void*>(raw_data()); }

bool isSameTensor(const Array& a, const Array& b) {
    return a.sharesBufferWith(b) && a.offset() == b.offset() && a.shape() == b.shape() && a.strides() == b.strides() &&
           a.dtype() == b.dtype();
}

bool Array::ownsBuffer() const { return storage_ && storage_->buffer.pointer != nullptr; }

void Array::readConverted(Dtype target, void* destination) const {
    // Tests the element count and not the rank, so shape [1, 1] is accepted as well as a
    // 0-dimensional array.
    if (size_ != 1) {
        throw ArrayError("item() needs an array of one element; this one has shape " + shapeText(shape_) + ".");
    }
    // The outer dispatch fixes the destination type and the inner one the source type, so the
    // conversion is compiled for each pair.
    kernels::dispatchStored(target, [&](auto tag) {
        using T = typename decltype(tag)::type;
        kernels::dispatchStored(dtype_, [&](auto sourceTag) {
            using S = typename decltype(sourceTag)::type;
            *static_cast<T*>(destination) = kernels::convertValue<T>(*static_cast<const S*>(raw_data()));
        });
    });
}

void Array::readAllConverted(Dtype target, void* destination) const {
    if (size_ == 0) return;
    // Wrapping the destination as a contiguous array lets one plan walk source and destination
    // together, which puts the output in row-major order whatever the source strides are. The null
    // owner is enough because the wrapper does not outlive this call.
    Array out = Array::external(destination, shape_, target, nullptr);
    const auto plan = kernels::StridedPlan<2>::make(shape_, {this, &out});
    kernels::forEachRun(plan, [&](const auto& pointers, std::int64_t count) {
        kernels::dispatchStored(target, [&](auto tag) {
            using T = typename decltype(tag)::type;
            kernels::dispatchStored(dtype_, [&](auto sourceTag) {
                using S = typename decltype(sourceTag)::type;
                const S* in = reinterpret_cast<const S*>(pointers[0]);
                T* o = reinterpret_cast<T*>(const_cast<std::byte*>(pointers[1]));
                const std::int64_t inStride = plan.innerStride(0);
                const std::int64_t outStride = plan.innerStride(1);
                // Strides count elements, as the pointers are already typed. An input stride of 0
                // repeats one element across the run.
                for (std::int64_t i = 0; i < count; ++i) o[i * outStride] = kernels::convertValue<T>(in[i * inStride]);
            });
        });
    });
}

// For scalars only: an operand holding an array reaches the default case, where std::get<3> throws
// std::bad_variant_access.
Array ArrayOrScalar::scalarAs(Dtype dtype) const {
    Array result = Array::empty({}, dtype);
    kernels::dispatchStored(dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* target = static_cast<T*>(result.mutable_data());
        switch (value_.index()) {
        case 1: *target = kernels::convertValue<T>(static_cast<std::uint8_t>(std::get<1>(value_))); break;
        case 2: *target = kernels::convertValue<T>(std::get<2>(value_)); break;
        default: *target = kernels::convertValue<T>(std::get<3>(value_)); break;
        }
    });
    return result;
}

Dtype ArrayOrScalar::defaultScalarType() const {
    switch (value_.index()) {
    case 0: return array().dtype();
    case 1: return Dtype::bool_;
    case 2: return Dtype::int32;
    default: return Dtype::float32;
    }
}

// An operand holding an array answers with its own dtype and ignores arrayType. For scalars, 3
// next to int16 stays int16, while 2.5 next to int16 gives float32.
Dtype ArrayOrScalar::weakTypeNextTo(Dtype arrayType) const {
    switch (value_.index()) {
    case 0: return array().dtype();
    case 1: return arrayType;
    case 2: return arrayType == Dtype::bool_ ? Dtype::int32 : arrayType;
    default: return isFloating(arrayType) ? arrayType : Dtype::float32;
    }
}

}  // namespace korvel::mx

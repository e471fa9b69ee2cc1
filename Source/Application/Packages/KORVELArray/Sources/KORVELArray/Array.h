#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "KORVELArray/Dtype.h"
#include "KORVELArray/HalfFloat.h"

namespace korvel::mx {

using Shape = std::vector<std::int64_t>;
using Strides = std::vector<std::int64_t>;

// "[2, 3]"
std::string shapeText(const Shape& shape);

// The C++ element type an array of each dtype stores. bool is kept as one byte (0 or 1) so that
// reading a stray byte from a file is never undefined.
template <class T> struct DtypeOf;
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::bool_; };
template <> struct DtypeOf<std::uint8_t> { static constexpr Dtype value = Dtype::uint8; };
template <> struct DtypeOf<std::int8_t> { static constexpr Dtype value = Dtype::int8; };
template <> struct DtypeOf<std::int16_t> { static constexpr Dtype value = Dtype::int16; };
template <> struct DtypeOf<std::uint16_t> { static constexpr Dtype value = Dtype::uint16; };
template <> struct DtypeOf<std::int32_t> { static constexpr Dtype value = Dtype::int32; };
template <> struct DtypeOf<std::uint32_t> { static constexpr Dtype value = Dtype::uint32; };
template <> struct DtypeOf<std::int64_t> { static constexpr Dtype value = Dtype::int64; };
template <> struct DtypeOf<std::uint64_t> { static constexpr Dtype value = Dtype::uint64; };
template <> struct DtypeOf<float16_t> { static constexpr Dtype value = Dtype::float16; };
template <> struct DtypeOf<bfloat16_t> { static constexpr Dtype value = Dtype::bfloat16; };
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::float32; };
template <> struct DtypeOf<double> { static constexpr Dtype value = Dtype::float64; };

// An n-dimensional array: a shared buffer seen through a shape, element strides and an offset.
// Arrays are values: operations never change an array, they return a new one (the one exception,
// `slice_update_in_place`, writes into a buffer on purpose and says so), and views
// (reshape of a contiguous array, transpose, slice, broadcast) share the buffer. Copying an
// Array is cheap. Evaluation is eager, so `eval` has nothing to do. An Array may be read from
// several threads at once.
class Array {
public:
    // A null array (no buffer); `valid()` is false. Used for optional parameters.
    Array() = default;

    // A 0-dimensional array of the value's own type (bool, int → int32, float → float32, …).
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
    explicit Array(T value) : Array(std::vector<T>{value}, Shape{}) {}

    // Copies `values` (row-major) into a new array of `shape`; the counts must agree.
    template <class T>
    Array(const std::vector<T>& values, Shape shape)
        : Array(values.data(), std::move(shape), DtypeOf<StoredType<T>>::value, values.size()) {}
    template <class T>
    Array(std::initializer_list<T> values, Shape shape)
        : Array(std::vector<T>(values), std::move(shape)) {}
    Array(const std::vector<bool>& values, Shape shape);
    // A 1-dimensional array of the values.
    template <class T>
    Array(std::initializer_list<T> values) : Array(std::vector<T>(values), Shape{static_cast<std::int64_t>(values.size())}) {}

    // Copies `elementCount` elements of `dtype` from `bytes` into a new array of `shape`.
    Array(const void* bytes, Shape shape, Dtype dtype, std::size_t elementCount);

    // A new contiguous array whose contents are undefined; the caller fills `mutable_data()`.
    static Array empty(Shape shape, Dtype dtype);
    // A view of memory the array does not own; `owner` keeps it alive. The memory is not counted
    // as active memory.
    static Array external(const void* data, Shape shape, Dtype dtype, std::shared_ptr<const void> owner);
    // A view of `base`'s buffer with another shape, strides (in elements) and offset (in
    // elements). The caller guarantees every reachable element lies inside the buffer.
    static Array view(const Array& base, Shape shape, Strides strides, std::int64_t offset);
    static Array view(const Array& base, Shape shape, Strides strides, std::int64_t offset, Dtype dtype);

    bool valid() const { return storage_ != nullptr; }
    const Shape& shape() const { return shape_; }
    // Axis length; a negative axis counts from the end.
    std::int64_t shape(int axis) const;
    const Strides& strides() const { return strides_; }
    std::int64_t offset() const { return offset_; }
    int ndim() const { return static_cast<int>(shape_.size()); }
    std::int64_t size() const { return size_; }
    Dtype dtype() const { return dtype_; }
    std::size_t itemsize() const { return size_of(dtype_); }
    std::size_t nbytes() const { return static_cast<std::size_t>(size_) * itemsize(); }

    // True when the elements are laid out row-major without gaps (axes of length 1 ignored).
    bool isContiguous() const;

    // The first element; meaningful as a flat buffer only when `isContiguous()`.
    const void* raw_data() const;
    // For an array made by `empty` that nothing else shares yet.
    void* mutable_data();
    template <class T>
    const T* data() const { return static_cast<const T*>(raw_data()); }

    // The single element (size 1) converted to T.
    template <class T>
    T item() const;
    // All elements in row-major order converted to T.
    template <class T>
    std::vector<T> toVector() const;

    // Nothing to do: arrays are computed when made. Kept so code reads as the library expects.
    void eval() const {}

    // Whether two arrays share one buffer.
    bool sharesBufferWith(const Array& other) const { return storage_ && storage_ == other.storage_; }
    // Whether the buffer was allocated by this library (and so may be written in place), rather
    // than memory it only views, such as a mapped file.
    bool ownsBuffer() const;

private:
    struct Storage;
    template <class T>
    using StoredType = std::conditional_t<std::is_same_v<T, int>, std::int32_t,
                       std::conditional_t<std::is_same_v<T, long long>, std::int64_t,
                       std::conditional_t<std::is_same_v<T, unsigned long long>, std::uint64_t, T>>>;

    // Writes the first element (or all elements, row-major) converted to `target`.
    void readConverted(Dtype target, void* destination) const;
    void readAllConverted(Dtype target, void* destination) const;

    std::shared_ptr<Storage> storage_;
    Shape shape_;
    Strides strides_;
    std::int64_t offset_ = 0;
    std::int64_t size_ = 0;
    Dtype dtype_ = Dtype::float32;
};

template <class T>
T Array::item() const {
    T value{};
    if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t byte = 0;
        readConverted(Dtype::bool_, &byte);
        value = byte != 0;
    } else {
        readConverted(DtypeOf<StoredType<T>>::value, &value);
    }
    return value;
}

template <class T>
std::vector<T> Array::toVector() const {
    if constexpr (std::is_same_v<T, bool>) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
        readAllConverted(Dtype::bool_, bytes.data());
        return std::vector<bool>(bytes.begin(), bytes.end());
    } else {
        std::vector<T> values(static_cast<std::size_t>(size_));
        readAllConverted(DtypeOf<StoredType<T>>::value, values.data());
        return values;
    }
}

// Whether two arrays are the very same tensor: one buffer seen at the same offset with the same
// shape, strides and dtype. Views of one mapped checkpoint file share its buffer, so two views
// of one tensor are the same tensor and a copy of it is not.
bool isSameTensor(const Array& a, const Array& b);

// Row-major strides (in elements) of a contiguous array of `shape`.
Strides contiguousStrides(const Shape& shape);
// The element count of `shape`; throws ArrayError on a negative dimension or overflow.
std::int64_t elementCount(const Shape& shape);

// An operand of an element-wise operation: an array, or a scalar. A scalar is weak: it takes the
// array operand's dtype instead of promoting it (bfloat16 + 2.5 stays bfloat16). Only a float
// scalar meeting an integer or bool array, or an integer scalar meeting a bool array, changes the
// type (to float32 and int32).
class ArrayOrScalar {
public:
    ArrayOrScalar(const Array& array) : value_(array) {}  // NOLINT: implicit by design
    ArrayOrScalar(bool value) : value_(value) {}          // NOLINT
    template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
    ArrayOrScalar(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT
    ArrayOrScalar(float value) : value_(static_cast<double>(value)) {}    // NOLINT
    ArrayOrScalar(double value) : value_(value) {}                        // NOLINT

    bool isArray() const { return value_.index() == 0; }
    const Array& array() const { return std::get<0>(value_); }
    // The scalar as an array of `dtype` (0-dimensional).
    Array scalarAs(Dtype dtype) const;
    // The dtype a scalar takes on its own (bool, int32, float32).
    Dtype defaultScalarType() const;
    // The dtype the scalar takes next to an array of `arrayType`.
    Dtype weakTypeNextTo(Dtype arrayType) const;

private:
    std::variant<Array, bool, std::int64_t, double> value_;
};

}  // namespace korvel::mx

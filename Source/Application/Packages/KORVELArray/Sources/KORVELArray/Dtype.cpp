/*
 * Names the element types and finds the common type of two operands. promoteTypes rules out cases
 * in order (equal, bool, floating, then integers), and each later test relies on the earlier ones,
 * so the order must stay.
 */
#include "KORVELArray/Dtype.h"

namespace korvel::mx {

std::string_view dtypeName(Dtype type) {
    switch (type) {
    case Dtype::bool_: return "bool";
    case Dtype::uint8: return "uint8";
    case Dtype::int8: return "int8";
    case Dtype::int16: return "int16";
    case Dtype::uint16: return "uint16";
    case Dtype::int32: return "int32";
    case Dtype::uint32: return "uint32";
    case Dtype::int64: return "int64";
    case Dtype::uint64: return "uint64";
    case Dtype::float16: return "float16";
    case Dtype::bfloat16: return "bfloat16";
    case Dtype::float32: return "float32";
    case Dtype::float64: return "float64";
    }
    return "unknown";
}

namespace {

Dtype signedOfWidth(std::size_t bytes) {
    switch (bytes) {
    case 1: return Dtype::int8;
    case 2: return Dtype::int16;
    case 4: return Dtype::int32;
    default: return Dtype::int64;
    }
}

}  // namespace

Dtype promoteTypes(Dtype a, Dtype b) {
    if (a == b) return a;
    if (a == Dtype::bool_) return b;
    if (b == Dtype::bool_) return a;
    if (isFloating(a) || isFloating(b)) {
        if (a == Dtype::float64 || b == Dtype::float64) return Dtype::float64;
        // A float keeps its width next to any integer: int64 with float16 gives float16.
        if (!isFloating(a)) return b;
        if (!isFloating(b)) return a;
        // Both floating and different: float16 with bfloat16 has no common 16-bit type.
        if (size_of(a) == size_of(b)) return Dtype::float32;
        return size_of(a) > size_of(b) ? a : b;
    }
    // Both are integers from here on; with equal signedness the wider one holds both ranges.
    if (isUnsigned(a) == isUnsigned(b)) return size_of(a) >= size_of(b) ? a : b;
    const Dtype unsignedType = isUnsigned(a) ? a : b;
    const Dtype signedType = isUnsigned(a) ? b : a;
    if (size_of(signedType) > size_of(unsignedType)) return signedType;
    // Doubling 8 bytes would need a 16-byte integer, which does not exist here.
    if (unsignedType == Dtype::uint64) return Dtype::float32;
    // The signed type is no wider than the unsigned one, so twice the unsigned width is needed:
    // uint8 with int8 gives int16, uint32 with int8 gives int64.
    return signedOfWidth(2 * size_of(unsignedType));
}

}  // namespace korvel::mx

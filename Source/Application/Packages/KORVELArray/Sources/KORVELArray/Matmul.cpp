#include "KORVELArray/Matmul.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include <cblas.h>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Kernels/Copy.h"
#include "KORVELArray/Kernels/Rows.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/ThreadPool.h"
#include "KORVELArray/Movement.h"

namespace korvel::mx {

namespace {

// Floats of a converted block of the right operand (64 MiB). Large blocks keep the number of
// switches between our conversion threads and OpenBLAS's own (which spin for a while after each
// call) small; the block still bounds the float32 copy of a vocabulary-sized weight.
constexpr std::int64_t blockElements = 16 << 20;

struct BlasLayout {
    CBLAS_TRANSPOSE transpose;
    std::int64_t leading;
};

// How BLAS can read a rows × cols matrix view in place, if it can.
std::optional<BlasLayout> blasLayout(const Array& m) {
    const std::int64_t rows = m.shape()[0];
    const std::int64_t cols = m.shape()[1];
    std::int64_t rowStride = m.strides()[0];
    std::int64_t colStride = m.strides()[1];
    if (rows == 1) rowStride = std::max<std::int64_t>(cols, 1);
    if (cols == 1) colStride = 1;
    if (colStride == 1 && rowStride >= std::max<std::int64_t>(1, cols)) return BlasLayout{CblasNoTrans, rowStride};
    if (rows == 1 && cols > 1) return std::nullopt;
    if (rowStride == 1 && colStride >= std::max<std::int64_t>(1, rows)) return BlasLayout{CblasTrans, colStride};
    return std::nullopt;
}

int blasInt(std::int64_t value) {
    if (value > INT_MAX) throw ArrayError("A matrix dimension of " + std::to_string(value) + " is too large for BLAS.");
    return static_cast<int>(value);
}

template <class T>
void gemm(const BlasLayout& la, const T* a, const BlasLayout& lb, const T* b, T* c, std::int64_t m, std::int64_t n,
          std::int64_t k, std::int64_t ldc, T alpha, T beta) {
    // OpenBLAS runs products this large on its own threads; ours would only compete with them.
    if (m * n * k >= (std::int64_t{1} << 22)) ThreadPool::shared().rest();
    if (m == 1) {
        // One row (a decode step): a matrix-vector product streams the weight once.
        const int incx = la.transpose == CblasNoTrans ? 1 : blasInt(la.leading);
        const CBLAS_TRANSPOSE vectorSide = lb.transpose == CblasNoTrans ? CblasTrans : CblasNoTrans;
        const std::int64_t rows = lb.transpose == CblasNoTrans ? k : n;
        const std::int64_t cols = lb.transpose == CblasNoTrans ? n : k;
        if constexpr (std::is_same_v<T, float>) {
            cblas_sgemv(CblasRowMajor, vectorSide, blasInt(rows), blasInt(cols), alpha, b, blasInt(lb.leading), a, incx, beta, c, 1);
        } else {
            cblas_dgemv(CblasRowMajor, vectorSide, blasInt(rows), blasInt(cols), alpha, b, blasInt(lb.leading), a, incx, beta, c, 1);
        }
        return;
    }
    if constexpr (std::is_same_v<T, float>) {
        cblas_sgemm(CblasRowMajor, la.transpose, lb.transpose, blasInt(m), blasInt(n), blasInt(k), alpha, a,
                    blasInt(la.leading), b, blasInt(lb.leading), beta, c, blasInt(ldc));
    } else {
        cblas_dgemm(CblasRowMajor, la.transpose, lb.transpose, blasInt(m), blasInt(n), blasInt(k), alpha, a,
                    blasInt(la.leading), b, blasInt(lb.leading), beta, c, blasInt(ldc));
    }
}

// C (m × n, row stride ldc, compute type T) = alpha · A · B + beta · C. A is already of type T;
// B may be a narrower float, converted block by block into `scratch`.
template <class T>
void gemm2d(const Array& a, const Array& b, T* c, std::int64_t ldc, T alpha, T beta, Array& scratch) {
    const std::int64_t m = a.shape()[0];
    const std::int64_t k = a.shape()[1];
    const std::int64_t n = b.shape()[1];
    if (m == 0 || n == 0) return;
    const Dtype computeType = DtypeOf<T>::value;
    Array aReady = a;
    std::optional<BlasLayout> la = blasLayout(aReady);
    if (!la || k == 0) {
        aReady = copy(a);
        la = BlasLayout{CblasNoTrans, std::max<std::int64_t>(1, k)};
    }
    if (k == 0) {
        for (std::int64_t row = 0; row < m; ++row) {
            for (std::int64_t col = 0; col < n; ++col) c[row * ldc + col] = beta == T(0) ? T(0) : beta * c[row * ldc + col];
        }
        return;
    }
    if (b.dtype() == computeType) {
        Array bReady = b;
        std::optional<BlasLayout> lb = blasLayout(bReady);
        if (!lb) {
            bReady = copy(b);
            lb = BlasLayout{CblasNoTrans, n};
        }
        gemm<T>(*la, aReady.data<T>(), *lb, bReady.data<T>(), c, m, n, k, ldc, alpha, beta);
        return;
    }
    // A few rows against a bfloat16 weight stored [N, K] (decode): widen the weight inside the dot
    // products instead of converting it, so each step reads the weight once at its own width.
    if constexpr (std::is_same_v<T, float>) {
        if (m <= 4 && b.dtype() == Dtype::bfloat16 && b.strides()[0] == 1 && la->transpose == CblasNoTrans) {
            const auto* x = aReady.data<float>();
            const auto* w = static_cast<const std::uint16_t*>(b.raw_data());
            const std::int64_t rowStride = b.strides()[1];
            const std::int64_t lda = la->leading;
            const std::int64_t grain = std::max<std::int64_t>(1, (1 << 16) / std::max<std::int64_t>(1, k));
            ThreadPool::shared().parallelFor(n, grain, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t column = begin; column < end; ++column) {
                    for (std::int64_t row = 0; row < m; ++row) {
                        const float dot = kernels::vector::dotBfloat16(x + row * lda, w + column * rowStride, k);
                        T& target = c[row * ldc + column];
                        target = beta == T(0) ? alpha * dot : alpha * dot + beta * target;
                    }
                }
            });
            return;
        }
    }
    // Narrow floats: convert the columns n0…n1 of B at a time, keeping B's own orientation so
    // the conversion reads memory in order. A weight [N, K] seen transposed stays row-wise.
    const bool rowsOfN = b.strides()[0] == 1 && b.strides()[1] != 1;
    const std::int64_t columns = std::clamp<std::int64_t>(blockElements / std::max<std::int64_t>(1, k), 1, n);
    if (!scratch.valid()) scratch = Array::empty({columns * k}, computeType);
    for (std::int64_t first = 0; first < n; first += columns) {
        const std::int64_t count = std::min(columns, n - first);
        const Array block = slice(b, {0, first}, {k, first + count});
        if (rowsOfN) {
            const Array target = Array::view(scratch, {count, k}, {k, 1}, 0);
            kernels::copyInto(transpose(block), target);
            gemm<T>(*la, aReady.data<T>(), BlasLayout{CblasTrans, k}, target.data<T>(), c + first, m, count, k, ldc, alpha, beta);
        } else {
            const Array target = Array::view(scratch, {k, count}, {count, 1}, 0);
            kernels::copyInto(block, target);
            gemm<T>(*la, aReady.data<T>(), BlasLayout{CblasNoTrans, count}, target.data<T>(), c + first, m, count, k, ldc, alpha, beta);
        }
    }
}

template <class T>
void batchedProduct(const Array& a, const Array& b, Array& c, T alpha, T beta) {
    const int rank = c.ndim();
    const std::int64_t m = c.shape()[static_cast<std::size_t>(rank - 2)];
    const std::int64_t n = c.shape()[static_cast<std::size_t>(rank - 1)];
    const std::int64_t k = a.shape()[static_cast<std::size_t>(rank - 1)];
    std::int64_t batches = 1;
    for (int axis = 0; axis < rank - 2; ++axis) batches *= c.shape()[static_cast<std::size_t>(axis)];
    Array scratch;
    T* cBase = static_cast<T*>(c.mutable_data());
    // When B is the same matrix for every batch, the batches of A fold into its rows: one GEMM.
    bool bShared = true;
    for (int axis = 0; axis < rank - 2; ++axis) bShared = bShared && (b.strides()[static_cast<std::size_t>(axis)] == 0 || b.shape()[static_cast<std::size_t>(axis)] == 1);
    if (batches > 1 && bShared) {
        const Array folded = reshape(a, {batches * m, k});
        const Array bMatrix = Array::view(b, {k, n}, {b.strides()[static_cast<std::size_t>(rank - 2)], b.strides()[static_cast<std::size_t>(rank - 1)]}, b.offset());
        gemm2d<T>(folded, bMatrix, cBase, n, alpha, beta, scratch);
        return;
    }
    const kernels::OuterIndex aIndex(a, rank - 2);
    const kernels::OuterIndex bIndex(b, rank - 2);
    for (std::int64_t batch = 0; batch < batches; ++batch) {
        const Array aMatrix = Array::view(a, {m, k}, {a.strides()[static_cast<std::size_t>(rank - 2)], a.strides()[static_cast<std::size_t>(rank - 1)]},
                                          a.offset() + aIndex.offsetOf(batch));
        const Array bMatrix = Array::view(b, {k, n}, {b.strides()[static_cast<std::size_t>(rank - 2)], b.strides()[static_cast<std::size_t>(rank - 1)]},
                                          b.offset() + bIndex.offsetOf(batch));
        gemm2d<T>(aMatrix, bMatrix, cBase + batch * m * n, n, alpha, beta, scratch);
    }
}

Array product(const Array& aIn, const Array& bIn, const Array* addend, float alpha, float beta) {
    if (!isFloating(aIn.dtype()) || !isFloating(bIn.dtype())) {
        throw ArrayError("matmul needs float operands, not " + std::string(dtypeName(aIn.dtype())) + " and " +
                         std::string(dtypeName(bIn.dtype())) + ".");
    }
    if (aIn.ndim() == 0 || bIn.ndim() == 0) throw ArrayError("matmul needs operands of at least one axis.");
    const Dtype resultType = promoteTypes(aIn.dtype(), bIn.dtype());
    const Dtype computeType = resultType == Dtype::float64 ? Dtype::float64 : Dtype::float32;
    const Array a = aIn.ndim() == 1 ? expand_dims(aIn, 0) : aIn;
    const Array b = bIn.ndim() == 1 ? expand_dims(bIn, 1) : bIn;
    const std::int64_t m = a.shape(-2);
    const std::int64_t k = a.shape(-1);
    const std::int64_t n = b.shape(-1);
    if (b.shape(-2) != k) {
        throw ArrayError("matmul cannot multiply shapes " + shapeText(aIn.shape()) + " and " + shapeText(bIn.shape()) + ".");
    }
    const Shape aBatch(a.shape().begin(), a.shape().end() - 2);
    const Shape bBatch(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcast_shapes(aBatch, bBatch);
    Shape aShape = batch;
    aShape.push_back(m);
    aShape.push_back(k);
    Shape bShape = batch;
    bShape.push_back(k);
    bShape.push_back(n);
    Shape cShape = batch;
    cShape.push_back(m);
    cShape.push_back(n);
    // The left operand (activations) is converted whole; the right one (often a weight) in blocks.
    const Array aReady = astype(broadcast_to(a, aShape), computeType);
    const Array bReady = broadcast_to(b.dtype() == Dtype::float64 || computeType == Dtype::float32 ? b : astype(b, computeType), bShape);
    Array c = Array::empty(cShape, computeType);
    if (addend != nullptr) kernels::copyInto(broadcast_to(*addend, cShape), c);
    const float betaUsed = addend != nullptr ? beta : 0.0f;
    if (c.size() > 0) {
        if (computeType == Dtype::float64) batchedProduct<double>(aReady, bReady, c, alpha, betaUsed);
        else batchedProduct<float>(aReady, bReady, c, alpha, betaUsed);
    }
    Array result = astype(c, resultType);
    if (aIn.ndim() == 1) result = squeeze(result, {result.ndim() - 2});
    if (bIn.ndim() == 1) result = squeeze(result, {result.ndim() - 1});
    return result;
}

}  // namespace

Array matmul(const Array& a, const Array& b) { return product(a, b, nullptr, 1.0f, 0.0f); }

Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
    return product(a, b, &c, alpha, beta);
}

}  // namespace korvel::mx

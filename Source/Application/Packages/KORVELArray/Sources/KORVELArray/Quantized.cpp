#include "KORVELArray/Quantized.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <cblas.h>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Fast.h"
#include "KORVELArray/Kernels/Convert.h"
#include "KORVELArray/Kernels/FastKernels.h"
#include "KORVELArray/Kernels/QuantizedDecodeWide.h"
#include "KORVELArray/Kernels/QuantizedInt8Tiles.h"
#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Kernels/QuantizedTiles.h"
#include "KORVELArray/Kernels/TilePath.h"
#include "KORVELArray/Kernels/VectorKernels.h"
#include "KORVELArray/Matmul.h"
#include "KORVELArray/Movement.h"
#include "KORVELArray/RowShares.h"
#include "KORVELArray/ThreadPool.h"

namespace korvel::mx {

namespace {

using kernels::quantized::PackedMatrix;
using kernels::quantized::ScaleType;

// Rows up to which the product streams packed weights directly (the kernel serves this many x
// rows per pass over a weight row); above it, dequantised blocks go through SGEMM.
constexpr std::int64_t directRows = 8;
// Floats in one dequantised block of weight rows (64 MiB). Few large blocks keep the switches
// between our dequantising threads and OpenBLAS's own (which spin a while after each call) rare.
constexpr std::int64_t blockElements = 16 << 20;
// Bytes of packed weight in the smallest piece a thread of a decode product takes at a time.
constexpr std::int64_t smallestRange = 16 << 10;
// One x row at least this long is converted to float32 and prepared in pieces of `inputPiece`
// values on the pool, in one call (a hyper-connection's 10,240 channels take several microseconds
// serially, before any thread starts on the weight).
constexpr std::int64_t pooledInputValues = 8192;
constexpr std::int64_t inputPiece = 2048;

constexpr std::array<std::pair<QuantizationMode, std::string_view>, 4> modeNames{{
    {QuantizationMode::affine, "affine"},
    {QuantizationMode::mxfp4, "mxfp4"},
    {QuantizationMode::mxfp8, "mxfp8"},
    {QuantizationMode::nvfp4, "nvfp4"},
}};

void validate(int groupSize, int bits, QuantizationMode mode) {
    if (mode != QuantizationMode::affine) {
        throw ArrayError("Quantisation mode \"" + std::string(quantizationModeName(mode)) +
                         "\" cannot be computed here; only \"affine\" weights can.");
    }
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
        throw ArrayError("Quantisation to " + std::to_string(bits) + " bits is not supported (2, 3, 4, 5, 6 or 8).");
    }
    if (groupSize != 32 && groupSize != 64 && groupSize != 128) {
        throw ArrayError("A quantisation group of " + std::to_string(groupSize) + " is not supported (32, 64 or 128).");
    }
}

ScaleType scaleTypeOf(const Array& a) {
    switch (a.dtype()) {
    case Dtype::float32: return ScaleType::float32;
    case Dtype::float16: return ScaleType::float16;
    case Dtype::bfloat16: return ScaleType::bfloat16;
    default: throw ArrayError("Quantisation scales and biases must be float32, float16 or bfloat16, not " + std::string(dtypeName(a.dtype())) + ".");
    }
}

// A float32, float16 or bfloat16 copy of `a` when needed, contiguous.
Array contiguousScales(const Array& a) {
    if (a.dtype() == Dtype::float32 || a.dtype() == Dtype::float16 || a.dtype() == Dtype::bfloat16) return contiguous(a);
    return contiguous(astype(a, Dtype::float32));
}

// The packed matrices of a weight [..., rows, words] with scales and biases [..., rows, groups],
// checked against each other. `w`, `scales` and `biases` must already be contiguous.
struct PackedStack {
    PackedMatrix first;
    std::int64_t count = 1;  // matrices in the stack

    PackedMatrix at(std::int64_t index) const {
        PackedMatrix m = first;
        const std::int64_t groups = first.rows * first.groupsPerRow();
        const std::size_t scaleBytes = first.scaleType == ScaleType::float32 ? 4 : 2;
        m.words += index * first.rows * first.wordsPerRow();
        m.scales = static_cast<const char*>(first.scales) + static_cast<std::size_t>(index * groups) * scaleBytes;
        m.biases = static_cast<const char*>(first.biases) + static_cast<std::size_t>(index * groups) * scaleBytes;
        return m;
    }
};

PackedStack packedStack(const Array& w, const Array& scales, const Array& biases, int groupSize, int bits, int stackRank) {
    if (w.dtype() != Dtype::uint32) throw ArrayError("A quantised weight must be uint32, not " + std::string(dtypeName(w.dtype())) + ".");
    if (w.ndim() != stackRank + 2) {
        throw ArrayError("A quantised weight of shape " + shapeText(w.shape()) + " must have " + std::to_string(stackRank + 2) + " axes.");
    }
    if (!biases.valid()) throw ArrayError("Affine quantisation needs biases.");
    if (scales.dtype() != biases.dtype()) throw ArrayError("Quantisation scales and biases must share a dtype.");
    const std::int64_t rows = w.shape(-2);
    const std::int64_t columns = w.shape(-1) * 32 / bits;
    // [..., rows, groups] for both, checked without building the shape unless it is wrong.
    const auto fits = [&](const Array& a) {
        if (a.ndim() != w.ndim() || a.shape(-1) != columns / groupSize) return false;
        for (int axis = 0; axis + 1 < w.ndim(); ++axis) {
            if (a.shape(axis) != w.shape(axis)) return false;
        }
        return true;
    };
    if (w.shape(-1) * 32 % bits != 0 || columns % groupSize != 0 || !fits(scales) || !fits(biases)) {
        Shape expected(w.shape().begin(), w.shape().end() - 1);
        expected.push_back(columns / groupSize);
        throw ArrayError("Quantised weight " + shapeText(w.shape()) + " at " + std::to_string(bits) + " bits, group " +
                         std::to_string(groupSize) + ", needs scales and biases of shape " + shapeText(expected) +
                         ", not " + shapeText(scales.shape()) + " and " + shapeText(biases.shape()) + ".");
    }
    PackedStack stack;
    stack.first = PackedMatrix{w.data<std::uint32_t>(), scales.raw_data(), biases.raw_data(), scaleTypeOf(scales), rows, columns, bits, groupSize};
    for (int axis = 0; axis < stackRank; ++axis) stack.count *= w.shape(axis);
    return stack;
}

int blasInt(std::int64_t value) {
    if (value > INT_MAX) throw ArrayError("A matrix dimension of " + std::to_string(value) + " is too large for BLAS.");
    return static_cast<int>(value);
}

// Bytes of packed weight (codes, scales and biases) in one row of `matrix`.
std::int64_t rowBytes(const PackedMatrix& matrix) {
    const std::int64_t scaleBytes = matrix.scaleType == ScaleType::float32 ? 4 : 2;
    return matrix.wordsPerRow() * 4 + 2 * matrix.groupsPerRow() * scaleBytes;
}

// One product of a call: out [m, matrix.rows] = x · matrixᵀ, contiguous.
struct Product {
    PackedMatrix matrix;
    float* out = nullptr;
    const float* x = nullptr;  // the product's own input rows; null for the call's shared input
    // Where the direct path also writes out in the 16-bit result dtype, each range as it is done,
    // so that no conversion of the whole row follows the call; null for none.
    void* typed = nullptr;
    Dtype typedAs = Dtype::float32;
    // On the integer tiles only: [m, matrix.rows] added to each block of out as it is written.
    const float* addend = nullptr;
    // On the direct path: called with each range of rows once out (and typed) hold it.
    BlockRowsFinish finish = nullptr;
    void* finishContext = nullptr;
};

// Whether the expert-switched products write their 16-bit results on the pool (see
// `allowGatheredResultsTypedOnThePool`).
bool gatheredResultsTyped = true;

// Whether a product of `matrix` over `m` x rows, answered in `type`, writes its result in that
// dtype on the pool: the direct path, for a 16-bit float result.
bool writesTyped(const PackedMatrix& matrix, std::int64_t m, Dtype type) {
    return m > 0 && m <= directRows && matrix.rows > 0 && matrix.columns > 0 && (type == Dtype::bfloat16 || type == Dtype::float16);
}

// Where `product` (over `m` x rows) writes its result in `type` on the pool: into `typed`, made
// of `shape` on first use, from value `at` on. Nothing when it does not (see `writesTyped`).
void typeOnThePool(Product& product, std::int64_t m, const Shape& shape, Dtype type, Array& typed, std::int64_t at) {
    if (!writesTyped(product.matrix, m, type)) return;
    if (!typed.valid()) typed = Array::empty(shape, type);
    product.typed = static_cast<std::byte*>(typed.mutable_data()) + static_cast<std::size_t>(at) * size_of(type);
    product.typedAs = type;
}

// A product's result in `type`: the array written on the pool where there is one, else the
// float32 products converted.
Array typedOrConverted(const Array& typed, const Array& floats, Dtype type) { return typed.valid() ? typed : astype(floats, type); }

// The work of setting up one weight row in the decode kernel, counted as bytes read.
constexpr std::int64_t rowSetupBytes = 256;

// Whether two matrices read x prepared the same way.
bool sameInputLayout(const PackedMatrix& a, const PackedMatrix& b) {
    return a.columns == b.columns && a.bits == b.bits && a.groupSize == b.groupSize;
}

// `rows` weight rows (`bytes` of them in all) shared out among `threads` threads: each streams its
// own stretch of rows in address order, in pieces that shrink as it goes, and one that finishes
// takes over the back half of the largest share left, so that the threads finishing last (on a
// shared machine, those held up by other work) keep the others waiting only briefly. (Ranges
// handed out in turn restarted each thread's reads at every range: a layer's q/k/v and o products
// ran 3-7 % slower.) Kept per thread: no allocation once a step has run.
RowShares& sharedRows(std::int64_t rows, std::int64_t bytes, int threads) {
    thread_local RowShares shares;
    shares.reset(rows, threads, std::max<std::int64_t>(1, smallestRange * rows / std::max<std::int64_t>(1, bytes)));
    return shares;
}

// The bytes a direct product of `matrix` streams, as its threads are counted. Each row also costs
// its setup (its groups' factors, the sums' reduction): for short rows (a projection up from 64
// features) that, not the bytes, sets how many threads pay. Rows of 64 values taken sixteen at a
// time have next to none: more threads than their bytes ask for only wait on each other.
std::int64_t directBytes(const PackedMatrix& matrix, const kernels::quantized::PreparedInput& input) {
    const bool setUpInBlocks = input.wideCodes && kernels::quantized::usesShortRowDecode(matrix);
    return matrix.rows * (rowBytes(matrix) + (setUpInBlocks ? 0 : rowSetupBytes));
}

void multiplyPrepared(std::span<const Product> products, const kernels::quantized::PreparedInput* inputs, const std::int64_t* firstRow,
                      std::int64_t bytes);

// x as stored, for a row that is converted to float32 on the pool while it is prepared: null for
// an x that is float32 already.
struct RowSource {
    const std::byte* values = nullptr;
    Dtype dtype = Dtype::float32;
    // Or the caller's writer of the row, `piece` values at a time.
    RowPieceWriter write = nullptr;
    void* context = nullptr;
    std::int64_t piece = 0;
};

// The direct path: x prepared once per input layout, then the rows of every matrix laid end to
// end and split across the pool as one call, so that the products of one input (a layer's
// q, k and v) start their threads once and share them out by bytes. With `source`, x (one row)
// is written from it first.
void multiplyDirect(const float* x, std::int64_t m, std::span<const Product> products, Array& scratch, RowSource source = {}) {
    const auto inputOf = [&](std::size_t i) { return products[i].x != nullptr ? products[i].x : x; };
    // A product needs its input prepared unless the one before it reads the same rows the same way.
    const auto preparesInput = [&](std::size_t i) {
        return i == 0 || !sameInputLayout(products[i].matrix, products[i - 1].matrix) || inputOf(i) != inputOf(i - 1);
    };
    std::int64_t floats = 0;
    for (std::size_t i = 0; i < products.size(); ++i) {
        if (preparesInput(i)) floats += kernels::quantized::preparedInputFloats(products[i].matrix, m);
    }
    if (!scratch.valid() || scratch.size() < floats) scratch = Array::empty({std::max<std::int64_t>(floats, 1)}, Dtype::float32);
    auto* room = static_cast<float*>(scratch.mutable_data());
    // Kept per thread, as the ranges below are: a decode step allocates nothing here once it has
    // run. (The pool's threads see them through these references, not their own copies.)
    thread_local std::vector<kernels::quantized::PreparedInput> inputsKept;
    thread_local std::vector<std::int64_t> firstRowKept;
    std::vector<kernels::quantized::PreparedInput>& inputs = inputsKept;
    std::vector<std::int64_t>& firstRow = firstRowKept;
    inputs.assign(products.size(), {});
    firstRow.assign(products.size() + 1, 0);
    // One long shared row: laid out here, converted and prepared below in pieces.
    bool pooled = source.values != nullptr || source.write != nullptr || (m == 1 && products.front().matrix.columns >= pooledInputValues);
    for (const Product& product : products) pooled = pooled && product.x == nullptr;
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < products.size(); ++i) {
        const PackedMatrix& matrix = products[i].matrix;
        if (preparesInput(i)) {
            inputs[i] = pooled ? kernels::quantized::layOutInput(matrix, x, matrix.columns, m, room)
                               : kernels::quantized::prepareInput(matrix, inputOf(i), matrix.columns, m, room);
            room += kernels::quantized::preparedInputFloats(matrix, m);
        } else {
            inputs[i] = inputs[i - 1];
        }
        firstRow[i + 1] = firstRow[i] + matrix.rows;
        bytes += directBytes(matrix, inputs[i]);
    }
    ThreadPool& pool = ThreadPool::shared();
    if (pooled) {
        // Pieces of whole groups of every layout (2,048 values are a multiple of each group size).
        const std::int64_t columns = products.front().matrix.columns;
        const std::int64_t piece = source.write != nullptr ? source.piece : inputPiece;
        pool.parallelFor((columns + piece - 1) / piece, 1, [&](std::int64_t begin, std::int64_t end) {
            const std::int64_t first = begin * piece, last = std::min(columns, end * piece);
            for (std::int64_t at = first; source.write != nullptr && at < last; at += piece) {
                source.write(source.context, at, std::min(last, at + piece), const_cast<float*>(x) + at);
            }
            if (source.values != nullptr) {
                kernels::loadConverted<float>(source.dtype, source.values + static_cast<std::size_t>(first) * size_of(source.dtype), 1,
                                              last - first, const_cast<float*>(x) + first);
            }
            for (std::size_t i = 0; i < products.size(); ++i) {
                if (!preparesInput(i)) continue;
                const PackedMatrix& matrix = products[i].matrix;
                kernels::quantized::prepareInputGroups(matrix, inputs[i], 0, first / matrix.groupSize, last / matrix.groupSize);
            }
        });
    }
    multiplyPrepared(products, inputs.data(), firstRow.data(), bytes);
}

// The direct path's products over inputs prepared already (`inputs[i]` for products[i], whose
// rows start at `firstRow[i]` of the rows laid end to end), split across the pool as one call.
void multiplyPrepared(std::span<const Product> products, const kernels::quantized::PreparedInput* inputs, const std::int64_t* firstRow,
                      std::int64_t bytes) {
    ThreadPool& pool = ThreadPool::shared();
    const std::int64_t rows = firstRow[products.size()];
    if (rows == 0) return;
    const int threads = kernels::quantized::productThreads(bytes, pool.threadCount());
    sharedRows(rows, bytes, threads).runOn(pool, [&](std::int64_t begin, const std::int64_t end) {
        std::size_t i = static_cast<std::size_t>(std::upper_bound(firstRow, firstRow + products.size() + 1, begin) - firstRow) - 1;
        for (; begin < end; ++i) {
            const std::int64_t last = std::min(end, firstRow[i + 1]);
            if (last > begin) {
                const Product& product = products[i];
                const std::int64_t n = product.matrix.rows;
                kernels::quantized::matmulRows(product.matrix, inputs[i], product.out, n, begin - firstRow[i], last - firstRow[i]);
                if (product.typed != nullptr) {
                    const std::size_t element = size_of(product.typedAs);
                    for (std::int64_t r = 0; r < inputs[i].rows; ++r) {
                        const std::int64_t at = r * n + begin - firstRow[i];
                        kernels::storeConverted<float>(product.typedAs, static_cast<char*>(product.typed) + static_cast<std::size_t>(at) * element,
                                                       1, last - begin, product.out + at);
                    }
                }
                if (product.finish != nullptr) product.finish(product.finishContext, begin - firstRow[i], last - firstRow[i]);
            }
            begin = last;
        }
    });
}

// Many rows: blocks of weight rows dequantised to float32, each multiplied by SGEMM.
void multiplyDequantised(const float* x, std::int64_t m, const Product& product, Array& scratch) {
    const PackedMatrix& matrix = product.matrix;
    const std::int64_t n = matrix.rows;
    const std::int64_t k = matrix.columns;
    ThreadPool& pool = ThreadPool::shared();
    const std::int64_t blockRows = std::clamp<std::int64_t>(blockElements / std::max<std::int64_t>(1, k), 1, n);
    if (!scratch.valid() || scratch.size() < blockRows * k) scratch = Array::empty({blockRows * k}, Dtype::float32);
    auto* block = static_cast<float*>(scratch.mutable_data());
    for (std::int64_t first = 0; first < n; first += blockRows) {
        const std::int64_t count = std::min(blockRows, n - first);
        pool.parallelFor(count, 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t row = begin; row < end; ++row) kernels::quantized::dequantizeRow(matrix, first + row, block + row * k);
        });
        pool.rest();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blasInt(m), blasInt(count), blasInt(k), 1.0f, x,
                    blasInt(k), block, blasInt(k), 0.0f, product.out + first, blasInt(n));
    }
}

// x rows laid out once for the integer tiles of `path` (the int16 codes, or the 8-bit codes per
// block of 32 of the other paths), and the blocks of at most `blockRows` of them by
// `tileBlockColumns` weight rows that products then take.
constexpr std::int64_t tileBlockColumns = kernels::quantized::tiledBlockColumns;
static_assert(kernels::quantized::int8BlockColumns == tileBlockColumns);

struct TileRows {
    kernels::quantized::TilePath path = kernels::quantized::TilePath::int16;
    kernels::quantized::TiledInput codes16;
    kernels::quantized::Int8Input codes8;
    std::int64_t rows = 0;
    std::int64_t blockRows = kernels::quantized::tiledBlockRows;

    std::int64_t rowBlocks() const { return (rows + blockRows - 1) / blockRows; }

    // out[r·ldOut + n] for x rows [row, rowEnd) and weight rows [column, columnEnd) of one block.
    void multiply(const PackedMatrix& matrix, float* out, std::int64_t ldOut, std::int64_t row, std::int64_t rowEnd, std::int64_t column,
                  std::int64_t columnEnd) const {
        namespace q = kernels::quantized;
        if (path == q::TilePath::int16) q::tiledProduct(matrix, codes16, out, ldOut, row, rowEnd, column, columnEnd);
        else q::int8ProductOn(path, matrix, codes8, out, ldOut, row, rowEnd, column, columnEnd);
    }

    // The same block written from out[0] on (out[(r − row)·ldOut + n − column]).
    void multiplyInto(const PackedMatrix& matrix, float* out, std::int64_t ldOut, std::int64_t row, std::int64_t rowEnd, std::int64_t column,
                      std::int64_t columnEnd) const {
        namespace q = kernels::quantized;
        PackedMatrix rowsOfBlock = matrix;
        const std::size_t scaleBytes = matrix.scaleType == ScaleType::float32 ? 4 : 2;
        const std::size_t firstScale = static_cast<std::size_t>(column * matrix.groupsPerRow()) * scaleBytes;
        rowsOfBlock.words += column * matrix.wordsPerRow();
        rowsOfBlock.scales = static_cast<const char*>(matrix.scales) + firstScale;
        rowsOfBlock.biases = static_cast<const char*>(matrix.biases) + firstScale;
        rowsOfBlock.rows = columnEnd - column;
        if (path == q::TilePath::int16) q::tiledProduct(rowsOfBlock, codes16.rowsFrom(row), out, ldOut, 0, rowEnd - row, 0, columnEnd - column);
        else q::int8ProductOn(path, rowsOfBlock, codes8.rowsFrom(row), out, ldOut, 0, rowEnd - row, 0, columnEnd - column);
    }
};

// The 8-bit paths' blocks take up to as many x rows as `path`'s tiles do (each block widens the
// weight's codes once for all its x rows), but fewer where that would leave fewer than
// `blocksPerThread` blocks a thread, down to 128: threads slowed by other work then hold up the
// rest for less time.
constexpr std::int64_t blocksPerThread = 8;

// Lays x [m, first.columns] out in `scratch` (grown when needed) on the pool, for products with
// `columnBlocks` blocks of weight rows in all. 8-bit `path`s need `hasInt8Product(first)`.
TileRows layTileRows(kernels::quantized::TilePath path, const float* x, std::int64_t m, const PackedMatrix& first, std::int64_t columnBlocks,
                     Array& scratch) {
    namespace q = kernels::quantized;
    TileRows tiles;
    tiles.path = path;
    tiles.rows = m;
    ThreadPool& pool = ThreadPool::shared();
    if (path == q::TilePath::int16) {
        const std::int64_t floats = q::tiledInputFloats(m, first.columns, first.groupSize);
        if (!scratch.valid() || scratch.size() < floats) scratch = Array::empty({floats}, Dtype::float32);
        tiles.codes16 = q::tiledInput(m, first.columns, first.groupSize, static_cast<float*>(scratch.mutable_data()));
        pool.parallelFor(tiles.codes16.rowTiles(), 1, [&](std::int64_t begin, std::int64_t end) {
            q::prepareTiledRows(tiles.codes16, x, first.columns, begin, end);
        });
        return tiles;
    }
    const std::int64_t floats = q::int8InputFloats(m, first.columns);
    if (!scratch.valid() || scratch.size() < floats) scratch = Array::empty({floats}, Dtype::float32);
    tiles.codes8 = q::int8Input(m, first.columns, static_cast<float*>(scratch.mutable_data()));
    const q::Int8Input& input = tiles.codes8;
    // Each row tile in runs of blocks, enough of them for every thread to take several: a few dozen
    // tiles over 15 threads would leave most of them waiting for a third tile on the others.
    const std::int64_t blocks = first.columns / q::int8BlockValues;
    const std::int64_t wanted = std::clamp<std::int64_t>(blocksPerThread * pool.threadCount() / input.rowTiles(), 1, blocks);
    const std::int64_t runBlocks = (blocks + wanted - 1) / wanted;
    const std::int64_t runs = (blocks + runBlocks - 1) / runBlocks;  // none of them empty
    pool.parallelForChunks(input.rowTiles() * runs, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t blockBegin = item % runs * runBlocks;
            q::prepareInt8Blocks(input, x, first.columns, item / runs, blockBegin, std::min(blocks, blockBegin + runBlocks));
        }
    });
    tiles.blockRows = q::int8BlockRowsOn(path);
    while (tiles.blockRows > q::int8BlockRows && columnBlocks * tiles.rowBlocks() < blocksPerThread * pool.threadCount()) tiles.blockRows /= 2;
    return tiles;
}

// Many rows of 4-bit weights in integer tiles: x laid out once for all products (they share its
// layout), then the blocks across the products' rows laid end to end, taken by threads as they
// come free.
void multiplyTiled(kernels::quantized::TilePath path, const float* x, std::int64_t m, std::span<const Product> products, Array& scratch) {
    std::vector<std::int64_t> firstBlock(products.size() + 1, 0);
    for (std::size_t i = 0; i < products.size(); ++i) {
        firstBlock[i + 1] = firstBlock[i] + (products[i].matrix.rows + tileBlockColumns - 1) / tileBlockColumns;
    }
    const TileRows tiles = layTileRows(path, x, m, products.front().matrix, firstBlock.back(), scratch);
    const std::int64_t rowBlocks = tiles.rowBlocks();
    ThreadPool::shared().parallelForChunks(firstBlock.back() * rowBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t block = item / rowBlocks;
            const std::int64_t rowBlock = item % rowBlocks;
            const std::size_t i = static_cast<std::size_t>(std::upper_bound(firstBlock.begin(), firstBlock.end(), block) - firstBlock.begin()) - 1;
            const Product& product = products[i];
            const std::int64_t column = (block - firstBlock[i]) * tileBlockColumns;
            const std::int64_t row = rowBlock * tiles.blockRows;
            const std::int64_t rowEnd = std::min(m, row + tiles.blockRows);
            const std::int64_t columnEnd = std::min(product.matrix.rows, column + tileBlockColumns);
            tiles.multiply(product.matrix, product.out, product.matrix.rows, row, rowEnd, column, columnEnd);
            if (product.addend == nullptr) continue;
            // While the block is in cache.
            for (std::int64_t r = row; r < rowEnd; ++r) {
                float* target = product.out + r * product.matrix.rows;
                const float* addend = product.addend + r * product.matrix.rows;
                for (std::int64_t c = column; c < columnEnd; ++c) target[c] = addend[c] + target[c];
            }
        }
    });
}

// out_i [m, rows_i] = x [m, columns] · matrix_iᵀ, all float32 and contiguous. `scratch` holds the
// prepared input or one dequantised block; it grows here when needed.
void multiply(const float* x, std::int64_t m, std::span<const Product> products, Array& scratch, RowSource source = {}) {
    if (m == 0) return;
    const bool allTaken = std::all_of(products.begin(), products.end(), [](const Product& p) { return p.matrix.rows > 0 && p.matrix.columns > 0; });
    if (allTaken && m <= directRows) {
        multiplyDirect(x, m, products, scratch, source);
        return;
    }
    std::vector<Product> remaining;
    for (const Product& product : products) {
        if (product.matrix.rows == 0) continue;
        if (product.matrix.columns == 0) {
            std::fill(product.out, product.out + m * product.matrix.rows, 0.0f);
            continue;
        }
        remaining.push_back(product);
    }
    if (remaining.empty()) return;
    if (m <= directRows) {
        multiplyDirect(x, m, remaining, scratch, source);
        return;
    }
    // Runs of products that the integer tiles serve with one layout of x go together.
    const kernels::quantized::TilePath path = kernels::quantized::tilePath();
    std::size_t begin = 0;
    while (begin < remaining.size()) {
        const PackedMatrix& matrix = remaining[begin].matrix;
        if (!kernels::quantized::hasTiledProduct(matrix)) {
            multiplyDequantised(x, m, remaining[begin], scratch);
            ++begin;
            continue;
        }
        std::size_t end = begin + 1;
        while (end < remaining.size() && kernels::quantized::hasTiledProduct(remaining[end].matrix) &&
               sameInputLayout(remaining[end].matrix, matrix)) {
            ++end;
        }
        const std::span<const Product> run = std::span<const Product>(remaining).subspan(begin, end - begin);
        multiplyTiled(kernels::quantized::hasInt8Product(matrix) ? path : kernels::quantized::TilePath::int16, x, m, run, scratch);
        begin = end;
    }
}

Array floatRows(const Array& x, std::int64_t k) {
    if (!isFloating(x.dtype())) throw ArrayError("quantized_matmul takes float inputs, not " + std::string(dtypeName(x.dtype())) + ".");
    if (x.ndim() == 0 || x.shape(-1) != k) {
        throw ArrayError("quantized_matmul: input " + shapeText(x.shape()) + " does not end in the weight's " + std::to_string(k) + " columns.");
    }
    return contiguous(astype(x, Dtype::float32));
}

// x as float32 rows for the product, or, for one long contiguous row of another float dtype, room
// for it with where it is to come from (the direct path converts it on the pool).
std::pair<Array, RowSource> floatRowsOrSource(const Array& x, std::int64_t k) {
    if (isFloating(x.dtype()) && x.dtype() != Dtype::float32 && x.ndim() > 0 && x.shape(-1) == k && x.size() == k && k >= pooledInputValues &&
        x.isContiguous()) {
        return {Array::empty(x.shape(), Dtype::float32), RowSource{static_cast<const std::byte*>(x.raw_data()), x.dtype()}};
    }
    return {floatRows(x, k), RowSource{}};
}

std::vector<std::int64_t> indexValues(const Array& indices, std::int64_t bound, const char* what) {
    if (!isInteger(indices.dtype())) throw ArrayError(std::string(what) + " must be integers.");
    std::vector<std::int64_t> values = indices.toVector<std::int64_t>();
    for (const std::int64_t value : values) {
        if (value < 0 || value >= bound) {
            throw ArrayError(std::string(what) + " holds " + std::to_string(value) + ", outside [0, " + std::to_string(bound) + ").");
        }
    }
    return values;
}

}  // namespace

std::string_view quantizationModeName(QuantizationMode mode) {
    for (const auto& [value, name] : modeNames) {
        if (value == mode) return name;
    }
    return "affine";
}

std::optional<QuantizationMode> quantizationModeFromName(std::string_view name) {
    for (const auto& [value, text] : modeNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

QuantizedWeight quantize(const Array& w, int group_size, int bits, QuantizationMode mode) {
    validate(group_size, bits, mode);
    if (!isFloating(w.dtype())) throw ArrayError("quantize takes a float array, not " + std::string(dtypeName(w.dtype())) + ".");
    if (w.ndim() < 1 || w.shape(-1) % group_size != 0) {
        throw ArrayError("quantize: the last axis of " + shapeText(w.shape()) + " must divide by the group size " + std::to_string(group_size) + ".");
    }
    const std::int64_t k = w.shape(-1);
    const std::int64_t rows = k == 0 ? 0 : w.size() / k;
    const std::int64_t groups = k / group_size;
    const std::int64_t wordsPerRow = k * bits / 32;
    const Dtype scaleType = w.dtype() == Dtype::float64 ? Dtype::float32 : w.dtype();
    const Array values = contiguous(astype(w, Dtype::float32));

    Shape packedShape = w.shape();
    packedShape.back() = wordsPerRow;
    Shape groupShape = w.shape();
    groupShape.back() = groups;
    Array packed = zeros(packedShape, Dtype::uint32);
    Array scales = Array::empty(groupShape, Dtype::float32);
    Array biases = Array::empty(groupShape, Dtype::float32);
    const float* in = values.data<float>();
    auto* codes = static_cast<std::uint32_t*>(packed.mutable_data());
    auto* scaleOut = static_cast<float*>(scales.mutable_data());
    auto* biasOut = static_cast<float*>(biases.mutable_data());
    const float levels = static_cast<float>((1 << bits) - 1);
    // The stored scale and bias are what dequantisation will read, so codes are chosen against
    // their rounded values.
    auto stored = [scaleType](float value) {
        if (scaleType == Dtype::bfloat16) return bfloat16ToFloat(floatToBfloat16(value));
        if (scaleType == Dtype::float16) return float16ToFloat(floatToFloat16(value));
        return value;
    };
    ThreadPool::shared().parallelFor(rows * groups, 64, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t group = begin; group < end; ++group) {
            const float* x = in + group * group_size;
            float low = x[0];
            float high = x[0];
            for (int i = 1; i < group_size; ++i) {
                low = std::min(low, x[i]);
                high = std::max(high, x[i]);
            }
            // The end farther from zero becomes the bias (code 0); the scale then runs towards the
            // other end and is adjusted so that zero falls exactly on a code.
            float scale = std::max((high - low) / levels, 1e-7f);
            const bool lowIsEdge = std::abs(low) > std::abs(high);
            if (!lowIsEdge) scale = -scale;
            const float edge = lowIsEdge ? low : high;
            const float zeroCode = std::nearbyint(edge / scale);
            float bias = 0;
            if (zeroCode != 0) {
                scale = edge / zeroCode;
                bias = edge;
            }
            scale = stored(scale);
            bias = stored(bias);
            const std::int64_t row = group / groups;
            const std::int64_t first = (group % groups) * group_size;
            std::uint32_t* rowCodes = codes + row * wordsPerRow;
            for (int i = 0; i < group_size; ++i) {
                const float q = std::clamp(std::nearbyint((x[i] - bias) / scale), 0.0f, levels);
                kernels::quantized::setCode(rowCodes, first + i, bits, static_cast<std::uint32_t>(q));
            }
            scaleOut[group] = scale;
            biasOut[group] = bias;
        }
    });
    return {packed, astype(scales, scaleType), astype(biases, scaleType)};
}

Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size, int bits,
                 QuantizationMode mode, std::optional<Dtype> dtype) {
    validate(group_size, bits, mode);
    if (w.ndim() < 1) throw ArrayError("dequantize needs a packed array with at least one axis.");
    const Array packed = contiguous(w);
    const Array scaleValues = contiguousScales(scales);
    const Array biasValues = contiguousScales(biases.valid() ? astype(biases, scaleValues.dtype()) : biases);
    // Any leading axes are rows of one stack.
    const Array packed2d = reshape(packed, {w.ndim() == 1 ? 1 : w.size() / std::max<std::int64_t>(1, w.shape(-1)), w.shape(-1)});
    Shape groupShape = packed2d.shape();
    groupShape.back() = scales.ndim() > 0 ? scales.shape(-1) : 0;
    if (scales.size() != elementCount(groupShape) || (biases.valid() && biases.size() != scales.size())) {
        throw ArrayError("dequantize: scales " + shapeText(scales.shape()) + " do not fit the packed weight " + shapeText(w.shape()) + ".");
    }
    const PackedStack stack = packedStack(packed2d, reshape(scaleValues, groupShape),
                                          biasValues.valid() ? reshape(biasValues, groupShape) : biasValues, group_size, bits, 0);
    const PackedMatrix& matrix = stack.first;
    Shape outShape = w.shape();
    outShape.back() = matrix.columns;
    Array out = Array::empty(outShape, Dtype::float32);
    auto* values = static_cast<float*>(out.mutable_data());
    ThreadPool::shared().parallelFor(matrix.rows, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) kernels::quantized::dequantizeRow(matrix, row, values + row * matrix.columns);
    });
    return astype(out, dtype.value_or(scales.dtype()));
}

namespace {

// A weight of a transposed product, made contiguous and checked: its matrix, with the copies made
// for it kept alive (none for a weight stored as the kernels read it, whose caller keeps it).
struct ReadyWeight {
    Array packed, scales, biases;
    PackedMatrix matrix;
};

ReadyWeight readyWeight(const Array& w, const Array& scales, const Array& biases, int groupSize, int bits) {
    ReadyWeight ready;
    const bool scalesAsStored = scales.valid() && (scales.dtype() == Dtype::float32 || scales.dtype() == Dtype::float16 ||
                                                   scales.dtype() == Dtype::bfloat16) && scales.isContiguous();
    const bool biasesAsStored = scalesAsStored && biases.valid() && biases.dtype() == scales.dtype() && biases.isContiguous();
    if (!w.isContiguous()) ready.packed = contiguous(w);
    if (!scalesAsStored) ready.scales = contiguousScales(scales);
    const Array& scalesRead = scalesAsStored ? scales : ready.scales;
    if (biases.valid() && !biasesAsStored) ready.biases = contiguousScales(astype(biases, scalesRead.dtype()));
    ready.matrix = packedStack(w.isContiguous() ? w : ready.packed, scalesRead, biasesAsStored || !biases.valid() ? biases : ready.biases,
                               groupSize, bits, 0).first;
    return ready;
}

// The same for a matrix, from its checked layout where it has one.
ReadyWeight readyWeight(const QuantizedMatrix& weight) {
    if (weight.layout) {
        ReadyWeight ready;
        ready.matrix = *weight.layout;
        return ready;
    }
    return readyWeight(weight.w, weight.scales, weight.biases, weight.group_size, weight.bits);
}

// The rows of x (all axes but the last) as a count.
std::int64_t rowCount(const Array& x) {
    std::int64_t rows = 1;
    for (int axis = 0; axis + 1 < x.ndim(); ++axis) rows *= x.shape(axis);
    return rows;
}

// Float32 room of the calling thread for a direct product's working rows (x converted, products
// before their rounding, the prepared input), lent to one call at a time, so that once a decode
// step has run its products allocate none of it. A call that finds the room lent already (one
// nested in another on this thread) makes its own. Only the direct path takes it: its rows are
// few, and the room stays as large as the largest call made it.
class LentRoom {
public:
    LentRoom() {
        thread_local Held held;
        if (!held.lent) {
            held.lent = true;
            held_ = &held;
        }
    }
    ~LentRoom() {
        if (held_ != nullptr) held_->lent = false;
    }
    LentRoom(const LentRoom&) = delete;
    LentRoom& operator=(const LentRoom&) = delete;

    // Scratch the kernels grow themselves (the prepared input).
    Array& scratch() { return held_ != nullptr ? held_->scratch : ownScratch_; }
    // `count` floats, 64-byte aligned, valid until the next call of this or the room's end.
    float* values(std::int64_t count) {
        Array& values = held_ != nullptr ? held_->values : ownValues_;
        if (!values.valid() || values.size() < count) values = Array::empty({std::max<std::int64_t>(count, 1)}, Dtype::float32);
        return static_cast<float*>(values.mutable_data());
    }

private:
    struct Held {
        bool lent = false;
        Array scratch;
        Array values;
    };
    Held* held_ = nullptr;
    Array ownScratch_;
    Array ownValues_;
};

// x [m, k] as float32 rows for a direct product: x's own values when it is float32 and contiguous,
// else converted into `room` (m · k floats). Null when x is not contiguous (floatRows copies it).
const float* directRowsOf(const Array& x, std::int64_t m, std::int64_t k, float* room) {
    if (!x.isContiguous()) return nullptr;
    if (x.dtype() == Dtype::float32) return x.data<float>();
    kernels::loadConverted<float>(x.dtype(), x.raw_data(), 1, m * k, room);
    return room;
}

// Whether a call over x takes the direct path with its room lent: few rows of a float dtype that
// end in the weight's k columns and are stored in order.
bool takesLentRoom(const Array& x, std::int64_t k) {
    return x.valid() && isFloating(x.dtype()) && x.ndim() > 0 && x.shape(-1) == k && x.size() > 0 && x.size() / k <= directRows &&
           x.isContiguous();
}

// A product's output over `m` x rows, shaped `shape` with the weight's rows last: the float32
// array the kernels write and, where the direct path writes the result's 16-bit `type` on the
// pool, an array of that dtype beside it. With `room`, a result written on the pool keeps its
// float32 values there (matrix.rows · m floats) instead of in an array.
struct ProductOutput {
    Array floats, typed;
    Dtype type = Dtype::float32;
    Product product;

    Array result() const { return typedOrConverted(typed, floats, type); }
};

ProductOutput productOutput(const PackedMatrix& matrix, Shape shape, std::int64_t m, Dtype type, float* room = nullptr) {
    shape.back() = matrix.rows;
    ProductOutput output{Array(), Array(), type, {matrix}};
    typeOnThePool(output.product, m, shape, type, output.typed, 0);
    if (room != nullptr && output.typed.valid()) {
        output.product.out = room;
    } else {
        output.floats = Array::empty(std::move(shape), Dtype::float32);
        output.product.out = static_cast<float*>(output.floats.mutable_data());
    }
    return output;
}

// The outputs of products over `ready` of `m` x rows of `xType`, each in its result dtype.
struct ProductOutputs {
    std::vector<ProductOutput> outputs;
    std::vector<Product> products;

    std::vector<Array> results() const {
        std::vector<Array> results;
        results.reserve(outputs.size());
        for (const ProductOutput& output : outputs) results.push_back(output.result());
        return results;
    }
};

ProductOutputs productOutputs(const std::vector<ReadyWeight>& ready, std::span<const QuantizedMatrix> weights, const Shape& shape, std::int64_t m,
                              Dtype xType, float* room = nullptr) {
    ProductOutputs outputs;
    outputs.outputs.reserve(ready.size());
    outputs.products.reserve(ready.size());
    for (std::size_t i = 0; i < ready.size(); ++i) {
        outputs.outputs.push_back(productOutput(ready[i].matrix, shape, m, promoteTypes(xType, weights[i].scales.dtype()), room));
        if (room != nullptr) room += m * ready[i].matrix.rows;
        outputs.products.push_back(outputs.outputs.back().product);
    }
    return outputs;
}

std::vector<ReadyWeight> readyWeights(std::span<const QuantizedMatrix> weights) {
    std::vector<ReadyWeight> ready;
    ready.reserve(weights.size());
    for (const QuantizedMatrix& weight : weights) {
        validate(weight.group_size, weight.bits, weight.mode);
        ready.push_back(readyWeight(weight));
    }
    return ready;
}

void requireColumns(const std::vector<ReadyWeight>& ready, const Array& x, std::int64_t k) {
    for (const ReadyWeight& weight : ready) {
        if (weight.matrix.columns != k) {
            throw ArrayError("quantized_matmul_many: input " + shapeText(x.shape()) + " does not end in the weight's " +
                             std::to_string(weight.matrix.columns) + " columns.");
        }
    }
}

// The products over `ready` of one input x [m, K] in the calling thread's lent room, each in its
// result dtype: `rows(values)` writes x as float32 into values[0, rowFloats), or finds it
// elsewhere, and answers where it is.
template <class Rows>
std::vector<Array> manyInLentRoom(const std::vector<ReadyWeight>& ready, std::span<const QuantizedMatrix> weights, const Shape& shape,
                                  std::int64_t m, Dtype xType, std::int64_t rowFloats, Rows&& rows) {
    LentRoom room;
    std::int64_t outputFloats = 0;
    for (const ReadyWeight& weight : ready) outputFloats += m * weight.matrix.rows;
    float* values = room.values(rowFloats + outputFloats);
    const ProductOutputs outputs = productOutputs(ready, weights, shape, m, xType, values + rowFloats);
    multiply(rows(values), m, outputs.products, room.scratch());
    return outputs.results();
}

// Whether a product's input rms_norm(x) is normalised in the calling thread's room: one row of
// `k` values of float32 or bfloat16 stored in order, short enough for the lent room's products,
// with a float32 [k] weight.
bool normalizesInRoom(const Array& x, const RmsNormedInput& norm, std::int64_t k) {
    const Array& weight = norm.weight;
    return takesLentRoom(x, k) && x.size() == k && k < pooledInputValues && (x.dtype() == Dtype::float32 || x.dtype() == Dtype::bfloat16) &&
           weight.valid() && weight.dtype() == Dtype::float32 && weight.ndim() == 1 && weight.shape(0) == k && weight.isContiguous();
}

// Floats of room that `normalizedRowInto` takes for a row of k values.
std::int64_t normalizingFloats(std::int64_t k) { return 2 * k + (k + 1) / 2; }

// rms_norm(x) of a row that `normalizesInRoom` takes, as fast::rms_norm computes it (rounded to
// bfloat16 for a bfloat16 row), as float32 in room[0, k).
const float* normalizedRowInto(const Array& x, const RmsNormedInput& norm, std::int64_t k, float* room) {
    const float* weight = norm.weight.data<float>();
    if (x.dtype() == Dtype::float32) {
        kernels::fast::rmsNormRow(x.data<float>(), weight, room, k, norm.eps);
        return room;
    }
    auto* rounded = reinterpret_cast<std::uint16_t*>(room + 2 * k);
    kernels::fast::rmsNormRowBfloat16(static_cast<const std::uint16_t*>(x.raw_data()), weight, rounded, k, norm.eps, room + k);
    kernels::vector::bfloat16ToFloat(rounded, room, k);
    return room;
}

// A residual added to a direct product's float32 rows [m, n] range by range, on the thread that
// computed each range: out = residual + out, as `add` computes it.
struct ResidualRows {
    const float* residual = nullptr;
    float* out = nullptr;
    std::int64_t n = 0;
    std::int64_t m = 0;
};

void addResidualRows(void* context, std::int64_t begin, std::int64_t end) {
    const auto& rows = *static_cast<const ResidualRows*>(context);
    for (std::int64_t r = 0; r < rows.m; ++r) {
        float* target = rows.out + r * rows.n;
        const float* residual = rows.residual + r * rows.n;
        for (std::int64_t j = begin; j < end; ++j) target[j] = residual[j] + target[j];
    }
}

// Whether a residual is added to a product's float32 result of `shape` range by range: one of
// float32 stored in order, of the result's shape.
bool addsResidualInRanges(const Array& residual, const Shape& shape, Dtype resultType) {
    return resultType == Dtype::float32 && residual.valid() && residual.dtype() == Dtype::float32 && residual.shape() == shape &&
           residual.isContiguous();
}

}  // namespace

QuantizedMatrix withCheckedLayout(QuantizedMatrix matrix) {
    matrix.layout.reset();
    if (matrix.mode != QuantizationMode::affine || !matrix.biases.valid()) return matrix;
    try {
        validate(matrix.group_size, matrix.bits, matrix.mode);
        const ReadyWeight ready = readyWeight(matrix.w, matrix.scales, matrix.biases, matrix.group_size, matrix.bits);
        if (!ready.packed.valid() && !ready.scales.valid() && !ready.biases.valid()) matrix.layout = ready.matrix;
    } catch (const ArrayError&) {
        // Left to the products, which report it where the matrix is used.
    }
    return matrix;
}

Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                       int group_size, int bits, QuantizationMode mode) {
    validate(group_size, bits, mode);
    const Dtype resultType = promoteTypes(x.dtype(), scales.dtype());
    if (!transpose) {
        // [K, N·b/32]: rare in the models; dequantise and multiply.
        const Array weight = dequantize(w, scales, biases, group_size, bits, mode, Dtype::float32);
        return astype(matmul(astype(x, Dtype::float32), weight), resultType);
    }
    const ReadyWeight ready = readyWeight(w, scales, biases, group_size, bits);
    const std::int64_t m = rowCount(x);
    const std::int64_t k = ready.matrix.columns;
    if (takesLentRoom(x, k) && k < pooledInputValues) {
        LentRoom room;
        float* values = room.values(m * k + m * ready.matrix.rows);
        const ProductOutput output = productOutput(ready.matrix, x.shape(), m, resultType, values + m * k);
        multiply(directRowsOf(x, m, k, values), m, {&output.product, 1}, room.scratch());
        return output.result();
    }
    const auto [rows, source] = floatRowsOrSource(x, k);
    const ProductOutput output = productOutput(ready.matrix, x.shape(), m, resultType);
    Array scratch;
    multiply(rows.data<float>(), m, {&output.product, 1}, scratch, source);
    return output.result();
}

Array quantized_matmul_add(const Array& residual, const Array& x, const QuantizedMatrix& weight) {
    const auto twoSteps = [&] {
        return add(residual, quantized_matmul(x, weight.w, weight.scales, weight.biases, true, weight.group_size, weight.bits, weight.mode));
    };
    if (!x.valid() || !isFloating(x.dtype()) || x.ndim() == 0 || !residual.valid() || residual.dtype() != Dtype::float32 ||
        !weight.scales.valid() || promoteTypes(x.dtype(), weight.scales.dtype()) != Dtype::float32) {
        return twoSteps();
    }
    validate(weight.group_size, weight.bits, weight.mode);
    const ReadyWeight ready = readyWeight(weight);
    const PackedMatrix& matrix = ready.matrix;
    Shape outShape = x.shape();
    outShape.back() = matrix.rows;
    if (rowCount(x) <= directRows) {
        // A decode step's few rows: each range of weight rows is added to on its thread.
        const std::int64_t m = rowCount(x);
        const std::int64_t k = matrix.columns;
        if (!takesLentRoom(x, k) || k >= pooledInputValues || matrix.rows == 0 || !addsResidualInRanges(residual, outShape, Dtype::float32)) {
            return twoSteps();
        }
        LentRoom room;
        float* values = room.values(m * k);
        Array out = Array::empty(std::move(outShape), Dtype::float32);
        Product product{matrix, static_cast<float*>(out.mutable_data())};
        const ResidualRows added{residual.data<float>(), product.out, matrix.rows, m};
        product.finish = addResidualRows;
        product.finishContext = const_cast<ResidualRows*>(&added);
        multiply(directRowsOf(x, m, k, values), m, {&product, 1}, room.scratch());
        return out;
    }
    if (x.shape(-1) != matrix.columns || matrix.rows == 0 || !kernels::quantized::hasTiledProduct(matrix) || residual.shape() != outShape) {
        return twoSteps();
    }
    const Array rows = floatRows(x, matrix.columns);
    const Array addend = contiguous(residual);
    Array out = Array::empty(outShape, Dtype::float32);
    Product product{matrix, static_cast<float*>(out.mutable_data())};
    product.addend = addend.data<float>();
    Array scratch;
    namespace q = kernels::quantized;
    multiplyTiled(q::hasInt8Product(matrix) ? q::tilePath() : q::TilePath::int16, rows.data<float>(), rowCount(x), {&product, 1}, scratch);
    return out;
}

std::vector<Array> quantized_matmul_many(const Array& x, std::span<const QuantizedMatrix> weights) {
    const std::vector<ReadyWeight> ready = readyWeights(weights);
    if (weights.empty()) return {};
    const std::int64_t k = ready.front().matrix.columns;
    const std::int64_t m = rowCount(x);
    const bool lent = takesLentRoom(x, k) && k < pooledInputValues;
    const auto [rows, source] = lent ? std::pair<Array, RowSource>() : floatRowsOrSource(x, k);
    requireColumns(ready, x, k);
    if (lent) {
        return manyInLentRoom(ready, weights, x.shape(), m, x.dtype(), m * k, [&](float* values) { return directRowsOf(x, m, k, values); });
    }
    const ProductOutputs outputs = productOutputs(ready, weights, x.shape(), m, x.dtype());
    Array scratch;
    multiply(rows.data<float>(), m, outputs.products, scratch, source);
    return outputs.results();
}

std::vector<Array> quantized_matmul_many(const Array& x, const RmsNormedInput& norm, std::span<const QuantizedMatrix> weights) {
    if (!weights.empty()) {
        const std::vector<ReadyWeight> ready = readyWeights(weights);
        const std::int64_t k = ready.front().matrix.columns;
        if (normalizesInRoom(x, norm, k)) {
            requireColumns(ready, x, k);
            return manyInLentRoom(ready, weights, x.shape(), 1, x.dtype(), normalizingFloats(k),
                                  [&](float* values) { return normalizedRowInto(x, norm, k, values); });
        }
    }
    return quantized_matmul_many(fast::rms_norm(x, norm.weight, norm.eps), weights);
}

std::optional<std::vector<Array>> quantized_matmul_many_written(std::int64_t columns, Dtype dtype, std::span<const QuantizedMatrix> weights,
                                                                std::int64_t piece, RowPieceWriter write, void* context) {
    if (weights.empty() || columns <= 0 || piece <= 0 || !isFloating(dtype)) return std::nullopt;
    std::vector<ReadyWeight> ready;
    ready.reserve(weights.size());
    for (const QuantizedMatrix& weight : weights) {
        validate(weight.group_size, weight.bits, weight.mode);
        ready.push_back(readyWeight(weight));
        const PackedMatrix& matrix = ready.back().matrix;
        if (matrix.columns != columns || matrix.rows == 0 || piece % matrix.groupSize != 0) return std::nullopt;
    }
    Array row = Array::empty({1, columns}, Dtype::float32);
    const ProductOutputs outputs = productOutputs(ready, weights, {1, columns}, 1, dtype);
    Array scratch;
    multiplyDirect(static_cast<float*>(row.mutable_data()), 1, outputs.products, scratch,
                   RowSource{nullptr, Dtype::float32, write, context, piece});
    return outputs.results();
}

namespace {

// out[0, count) (an array of `dtype`) = swiglu of gate and up rounded to `dtype` first, as the
// unfused path's arrays hold them; gate and up are overwritten. With `asFloats`, out holds float32
// values instead, each the one `dtype` would store, as read back from it.
void gatedUnitInto(Dtype dtype, float* gate, float* up, void* out, std::int64_t count, bool asFloats = false) {
    namespace v = kernels::vector;
    constexpr std::int64_t piece = 256;
    std::uint16_t bits[piece];
    for (std::int64_t begin = 0; begin < count; begin += piece) {
        const std::int64_t n = std::min(piece, count - begin);
        float* g = gate + begin;
        float* u = up + begin;
        if (dtype == Dtype::float32) {
            v::swiglu(g, u, static_cast<float*>(out) + begin, n);
            continue;
        }
        kernels::roundThrough(dtype, g, bits, n);
        kernels::roundThrough(dtype, u, bits, n);
        if (asFloats) {
            float* target = static_cast<float*>(out) + begin;
            v::swiglu(g, u, target, n);
            kernels::roundThrough(dtype, target, bits, n);
            continue;
        }
        v::swiglu(g, u, g, n);
        auto* target = static_cast<std::uint16_t*>(out) + begin;
        if (dtype == Dtype::bfloat16) v::floatToBfloat16(g, target, n);
        else v::floatToFloat16(g, target, n);
    }
}

// A product that reads the gated unit of one x row as its input: the gated product writes the
// unit into its x as float32 and prepares that input there too, a block of values at a time as
// the block's last rows come in, so that it runs straight after without a call of its own.
struct GatedInputFor {
    const PackedMatrix* matrix = nullptr;
    float* x = nullptr;
    kernels::quantized::PreparedInput input;
    std::atomic<std::int32_t>* rowsIn = nullptr;  // per block, the gated rows written so far
};

// Values of x prepared at a time for the product after the gated one: whole groups of every size,
// on the 512-bit kernel's 64-value order.
constexpr std::int64_t gatedInputBlock = 128;

// The direct path of the gated product: the threads take ranges of row pairs, and a range
// computes its gate rows, then the same rows of up, and writes their gated unit while both are
// in cache: one parallel call, and no gate or up array is read again.
// With `next` (for one x row), `out` is unused: the unit goes into next's x and is prepared there.
void multiplyGatedDirect(const float* x, std::int64_t m, const PackedMatrix& gate, const PackedMatrix& up, Dtype dtype, void* out,
                         Array& scratch, const GatedInputFor* next = nullptr) {
    namespace q = kernels::quantized;
    const std::int64_t n = gate.rows;
    const std::int64_t floats = q::preparedInputFloats(gate, m) + 2 * m * n;
    if (!scratch.valid() || scratch.size() < floats) scratch = Array::empty({std::max<std::int64_t>(floats, 1)}, Dtype::float32);
    auto* room = static_cast<float*>(scratch.mutable_data());
    float* gateValues = room;
    float* upValues = room + m * n;
    const q::PreparedInput input = q::prepareInput(gate, x, gate.columns, m, room + 2 * m * n);
    if (next != nullptr) {
        for (std::int64_t block = 0; block * gatedInputBlock < n; ++block) next->rowsIn[block].store(0, std::memory_order_relaxed);
    }
    const std::int64_t bytes = n * (rowBytes(gate) + rowBytes(up) + 2 * rowSetupBytes);
    ThreadPool& pool = ThreadPool::shared();
    const int threads = q::productThreads(bytes, pool.threadCount());
    const std::size_t outBytes = size_of(dtype);
    sharedRows(n, bytes, threads).runOn(pool, [&](const std::int64_t begin, const std::int64_t end) {
        // The range's gate rows, then its up rows: each read as one stream in address order (passes
        // of four rows of each in turn, six streams at a time, read 5–10 % slower).
        q::matmulRows(gate, input, gateValues, n, begin, end);
        q::matmulRows(up, input, upValues, n, begin, end);
        if (next != nullptr) {
            gatedUnitInto(dtype, gateValues + begin, upValues + begin, next->x + begin, end - begin, true);
            // The thread that writes a block's last rows prepares it; the others' rows are seen
            // through the count's release and acquire.
            for (std::int64_t block = begin / gatedInputBlock; block * gatedInputBlock < end; ++block) {
                const std::int64_t first = block * gatedInputBlock;
                const std::int64_t last = std::min(n, first + gatedInputBlock);
                const auto written = static_cast<std::int32_t>(std::min(end, last) - std::max(begin, first));
                if (next->rowsIn[block].fetch_add(written, std::memory_order_acq_rel) + written == last - first) {
                    q::prepareInputGroups(*next->matrix, next->input, 0, first / next->matrix->groupSize, last / next->matrix->groupSize);
                }
            }
            return;
        }
        for (std::int64_t row = 0; row < m; ++row) {
            const std::int64_t first = row * n + begin;
            gatedUnitInto(dtype, gateValues + first, upValues + first, static_cast<char*>(out) + static_cast<std::size_t>(first) * outBytes,
                          end - begin);
        }
    });
}

// The gated unit of a block's `rows` rows of `width` values lying end to end in gate and up (both
// overwritten), row r written `outRow` values after row r − 1 into out: the rounding and the unit
// go over the whole block at once, only the stores row by row (a row of a block is too short for
// the kernels' calls to pay for themselves six times over).
void gatedBlockInto(Dtype dtype, float* gate, float* up, void* out, std::int64_t outRow, std::int64_t rows, std::int64_t width) {
    namespace v = kernels::vector;
    const std::size_t outBytes = size_of(dtype);
    const auto rowOut = [&](std::int64_t r) { return static_cast<char*>(out) + static_cast<std::size_t>(r * outRow) * outBytes; };
    if (dtype != Dtype::bfloat16 && dtype != Dtype::float16) {
        for (std::int64_t r = 0; r < rows; ++r) gatedUnitInto(dtype, gate + r * width, up + r * width, rowOut(r), width);
        return;
    }
    constexpr std::int64_t piece = 256;
    std::uint16_t bits[piece];
    const std::int64_t count = rows * width;
    for (std::int64_t begin = 0; begin < count; begin += piece) {
        const std::int64_t n = std::min(piece, count - begin);
        kernels::roundThrough(dtype, gate + begin, bits, n);
        kernels::roundThrough(dtype, up + begin, bits, n);
        v::swiglu(gate + begin, up + begin, gate + begin, n);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        auto* target = reinterpret_cast<std::uint16_t*>(rowOut(r));
        if (dtype == Dtype::bfloat16) v::floatToBfloat16(gate + r * width, target, width);
        else v::floatToFloat16(gate + r * width, target, width);
    }
}

// The tiled path of the gated product: x laid out once, then blocks of gate rows with the same
// rows of up, each computed into this thread's own buffer and its gated unit written while both
// are in cache: the products' arrays are never made, and their values never leave the cache.
void multiplyGatedTiled(const float* x, std::int64_t m, const PackedMatrix& gate, const PackedMatrix& up, Dtype dtype, void* out,
                        Array& scratch) {
    namespace q = kernels::quantized;
    const q::TilePath path = q::hasInt8Product(gate) ? q::tilePath() : q::TilePath::int16;
    const std::int64_t n = gate.rows;
    const std::int64_t columnBlocks = (n + tileBlockColumns - 1) / tileBlockColumns;
    const TileRows tiles = layTileRows(path, x, m, gate, 2 * columnBlocks, scratch);
    const std::int64_t rowBlocks = tiles.rowBlocks();
    const std::size_t outBytes = size_of(dtype);
    ThreadPool::shared().parallelForChunks(columnBlocks * rowBlocks, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> values;
        const std::size_t blockValues = static_cast<std::size_t>(tiles.blockRows * tileBlockColumns);
        if (values.size() < 2 * blockValues) values.resize(2 * blockValues);
        float* gateValues = values.data();
        float* upValues = gateValues + blockValues;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t column = item / rowBlocks * tileBlockColumns;
            const std::int64_t columnEnd = std::min(n, column + tileBlockColumns);
            const std::int64_t row = item % rowBlocks * tiles.blockRows;
            const std::int64_t rowEnd = std::min(m, row + tiles.blockRows);
            tiles.multiplyInto(gate, gateValues, tileBlockColumns, row, rowEnd, column, columnEnd);
            tiles.multiplyInto(up, upValues, tileBlockColumns, row, rowEnd, column, columnEnd);
            if (columnEnd - column == tileBlockColumns) {
                gatedBlockInto(dtype, gateValues, upValues, static_cast<char*>(out) + static_cast<std::size_t>(row * n + column) * outBytes, n,
                               rowEnd - row, tileBlockColumns);
                continue;
            }
            for (std::int64_t r = row; r < rowEnd; ++r) {
                const std::int64_t local = (r - row) * tileBlockColumns;
                gatedUnitInto(dtype, gateValues + local, upValues + local,
                              static_cast<char*>(out) + static_cast<std::size_t>(r * n + column) * outBytes, columnEnd - column);
            }
        }
    });
}

}  // namespace

namespace {

// The two weights of a gated product made ready for its direct path, with the result's dtype;
// none when that path does not take them (more than `rowsAtMost` x rows, a dtype other than
// float32, bfloat16 or float16, weights of different layouts or heights).
struct GatedWeights {
    Dtype dtype = Dtype::float32;
    ReadyWeight gate, up;
};

std::optional<GatedWeights> gatedWeights(const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up, std::int64_t rowsAtMost) {
    if (!x.valid() || !isFloating(x.dtype()) || x.ndim() == 0 || rowCount(x) == 0 || rowCount(x) > rowsAtMost || !gate.scales.valid() ||
        !up.scales.valid()) {
        return std::nullopt;
    }
    const Dtype dtype = promoteTypes(x.dtype(), gate.scales.dtype());
    if (promoteTypes(x.dtype(), up.scales.dtype()) != dtype || (dtype != Dtype::float32 && dtype != Dtype::bfloat16 && dtype != Dtype::float16)) {
        return std::nullopt;
    }
    validate(gate.group_size, gate.bits, gate.mode);
    validate(up.group_size, up.bits, up.mode);
    GatedWeights weights{dtype, readyWeight(gate), readyWeight(up)};
    const PackedMatrix& g = weights.gate.matrix;
    const PackedMatrix& u = weights.up.matrix;
    if (!sameInputLayout(g, u) || g.rows != u.rows || g.rows == 0 || g.columns == 0) return std::nullopt;
    return weights;
}

}  // namespace

Array quantized_matmul_swiglu(const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up) {
    if (const std::optional<GatedWeights> weights = gatedWeights(x, gate, up, std::numeric_limits<std::int64_t>::max())) {
        const PackedMatrix& g = weights->gate.matrix;
        const std::int64_t m = rowCount(x);
        const bool tiled = m > directRows && kernels::quantized::hasTiledProduct(g);
        if (m <= directRows || tiled) {
            const Array rows = floatRows(x, g.columns);
            Shape outShape = x.shape();
            outShape.back() = g.rows;
            Array out = Array::empty(outShape, weights->dtype);
            Array scratch;
            if (tiled) multiplyGatedTiled(rows.data<float>(), m, g, weights->up.matrix, weights->dtype, out.mutable_data(), scratch);
            else multiplyGatedDirect(rows.data<float>(), m, g, weights->up.matrix, weights->dtype, out.mutable_data(), scratch);
            return out;
        }
    }
    const std::array<QuantizedMatrix, 2> weights{gate, up};
    const std::vector<Array> products = quantized_matmul_many(x, weights);
    return fast::swiglu(products[0], products[1]);
}

namespace {

// quantized_matmul_swiglu_down of x, or of rms_norm(x) with `norm`, with `residual` added to it
// where there is one.
Array swigluDown(const Array& x, const RmsNormedInput* norm, const Array* residual, const QuantizedMatrix& gate, const QuantizedMatrix& up,
                 const QuantizedMatrix& down) {
    const std::optional<GatedWeights> weights = down.scales.valid() ? gatedWeights(x, gate, up, 1) : std::nullopt;
    if (weights) {
        validate(down.group_size, down.bits, down.mode);
        const ReadyWeight readyDown = readyWeight(down);
        const PackedMatrix& g = weights->gate.matrix;
        const PackedMatrix& d = readyDown.matrix;
        if (d.columns == g.rows && d.rows > 0 && (norm == nullptr || normalizesInRoom(x, *norm, g.columns))) {
            namespace q = kernels::quantized;
            // x (or its norm) and the down product's input in the thread's lent room where x is
            // stored in order.
            LentRoom room;
            const bool lent = norm != nullptr || takesLentRoom(x, g.columns);
            const std::int64_t downFloats = g.rows + q::preparedInputFloats(d, 1);
            const std::int64_t xFloats = norm != nullptr ? normalizingFloats(g.columns) : lent ? g.columns : 0;
            float* values = room.values(d.rows + downFloats + xFloats);
            const Array rows = lent ? Array() : floatRows(x, g.columns);
            float* downX = values + d.rows;
            const float* xRows = norm != nullptr ? normalizedRowInto(x, *norm, g.columns, downX + downFloats)
                                 : lent          ? directRowsOf(x, 1, g.columns, downX + downFloats)
                                                 : rows.data<float>();
            // Kept per thread: a decode step allocates nothing here once it has run.
            thread_local std::unique_ptr<std::atomic<std::int32_t>[]> counts;
            thread_local std::int64_t countsHeld = 0;
            const std::int64_t blocks = (g.rows + gatedInputBlock - 1) / gatedInputBlock;
            if (countsHeld < blocks) {
                counts = std::make_unique<std::atomic<std::int32_t>[]>(static_cast<std::size_t>(blocks));
                countsHeld = blocks;
            }
            const GatedInputFor next{&d, downX, q::layOutInput(d, downX, d.columns, 1, downX + g.rows), counts.get()};
            multiplyGatedDirect(xRows, 1, g, weights->up.matrix, weights->dtype, nullptr, room.scratch(), &next);
            const Dtype type = promoteTypes(weights->dtype, down.scales.dtype());
            ProductOutput output = productOutput(d, x.shape(), 1, type, values);
            const bool addsInRanges = residual != nullptr && addsResidualInRanges(*residual, output.floats.shape(), type);
            const ResidualRows added{addsInRanges ? residual->data<float>() : nullptr, output.product.out, d.rows, 1};
            if (addsInRanges) {
                output.product.finish = addResidualRows;
                output.product.finishContext = const_cast<ResidualRows*>(&added);
            }
            const std::array<std::int64_t, 2> firstRow{0, d.rows};
            multiplyPrepared({&output.product, 1}, &next.input, firstRow.data(), directBytes(d, next.input));
            if (residual == nullptr || addsInRanges) return output.result();
            return add(*residual, output.result());
        }
    }
    if (norm != nullptr) return swigluDown(fast::rms_norm(x, norm->weight, norm->eps), nullptr, residual, gate, up, down);
    const Array result =
        quantized_matmul(quantized_matmul_swiglu(x, gate, up), down.w, down.scales, down.biases, true, down.group_size, down.bits, down.mode);
    return residual != nullptr ? add(*residual, result) : result;
}

}  // namespace

Array quantized_matmul_swiglu_down(const Array& x, const QuantizedMatrix& gate, const QuantizedMatrix& up, const QuantizedMatrix& down) {
    return swigluDown(x, nullptr, nullptr, gate, up, down);
}

Array quantized_matmul_swiglu_down_add(const Array& residual, const Array& x, const RmsNormedInput& norm, const QuantizedMatrix& gate,
                                       const QuantizedMatrix& up, const QuantizedMatrix& down) {
    return swigluDown(x, &norm, &residual, gate, up, down);
}

Array gather_qmm(const Array& x, const Array& w, const Array& scales, const Array& biases, const Array& lhs_indices,
                 const Array& rhs_indices, bool transpose, int group_size, int bits, QuantizationMode mode) {
    if (!transpose) throw ArrayError("gather_qmm computes only the transposed product.");
    const QuantizedMatrix weight{w, scales, biases, group_size, bits, mode};
    return gather_qmm_many(x, {&weight, 1}, lhs_indices, rhs_indices).front();
}

std::vector<Array> gather_qmm_many(const Array& x, std::span<const QuantizedMatrix> weights, const Array& lhs_indices,
                                   const Array& rhs_indices) {
    return gather_qmm_alongside(x, weights, lhs_indices, rhs_indices, {}, {});
}

std::vector<Array> gather_qmm_alongside(const Array& x, std::span<const QuantizedMatrix> weights, const Array& lhs_indices,
                                        const Array& rhs_indices, std::span<const QuantizedMatrix> alongside,
                                        std::span<const Array> alongsideInputs) {
    if (alongside.size() != alongsideInputs.size()) {
        throw ArrayError("gather_qmm: " + std::to_string(alongside.size()) + " products alongside need as many inputs, not " +
                         std::to_string(alongsideInputs.size()) + ".");
    }
    if (weights.empty()) {
        std::vector<Array> outs;
        for (std::size_t i = 0; i < alongside.size(); ++i) outs.push_back(quantized_matmul_many(alongsideInputs[i], {&alongside[i], 1}).front());
        return outs;
    }
    if (!rhs_indices.valid()) throw ArrayError("gather_qmm needs expert indices.");
    if (x.ndim() < 2) throw ArrayError("gather_qmm: the input " + shapeText(x.shape()) + " needs [..., M, K].");
    // The stacks' contiguous arrays, kept while their packed matrices are read.
    std::vector<Array> held;
    std::vector<PackedStack> stacks;
    held.reserve(3 * weights.size());
    for (const QuantizedMatrix& weight : weights) {
        validate(weight.group_size, weight.bits, weight.mode);
        held.push_back(contiguous(weight.w));
        held.push_back(contiguousScales(weight.scales));
        const Array& scaleValues = held.back();
        held.push_back(weight.biases.valid() ? contiguousScales(astype(weight.biases, scaleValues.dtype())) : weight.biases);
        stacks.push_back(packedStack(held[held.size() - 3], scaleValues, held.back(), weight.group_size, weight.bits, 1));
        if (stacks.back().first.columns != stacks.front().first.columns || stacks.back().count != stacks.front().count) {
            throw ArrayError("gather_qmm: expert stacks of " + std::to_string(stacks.front().count) + " x " +
                             std::to_string(stacks.front().first.columns) + " and " + std::to_string(stacks.back().count) + " x " +
                             std::to_string(stacks.back().first.columns) + " columns cannot share their indices.");
        }
    }
    const std::int64_t m = x.shape(-2);
    const std::int64_t k = stacks.front().first.columns;
    const Shape xBatch(x.shape().begin(), x.shape().end() - 2);

    Shape batch;
    std::vector<std::int64_t> lhs;
    std::vector<std::int64_t> rhs;
    Array rows;
    if (lhs_indices.valid()) {
        batch = broadcast_shapes(lhs_indices.shape(), rhs_indices.shape());
        lhs = indexValues(broadcast_to(lhs_indices, batch), elementCount(xBatch), "gather_qmm's input indices");
        rows = floatRows(x, k);
    } else {
        batch = broadcast_shapes(xBatch, rhs_indices.shape());
        Shape full = batch;
        full.push_back(m);
        full.push_back(x.shape(-1));
        rows = floatRows(broadcast_to(x, full), k);
        lhs.resize(static_cast<std::size_t>(elementCount(batch)));
        for (std::size_t i = 0; i < lhs.size(); ++i) lhs[i] = static_cast<std::int64_t>(i);
    }
    rhs = indexValues(broadcast_to(rhs_indices, batch), stacks.front().count, "gather_qmm's expert indices");

    std::vector<Array> outs;
    outs.reserve(weights.size());
    for (const PackedStack& stack : stacks) {
        Shape outShape = batch;
        outShape.push_back(m);
        outShape.push_back(stack.first.rows);
        outs.push_back(Array::empty(outShape, Dtype::float32));
    }
    // The products alongside: ready weights and float rows, kept while the call reads them.
    std::vector<ReadyWeight> alongsideReady;
    std::vector<Array> alongsideRows;
    std::vector<Array> alongsideOuts;
    bool alongsideDirect = true;
    for (std::size_t i = 0; i < alongside.size(); ++i) {
        validate(alongside[i].group_size, alongside[i].bits, alongside[i].mode);
        alongsideReady.push_back(readyWeight(alongside[i].w, alongside[i].scales, alongside[i].biases, alongside[i].group_size, alongside[i].bits));
        alongsideRows.push_back(floatRows(alongsideInputs[i], alongsideReady.back().matrix.columns));
        Shape outShape = alongsideInputs[i].shape();
        outShape.back() = alongsideReady.back().matrix.rows;
        alongsideOuts.push_back(Array::empty(outShape, Dtype::float32));
        alongsideDirect = alongsideDirect && rowCount(alongsideInputs[i]) <= directRows && alongsideReady.back().matrix.columns > 0;
    }
    std::vector<Array> typedOuts(outs.size());
    std::vector<Array> typedAlongside(alongside.size());
    const auto alongsideProduct = [&](std::size_t i) {
        return Product{alongsideReady[i].matrix, static_cast<float*>(alongsideOuts[i].mutable_data()), alongsideRows[i].data<float>()};
    };
    const auto finishAlongside = [&] {
        for (std::size_t i = 0; i < alongside.size(); ++i) {
            outs.push_back(typedOrConverted(typedAlongside[i], alongsideOuts[i], promoteTypes(alongsideInputs[i].dtype(), alongside[i].scales.dtype())));
        }
    };
    Array scratch;
    if (m <= directRows && k > 0 && alongsideDirect &&
        std::all_of(alongsideRows.begin(), alongsideRows.end(), [&](const Array& a) { return rowCount(a) == m; })) {
        // A few rows, each pair with its own expert (a decode step's chosen experts): every pair's
        // weight in every stack, and every product alongside, streams in one call, the threads
        // shared out over all of them by bytes. Pairs reading the same input row in turn share its
        // preparation.
        // Results of a 16-bit dtype are written in it too, range by range on the pool.
        const auto typedOutput = [&](Product& product, const Array& floats, Dtype type, Array& typed, std::int64_t at) {
            if (gatheredResultsTyped) typeOnThePool(product, m, floats.shape(), type, typed, at);
        };
        std::vector<Product> products;
        products.reserve(rhs.size() * stacks.size() + alongside.size());
        for (std::size_t s = 0; s < stacks.size(); ++s) {
            const std::int64_t n = stacks[s].first.rows;
            if (n == 0) continue;
            auto* values = static_cast<float*>(outs[s].mutable_data());
            const Dtype type = promoteTypes(x.dtype(), weights[s].scales.dtype());
            for (std::size_t i = 0; i < rhs.size(); ++i) {
                const std::int64_t at = static_cast<std::int64_t>(i) * m * n;
                products.push_back({stacks[s].at(rhs[i]), values + at, rows.data<float>() + lhs[i] * m * k});
                typedOutput(products.back(), outs[s], type, typedOuts[s], at);
            }
        }
        for (std::size_t i = 0; i < alongside.size(); ++i) {
            if (alongsideReady[i].matrix.rows == 0) continue;
            products.push_back(alongsideProduct(i));
            typedOutput(products.back(), alongsideOuts[i], promoteTypes(alongsideInputs[i].dtype(), alongside[i].scales.dtype()), typedAlongside[i], 0);
        }
        if (!products.empty()) multiplyDirect(nullptr, m, products, scratch);
    } else {
        for (std::size_t i = 0; i < alongside.size(); ++i) {
            const Product product = alongsideProduct(i);
            const Product free{product.matrix, product.out};
            multiply(product.x, rowCount(alongsideInputs[i]), {&free, 1}, scratch);
        }
        for (std::size_t s = 0; s < stacks.size(); ++s) {
            const std::int64_t n = stacks[s].first.rows;
            auto* values = static_cast<float*>(outs[s].mutable_data());
            for (std::size_t i = 0; i < rhs.size(); ++i) {
                const Product product{stacks[s].at(rhs[i]), values + static_cast<std::int64_t>(i) * m * n};
                multiply(rows.data<float>() + lhs[i] * m * k, m, {&product, 1}, scratch);
            }
        }
    }
    for (std::size_t s = 0; s < outs.size(); ++s) {
        outs[s] = typedOrConverted(typedOuts[s], outs[s], promoteTypes(x.dtype(), weights[s].scales.dtype()));
    }
    finishAlongside();
    return outs;
}

void allowGatheredResultsTypedOnThePool(bool allowed) { gatheredResultsTyped = allowed; }

bool quantized_matmul_finished(const Array& x, const QuantizedMatrix& w, float* out, BlockRowsFinish finish, void* context) {
    validate(w.group_size, w.bits, w.mode);
    const ReadyWeight ready = readyWeight(w.w, w.scales, w.biases, w.group_size, w.bits);
    const auto [rows, source] = floatRowsOrSource(x, ready.matrix.columns);
    const std::int64_t m = rowCount(x);
    if (m <= 0 || m > directRows || ready.matrix.rows == 0 || ready.matrix.columns == 0) return false;
    Product product{ready.matrix, out};
    product.finish = finish;
    product.finishContext = context;
    Array scratch;
    multiplyDirect(rows.data<float>(), m, {&product, 1}, scratch, source);
    return true;
}

namespace {

// One product's finish of `quantized_matmul_many_finished`: the caller's, told which product.
struct ProductFinish {
    ProductRowsFinish finish = nullptr;
    void* context = nullptr;
    std::size_t product = 0;
};

void finishProduct(void* context, std::int64_t begin, std::int64_t end) {
    const auto* finish = static_cast<const ProductFinish*>(context);
    finish->finish(finish->context, finish->product, begin, end);
}

}  // namespace

bool quantized_matmul_many_finished(const Array& x, std::span<const QuantizedMatrix> weights, std::span<float* const> outs,
                                    ProductRowsFinish finish, void* context, const RmsNormedInput* norm) {
    if (outs.size() != weights.size()) {
        throw ArrayError("quantized_matmul_many_finished: " + std::to_string(weights.size()) + " weights need as many outputs, not " +
                         std::to_string(outs.size()) + ".");
    }
    if (weights.empty()) return false;
    // Kept per thread, as the direct path's own lists are: a decode step allocates nothing here
    // once it has run. The weights' copies, where any were made, are dropped on the way out.
    thread_local std::vector<ReadyWeight> readyKept;
    thread_local std::vector<Product> productsKept;
    thread_local std::vector<ProductFinish> finishesKept;
    std::vector<ReadyWeight>& ready = readyKept;
    ready.clear();
    const struct Drop {
        std::vector<ReadyWeight>& ready;
        ~Drop() { ready.clear(); }
    } drop{ready};
    for (const QuantizedMatrix& weight : weights) {
        validate(weight.group_size, weight.bits, weight.mode);
        ready.push_back(readyWeight(weight));
    }
    const std::int64_t k = ready.front().matrix.columns;
    requireColumns(ready, x, k);
    // A norm that the lent room cannot take is computed first, as rms_norm's array.
    if (norm != nullptr && !normalizesInRoom(x, *norm, k)) {
        return quantized_matmul_many_finished(fast::rms_norm(x, norm->weight, norm->eps), weights, outs, finish, context);
    }
    const bool lent = takesLentRoom(x, k) && k < pooledInputValues;
    const auto [rows, source] = lent ? std::pair<Array, RowSource>() : floatRowsOrSource(x, k);
    const std::int64_t m = rowCount(x);
    const bool taken = std::all_of(ready.begin(), ready.end(), [](const ReadyWeight& w) { return w.matrix.rows > 0 && w.matrix.columns > 0; });
    if (m <= 0 || m > directRows || !taken) return false;
    std::vector<Product>& products = productsKept;
    std::vector<ProductFinish>& finishes = finishesKept;
    products.clear();
    finishes.assign(weights.size(), {});
    for (std::size_t i = 0; i < weights.size(); ++i) {
        finishes[i] = {finish, context, i};
        Product product{ready[i].matrix, outs[i]};
        product.finish = finishProduct;
        product.finishContext = &finishes[i];
        products.push_back(product);
    }
    if (lent) {
        LentRoom room;
        const float* values = norm != nullptr ? normalizedRowInto(x, *norm, k, room.values(normalizingFloats(k)))
                                              : directRowsOf(x, m, k, room.values(m * k));
        multiplyDirect(values, m, products, room.scratch());
        return true;
    }
    Array scratch;
    multiplyDirect(rows.data<float>(), m, products, scratch, source);
    return true;
}

bool quantized_matmul_blocks(const Array& x, const QuantizedMatrix& w, std::int64_t blocks, float* out, BlockRowsFinish finish,
                             void* context) {
    namespace q = kernels::quantized;
    validate(w.group_size, w.bits, w.mode);
    const ReadyWeight ready = readyWeight(w.w, w.scales, w.biases, w.group_size, w.bits);
    const PackedMatrix& matrix = ready.matrix;
    const Array rows = floatRows(x, matrix.columns);
    const std::int64_t m = rowCount(x);
    if (m <= 0 || m > directRows || blocks <= 0 || matrix.rows % blocks != 0 || matrix.rows == 0 || matrix.columns == 0) return false;
    const std::int64_t n = matrix.rows, height = n / blocks;
    Array scratch = Array::empty({std::max<std::int64_t>(q::preparedInputFloats(matrix, m), 1)}, Dtype::float32);
    const q::PreparedInput input = q::prepareInput(matrix, rows.data<float>(), matrix.columns, m, static_cast<float*>(scratch.mutable_data()));
    const std::int64_t bytes = directBytes(matrix, input);
    ThreadPool& pool = ThreadPool::shared();
    const int threads = q::productThreads(bytes, pool.threadCount());
    // Ranges over units of sixteen rows: whole blocks of the sixteen-row kernel, and whole vectors
    // for whatever `finish` does with them.
    constexpr std::int64_t unit = 16;
    const std::int64_t units = (height + unit - 1) / unit;
    sharedRows(units, bytes, threads).runOn(pool, [&](std::int64_t firstUnit, std::int64_t lastUnit) {
        const std::int64_t begin = firstUnit * unit;
        const std::int64_t end = std::min(height, lastUnit * unit);
        for (std::int64_t b = 0; b < blocks; ++b) q::matmulRows(matrix, input, out, n, b * height + begin, b * height + end);
        finish(context, begin, end);
    });
    return true;
}

}  // namespace korvel::mx

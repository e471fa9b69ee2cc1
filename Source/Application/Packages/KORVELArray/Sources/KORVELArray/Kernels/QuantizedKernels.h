#pragma once

#include <cstdint>

namespace korvel::mx::kernels::quantized {

// Packed affine codes: each row of K values is a little-endian bit stream of K·bits bits held in
// uint32 words (value i occupies bits i·bits … i·bits + bits − 1 of the stream, so 3-, 5- and
// 6-bit values may straddle two words). Value i of a row is scale[g]·code + bias[g] with
// g = i / groupSize. Scales and biases are stored as float32, float16 or bfloat16 (`ScaleType`).

enum class ScaleType { float32, float16, bfloat16 };

struct PackedMatrix {
    const std::uint32_t* words = nullptr;  // rows × wordsPerRow
    const void* scales = nullptr;          // rows × groupsPerRow
    const void* biases = nullptr;          // rows × groupsPerRow
    ScaleType scaleType = ScaleType::float32;
    std::int64_t rows = 0;
    std::int64_t columns = 0;  // K, the unpacked row length
    int bits = 4;
    int groupSize = 64;

    std::int64_t wordsPerRow() const { return columns * bits / 32; }
    std::int64_t groupsPerRow() const { return columns / groupSize; }
};

// The code of value `index` in a packed row.
inline std::uint32_t code(const std::uint32_t* row, std::int64_t index, int bits) {
    const std::int64_t bit = index * bits;
    const std::int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    std::uint32_t value = row[word] >> shift;
    if (shift + bits > 32) value |= row[word + 1] << (32 - shift);
    return value & ((1u << bits) - 1u);
}

// Writes `code` at `index` of a packed row whose words start zeroed.
inline void setCode(std::uint32_t* row, std::int64_t index, int bits, std::uint32_t value) {
    const std::int64_t bit = index * bits;
    const std::int64_t word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    row[word] |= value << shift;
    if (shift + bits > 32) row[word + 1] |= value >> (32 - shift);
}

// Row `row` of the matrix unpacked into `out` (K floats).
void dequantizeRow(const PackedMatrix& matrix, std::int64_t row, float* out);

// x rows prepared once per product and shared by every weight row. `groupSums` (rows × groups)
// holds Σ x over each group: a group's bias term is bias · Σx, so inner loops only multiply codes.
// For the 4-bit AVX2 kernel, `codes` (rows × columns) holds x as int16 with one scale per group
// (`codeScales`, rows × groups; x ≈ code · scale, within 2^-16 of the group's largest |x|),
// reordered per 32 values as (x0, x2, …, x30, x1, x3, …, x31) to meet codes unpacked as the low
// then the high nibbles of 16 bytes. Multiplying integers lets one instruction take 16 codes.
struct PreparedInput {
    const float* x = nullptr;
    std::int64_t ldx = 0;
    std::int64_t rows = 0;
    const float* groupSums = nullptr;
    const std::int16_t* codes = nullptr;  // null when the kernel for `matrix` does not use them
    const float* codeScales = nullptr;
    // One x row for the 512-bit one-row kernel (`QuantizedDecodeWide.h`), which `matmulRows` then
    // takes: against 4-bit weights, its codes are in that kernel's 64-value order.
    bool wideCodes = false;
};

// Floats of scratch `prepareInput` writes for `rows` x rows against `matrix`.
std::int64_t preparedInputFloats(const PackedMatrix& matrix, std::int64_t rows);
PreparedInput prepareInput(const PackedMatrix& matrix, const float* x, std::int64_t ldx, std::int64_t rows, float* scratch);
// The same in two steps, so that the groups of a long row can be prepared on several threads:
// the layout in `scratch` (nothing written yet), then x row `row`'s groups [groupBegin, groupEnd),
// where groupBegin · groupSize is a multiple of 64 (the 512-bit kernel's order goes by 64 values).
PreparedInput layOutInput(const PackedMatrix& matrix, const float* x, std::int64_t ldx, std::int64_t rows, float* scratch);
void prepareInputGroups(const PackedMatrix& matrix, const PreparedInput& input, std::int64_t row, std::int64_t groupBegin,
                        std::int64_t groupEnd);

// out[m·ldOut + n] = Σ_k x[m, k] · W[n, k] for weight rows n in [rowBegin, rowEnd) and every x
// row of `input`. Allocates nothing. 4- and 8-bit weights use AVX2 when the CPU has it; other
// widths unpack a group at a time into a stack buffer. The 8-bit kernel reads each weight row
// once per eight x rows; the 4-bit one (groups of 32, 64 or 128) takes up to three x rows per pass
// and, with more, makes its passes over blocks of 16 weight rows, which stay in cache in between.
// One x row against 4- or 8-bit weights runs on 512-bit registers where the CPU has AVX-512 BW.
void matmulRows(const PackedMatrix& matrix, const PreparedInput& input, float* out, std::int64_t ldOut,
                std::int64_t rowBegin, std::int64_t rowEnd);

// Threads, at most `available`, across which a product streaming `bytes` of packed weight is
// split: one per `bytesPerThread`, since a thread that joins costs more than it saves below that.
inline constexpr std::int64_t bytesPerThread = 64 << 10;
int productThreads(std::int64_t bytes, int available);

// Whether `matmulRows` runs its AVX2 code on this CPU (which also needs FMA and F16C).
bool hasAVX2Kernels();

namespace reference {
// The same product one value at a time in double, for the tests.
void matmulRows(const PackedMatrix& matrix, const float* x, std::int64_t ldx, std::int64_t xRows, float* out,
                std::int64_t ldOut, std::int64_t rowBegin, std::int64_t rowEnd);
}  // namespace reference

}  // namespace korvel::mx::kernels::quantized

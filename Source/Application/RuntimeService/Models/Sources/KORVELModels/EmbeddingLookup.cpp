#include "KORVELModels/EmbeddingLookup.h"

#include "KORVELArray/Kernels/QuantizedKernels.h"
#include "KORVELArray/Ops.h"

namespace korvel::models {

namespace {

namespace q = mx::kernels::quantized;

// Up to this many ids are looked up in place on the calling thread (a decode step's); more go
// through the gathering ops, which split their rows across the pool.
constexpr std::int64_t inPlaceIds = 8;

// The rows of a few ids (tokens [B, L], at most `inPlaceIds`) dequantised from the table in place,
// as dequantising the gathered rows computes them (the same row kernel); none when an id does not
// allow it, or the table has no checked layout (`mx::withCheckedLayout`) of `hidden` values a row,
// for the gathering ops to answer.
std::optional<mx::Array> lookUpInPlace(const mx::Array& tokens, const mx::QuantizedMatrix& e, std::int64_t hidden, std::optional<float> scale) {
    const std::int64_t count = tokens.size();
    if (count > inPlaceIds || (tokens.dtype() != mx::int32 && tokens.dtype() != mx::int64) || !tokens.isContiguous()) return std::nullopt;
    const std::optional<q::PackedMatrix>& table = e.layout;
    if (!table || e.w.ndim() != 2 || table->columns != hidden) return std::nullopt;
    std::int64_t ids[inPlaceIds];
    for (std::int64_t i = 0; i < count; ++i) {
        ids[i] = tokens.dtype() == mx::int32 ? tokens.data<std::int32_t>()[i] : tokens.data<std::int64_t>()[i];
        if (ids[i] < 0 || ids[i] >= table->rows) return std::nullopt;  // counted from the end, or refused
    }
    mx::Array rows = mx::Array::empty({tokens.shape(0), tokens.shape(1), hidden}, mx::float32);
    auto* values = static_cast<float*>(rows.mutable_data());
    for (std::int64_t i = 0; i < count; ++i) q::dequantizeRow(*table, ids[i], values + i * hidden);
    if (scale) {
        for (std::int64_t i = 0; i < count * hidden; ++i) values[i] *= *scale;
    }
    return rows;
}

}  // namespace

mx::Array embedTokens(const mx::Array& tokens, const mx::Embedding& table, const std::optional<mx::QuantizedMatrix>& packed,
                      std::int64_t hidden, std::optional<float> scale) {
    const auto scaled = [&](const mx::Array& rows) { return scale ? mx::multiply(rows, *scale) : rows; };
    if (!packed) return scaled(mx::astype(table(tokens), mx::float32));
    const mx::QuantizedMatrix& e = *packed;
    if (std::optional<mx::Array> rows = lookUpInPlace(tokens, e, hidden, scale)) return std::move(*rows);
    const std::int64_t batch = tokens.shape(0);
    const std::int64_t length = tokens.shape(1);
    const mx::Array ids = mx::reshape(tokens, {batch * length});
    const mx::Array rows = mx::dequantize(mx::take(e.w, ids, 0), mx::take(e.scales, ids, 0),
                                          e.biases.valid() ? mx::take(e.biases, ids, 0) : e.biases, e.group_size, e.bits, e.mode, mx::float32);
    return scaled(mx::reshape(rows, {batch, length, hidden}));
}

}  // namespace korvel::models

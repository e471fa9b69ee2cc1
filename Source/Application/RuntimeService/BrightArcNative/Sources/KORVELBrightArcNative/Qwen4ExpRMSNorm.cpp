/*
 * Normalises the last axis by its root mean square and scales it by 1 + "weight". Without a group
 * size the fused kernel does both at once; with one, rows are reshaped into groups, normalised
 * without a scale, then multiplied. Both paths use the precomputed effective weight if there is
 * one.
 */
#include "KORVELBrightArcNative/Qwen4ExpRMSNorm.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

Qwen4ExpRMSNorm::Qwen4ExpRMSNorm(std::int64_t dimensions, std::optional<std::int64_t> groupSize, float eps)
    : dimensions_(dimensions), groupSize_(groupSize), eps_(eps) {
    if (dimensions < 0) qwen4ExpPreconditionFailure("An RMS norm needs a non-negative width, not " + std::to_string(dimensions) + ".");
    // The sign test comes first, so the remainder never divides by zero.
    if (groupSize && (*groupSize <= 0 || dimensions % *groupSize != 0)) {
        qwen4ExpPreconditionFailure("An RMS norm group of " + std::to_string(*groupSize) + " channels must divide its width " +
                                    std::to_string(dimensions) + ".");
    }
    registerParameter("weight", zeros({dimensions}, Dtype::float32));
}

Array Qwen4ExpRMSNorm::operator()(const Array& x) const {
    if (x.ndim() < 1 || x.shape(-1) != dimensions_) {
        qwen4ExpPreconditionFailure("An RMS norm over " + std::to_string(dimensions_) + " channels cannot take an input of shape " +
                                    shapeText(x.shape()) + ".");
    }
    const Array& weight = parameter("weight");
    if (!groupSize_) {
        // The fused kernel computes each row in float32 and rounds once to x's dtype.
        if (effectiveWeight_) return fast::rms_norm(x, *effectiveWeight_, eps_);
        return fast::rms_norm(x, add(astype(weight, Dtype::float32), 1.0f), eps_);
    }
    const std::int64_t group = *groupSize_;
    const std::int64_t groups = dimensions_ / group;
    // Groups by reshaping, never by splitting: [M, n/g, g], each row of g normalised on its own.
    std::int64_t leading = 1;
    // With x [2, 5, 12] and groups of 4, leading is 10 and the rows become [10, 3, 4].
    for (int axis = 0; axis + 1 < x.ndim(); ++axis) leading *= x.shape(axis);
    const Array rows = reshape(astype(x, Dtype::float32), {leading, groups, group});
    // The empty weight leaves the scale out: it has one value per channel of the full width, not
    // per channel of a group.
    const Array normalised = fast::rms_norm(rows, Array(), eps_);
    // The effective weight stays in its own dtype, so the product is still float32.
    const Array scale = effectiveWeight_ ? *effectiveWeight_ : add(astype(weight, Dtype::float32), 1.0f);
    const Array y = multiply(normalised, reshape(scale, {groups, group}));
    return astype(reshape(y, x.shape()), x.dtype());
}

Array Qwen4ExpRMSNorm::appliedWeight() const {
    const Array& source = effectiveWeight_ ? *effectiveWeight_ : parameter("weight");
    // The method is const but fills a cache, so comparing, refilling and copying out happen under
    // one lock.
    const std::lock_guard lock(appliedMutex_);
    if (!applied_.valid() || !isSameTensor(appliedSource_, source)) {
        // The effective weight already contains the one; adding it again would double the offset.
        applied_ = contiguous(effectiveWeight_ ? astype(source, Dtype::float32) : add(astype(source, Dtype::float32), 1.0f));
        appliedSource_ = source;
    }
    return applied_;
}

void Qwen4ExpRMSNorm::precomputeEffectiveWeight() {
    if (effectiveWeight_) return;
    const Array& weight = parameter("weight");
    // For a 16-bit weight this rounds the sum, so it can differ slightly from the float32 sum used
    // before this call.
    effectiveWeight_ = astype(add(astype(weight, Dtype::float32), 1.0f), weight.dtype());
}

}  // namespace korvel::brightarc

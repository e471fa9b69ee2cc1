#include "KORVELBrightArcNative/Qwen4ExpRMSNormGated.h"

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

using namespace mx;

Qwen4ExpRMSNormGated::Qwen4ExpRMSNormGated(std::int64_t dimensions, float eps, std::string activation)
    : dimensions_(dimensions), eps_(eps), activation_(std::move(activation)) {
    registerParameter("weight", ones({dimensions}, Dtype::float32));
}

Array Qwen4ExpRMSNormGated::operator()(const Array& x, const Array& gate) const {
    if (x.ndim() < 1 || x.shape(-1) != dimensions_ || gate.shape() != x.shape()) {
        qwen4ExpPreconditionFailure("A gated RMS norm over " + std::to_string(dimensions_) + " channels cannot take x " + shapeText(x.shape()) +
                                    " with gate " + shapeText(gate.shape()) + ".");
    }
    // The fused norm computes in float32 and hands back x's dtype; the float32 cast keeps the
    // product with the gate in float32 (for float32 x nothing is rounded in between).
    const Array normalised = astype(fast::rms_norm(x, parameter("weight"), eps_), Dtype::float32);
    const Array gateFloat = astype(gate, Dtype::float32);
    const Array activated = activation_ == "sigmoid" ? sigmoid(gateFloat) : silu(gateFloat);
    return astype(multiply(normalised, activated), x.dtype());
}

}  // namespace korvel::brightarc

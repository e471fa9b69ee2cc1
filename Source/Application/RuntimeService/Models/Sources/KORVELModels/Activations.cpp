/*
 * Builds feed-forward activations by composing element-wise array operations, with no state and no
 * change to the operands.
 */
#include "KORVELModels/Activations.h"

#include <cmath>

#include "KORVELArray/Elementwise.h"

namespace korvel::models {

mx::Array siluProduct(const mx::Array& a, const mx::Array& b) { return mx::multiply(mx::silu(a), b); }

mx::Array geluApproximate(const mx::Array& x) {
    const double scale = std::sqrt(2.0 / M_PI);
    // The cube is a square times x, avoiding a general power. For x = 1 the result is about 0.841.
    const mx::Array inner = mx::multiply(mx::add(x, mx::multiply(mx::multiply(mx::square(x), x), 0.044715)), scale);
    return mx::multiply(mx::multiply(x, 0.5), mx::add(mx::tanh(inner), 1.0));
}

mx::Array reluSquared(const mx::Array& x) { return mx::square(mx::maximum(x, 0.0)); }

}  // namespace korvel::models

#pragma once

// The gated RMS norm at the end of the gated delta-net: each head's output normalised, scaled by
// "weight" (applied as it is, not as 1 + weight) and multiplied by an activation of the gate.

#include <cstdint>
#include <string>

#include "KORVELArray/Module.h"

namespace korvel::brightarc {

class Qwen4ExpRMSNormGated final : public mx::Module {
public:
    // "weight" starts as float32 ones [dimensions]. An `activation` of exactly "sigmoid" gates
    // with sigmoid; every other name, "silu" included, with silu.
    Qwen4ExpRMSNormGated(std::int64_t dimensions, float eps, std::string activation);

    // x and gate of one shape with `dimensions` channels last → x's shape and dtype, computed in
    // float32. Throws mx::ArrayError for other shapes.
    mx::Array operator()(const mx::Array& x, const mx::Array& gate) const;

    float eps() const { return eps_; }
    const std::string& activation() const { return activation_; }

private:
    std::int64_t dimensions_;
    float eps_;
    std::string activation_;
};

}  // namespace korvel::brightarc

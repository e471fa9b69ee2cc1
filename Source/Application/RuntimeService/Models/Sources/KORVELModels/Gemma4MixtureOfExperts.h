#pragma once

#include <cstdint>
#include <memory>

#include "KORVELArray/Linear.h"
#include "KORVELModels/SwitchLayers.h"

namespace korvel::models {

// The experts each token is sent to, best first, and the weight of each.
struct Gemma4Routing {
    mx::Array indices;  // int32 [..., k]
    mx::Array weights;  // float32 [..., k]
};

// The router of a Gemma 4 mixture-of-experts layer: children "proj" (hidden → experts, no bias;
// it may be packed at its own bit width) and parameters "scale" [hidden] and "per_expert_scale"
// [experts]. For the feed-forward input x it scores z = rms(x) ⊙ scale / √hidden (an RMS norm
// without weight, ε as given), takes the k experts of the highest scores (of equal scores the
// lower index), weighs them by the softmax of their scores among the k and multiplies each by its
// per-expert scale. Built and loaded by its model, which calls `resolve` once the parameters are
// in; afterwards any thread may route.
class Gemma4Router final : public mx::Module {
public:
    Gemma4Router(std::int64_t hiddenSize, std::int64_t numExperts, std::int64_t topK, float eps);

    // Takes the parameters in float32 for routing.
    void resolve();

    // x [..., hidden] → the routing of each row. ModelError for another width.
    Gemma4Routing operator()(const mx::Array& x) const;

private:
    std::int64_t hiddenSize_;
    std::int64_t numExperts_;
    std::int64_t topK_;
    float eps_;
    std::shared_ptr<const mx::Linear> projection_;
    mx::Array normWeight_;       // scale / √hidden, float32
    mx::Array perExpertScale_;   // float32
};

// The experts of a Gemma 4 mixture-of-experts layer: child "switch_glu", a SwitchGLU with the
// GELU (tanh) activation.
class Gemma4Experts final : public mx::Module {
public:
    Gemma4Experts(std::int64_t hiddenSize, std::int64_t intermediateSize, std::int64_t numExperts);

    // x [..., hidden] through each row's experts, weighed and summed → [..., hidden].
    mx::Array operator()(const mx::Array& x, const Gemma4Routing& routing) const;
};

}  // namespace korvel::models

#pragma once

// The router's choice of experts for each token, made straight from its logits: the softmax over
// the experts, the topK most probable (in argpartition's order) and their probabilities,
// renormalised to sum to one or not. The same bits as softmax, argpartition, take_along_axis, sum
// and divide of arrays give, without arrays between them.

#include <cstdint>
#include <optional>

#include "KORVELArray/Array.h"

namespace korvel::brightarc {

struct Qwen4ExpRoute {
    mx::Array indices;  // [..., topK] uint32
    mx::Array scores;   // [..., topK] in the logits' dtype
};

// Nothing when the logits [..., experts] are not a contiguous array of 16- or 32-bit floats, have
// more than 1024 experts, or topK is outside 1 … experts.
std::optional<Qwen4ExpRoute> qwen4ExpRoute(const mx::Array& logits, std::int64_t topK, bool normalize);

}  // namespace korvel::brightarc

#pragma once

#include <cstdint>

#include "KORVELArray/Module.h"
#include "KORVELModels/Gemma4Configuration.h"

namespace korvel::models {

// The vision tower of "gemma4" models ("vision_tower"): the patches of one image, as 2P − 1 for
// pixels P in [0, 1], through "patch_embedder.input_proj" plus the rows of
// "patch_embedder.position_embedding_table" [2, positions, hidden] for the patch's column (axis 0)
// and row (axis 1); then encoder layers ("encoder.layers.N") of the decoder's four-norm sandwich
// with attention over all real patches both ways (padding masked), query and key norms, an
// unweighted value norm, a rotary embedding that turns the first half of each head by the patch's
// column and the second half by its row (θ from the configuration), scale 1, and a GELU (tanh)
// gated MLP. Padding rows are then zeroed, the patches averaged k × k by position into soft
// tokens, scaled by √hidden and, with `standardize`, shifted by "std_bias" and scaled by
// "std_scale". Every projection is a "linear" child of its named module, as the checkpoints store
// them; the tower stays in its checkpoint's float dtype.
//
// Built and loaded by its model; afterwards any thread may compute with it.
class Gemma4VisionTower final : public mx::Module {
public:
    explicit Gemma4VisionTower(Gemma4VisionTowerConfiguration configuration);

    const Gemma4VisionTowerConfiguration& configuration() const { return configuration_; }

    // One image: `patches` [rows, patch² · 3] with `positions` [rows, 2] (column, row in patches;
    // negative for padding rows), the image covering `patchRows` × `patchColumns` patches (each a
    // multiple of k). Returns float32 [(patchRows/k) · (patchColumns/k), hidden]. ModelError for
    // shapes that do not fit or a position outside the image or the table.
    mx::Array operator()(const mx::Array& patches, const mx::Array& positions, std::int64_t patchRows, std::int64_t patchColumns) const;

private:
    Gemma4VisionTowerConfiguration configuration_;
};

}  // namespace korvel::models

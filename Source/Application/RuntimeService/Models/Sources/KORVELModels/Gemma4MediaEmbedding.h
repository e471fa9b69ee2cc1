#pragma once

#include <cstdint>

#include "KORVELArray/Module.h"

namespace korvel::models {

// The encoder-free image embedding of the unified Gemma 4 model ("vision_embedder"): each soft
// token's tile of pixels P → LN₁(P) → dense (with bias) → LN₂ → + the position table's rows of
// the tile's column and row → LN, the layer norms with weight and bias and ε 1e-5. Children
// "patch_ln1", "patch_dense", "patch_ln2", "pos_norm" and the parameter "pos_embedding"
// [positions, 2, width], indexed [coordinate, axis]. Built and loaded by its model; afterwards any
// thread may compute with it.
class Gemma4VisionEmbedder final : public mx::Module {
public:
    Gemma4VisionEmbedder(std::int64_t tileValues, std::int64_t width, std::int64_t positions);

    // pixels [N, tileValues] with positions [N, 2] (column, row; integers) → float32 [N, width].
    // ModelError for shapes that do not fit or a position outside the table.
    mx::Array operator()(const mx::Array& pixels, const mx::Array& positions) const;

private:
    std::int64_t tileValues_;
    std::int64_t width_;
    std::int64_t positions_;
};

// The projection of soft tokens into the text model's width ("embed_vision", "embed_audio"):
// child "embedding_projection", a linear layer without bias applied to the rows' RMS norm without
// weight.
class Gemma4EmbeddingProjection final : public mx::Module {
public:
    Gemma4EmbeddingProjection(std::int64_t inputWidth, std::int64_t outputWidth, float eps);

    // rows [..., inputWidth] → float32 [..., outputWidth]. ModelError for another width.
    mx::Array operator()(const mx::Array& rows) const;

private:
    std::int64_t inputWidth_;
    float eps_;
};

}  // namespace korvel::models

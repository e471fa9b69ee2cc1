/*
 * Turns tiles of pixels and rows of media features into float32 rows in two separate modules: an
 * embedder that normalises, projects and adds position rows, and a projection that RMS-normalises
 * and maps to another width. The constructors register placeholders under the checkpoint's names,
 * so real weights must be loaded before either operator gives a meaningful result. Both operators
 * check the shape of their input first and throw ModelError when it does not fit.
 */
#include "KORVELModels/Gemma4MediaEmbedding.h"

#include "KORVELArray/Fast.h"
#include "KORVELArray/Linear.h"
#include "KORVELArray/Ops.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

namespace {

constexpr float layerNormEps = 1e-5f;

class LayerNorm final : public mx::Module {
public:
    explicit LayerNorm(std::int64_t width) {
        registerParameter("weight", mx::placeholder({width}));
        registerParameter("bias", mx::placeholder({width}));
    }
    // The parameters are cast on each call, so a checkpoint stored in another dtype still
    // normalises in float32.
    mx::Array operator()(const mx::Array& x) const {
        return mx::fast::layer_norm(x, mx::astype(parameter("weight"), mx::float32), mx::astype(parameter("bias"), mx::float32),
                                    layerNormEps);
    }
};

}  // namespace

Gemma4VisionEmbedder::Gemma4VisionEmbedder(std::int64_t tileValues, std::int64_t width, std::int64_t positions)
    : tileValues_(tileValues), width_(width), positions_(positions) {
    registerChild("patch_ln1", std::make_shared<LayerNorm>(tileValues));
    registerChild("patch_dense", std::make_shared<mx::Linear>(tileValues, width, true));
    registerChild("patch_ln2", std::make_shared<LayerNorm>(width));
    registerParameter("pos_embedding", mx::placeholder({positions, 2, width}));
    registerChild("pos_norm", std::make_shared<LayerNorm>(width));
}

mx::Array Gemma4VisionEmbedder::operator()(const mx::Array& pixels, const mx::Array& positions) const {
    if (!pixels.valid() || pixels.ndim() != 2 || pixels.shape(1) != tileValues_) {
        throw ModelError("The Gemma 4 image embedder takes tiles of " + std::to_string(tileValues_) + " values.");
    }
    const std::int64_t count = pixels.shape(0);
    // The positions must pair up with the tiles one to one, since the sum below adds the table
    // rows of tile i to row i of the projected tiles.
    if (!positions.valid() || positions.shape() != mx::Shape{count, 2} || !mx::isInteger(positions.dtype())) {
        throw ModelError("The Gemma 4 image embedder needs an integer (column, row) for each tile.");
    }
    const std::vector<std::int64_t> coordinates = positions.toVector<std::int64_t>();
    std::vector<std::int32_t> rows;
    rows.reserve(coordinates.size());
    // The flattened coordinates alternate column and row, so i % 2 is the axis: a tile at (3, 5)
    // takes table rows 3 · 2 + 0 = 6 and 5 · 2 + 1 = 11. A coordinate equal to positions_ would
    // already point past the last row, hence the check before the push.
    for (std::size_t i = 0; i < coordinates.size(); ++i) {
        if (coordinates[i] < 0 || coordinates[i] >= positions_) {
            throw ModelError("A Gemma 4 image tile lies outside the " + std::to_string(positions_) + " positions of the table.");
        }
        // Row (coordinate, axis) of the table seen as [positions · 2, width]: x on axis 0, y on axis 1.
        rows.push_back(static_cast<std::int32_t>(coordinates[i] * 2 + static_cast<std::int64_t>(i % 2)));
    }
    mx::Array h = childAs<LayerNorm>("patch_ln1")(mx::astype(pixels, mx::float32));
    h = mx::astype(childAs<mx::Linear>("patch_dense")(h), mx::float32);
    h = childAs<LayerNorm>("patch_ln2")(h);
    const mx::Array table = mx::reshape(parameter("pos_embedding"), {positions_ * 2, width_});
    const mx::Array looked = mx::astype(mx::take(table, mx::Array(rows, {count, 2}), 0), mx::float32);  // [N, 2, width]
    // Summing over axis 1 merges the column row and the axis-1 row of each tile into one vector,
    // [N, 2, width] → [N, width].
    h = mx::add(h, mx::sum(looked, 1));
    return childAs<LayerNorm>("pos_norm")(h);
}

Gemma4EmbeddingProjection::Gemma4EmbeddingProjection(std::int64_t inputWidth, std::int64_t outputWidth, float eps)
    : inputWidth_(inputWidth), eps_(eps) {
    registerChild("embedding_projection", std::make_shared<mx::Linear>(inputWidth, outputWidth, false));
}

mx::Array Gemma4EmbeddingProjection::operator()(const mx::Array& rows) const {
    // The rank is tested before shape(-1), because a scalar has no last axis to ask for.
    if (!rows.valid() || rows.ndim() < 1 || rows.shape(-1) != inputWidth_) {
        throw ModelError("The Gemma 4 media projection takes rows of " + std::to_string(inputWidth_) + " values.");
    }
    // The empty array stands for the missing norm weight.
    return mx::astype(childAs<mx::Linear>("embedding_projection")(mx::fast::rms_norm(mx::astype(rows, mx::float32), mx::Array(), eps_)),
                      mx::float32);
}

}  // namespace korvel::models

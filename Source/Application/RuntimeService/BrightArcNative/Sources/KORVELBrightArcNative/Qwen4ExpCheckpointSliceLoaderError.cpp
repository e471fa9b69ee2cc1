/*
 * Builds the checkpoint loaders' errors and their French messages. Each factory sets the case and
 * the one field that case uses, leaving the others at their defaults, so the comparison over all
 * fields works for every case. description reads only the field belonging to the case.
 */
#include "KORVELBrightArcNative/Qwen4ExpCheckpointSliceLoaderError.h"

namespace korvel::brightarc {

Qwen4ExpCheckpointSliceLoaderError Qwen4ExpCheckpointSliceLoaderError::invalidIndex(std::filesystem::path file) {
    Qwen4ExpCheckpointSliceLoaderError error(Case::invalidIndex);
    error.file_ = std::move(file);
    return error;
}

Qwen4ExpCheckpointSliceLoaderError Qwen4ExpCheckpointSliceLoaderError::unsupportedLayer(std::int64_t layer) {
    Qwen4ExpCheckpointSliceLoaderError error(Case::unsupportedLayer);
    error.layer_ = layer;
    return error;
}

Qwen4ExpCheckpointSliceLoaderError Qwen4ExpCheckpointSliceLoaderError::missingTensor(std::string key) {
    Qwen4ExpCheckpointSliceLoaderError error(Case::missingTensor);
    // text_ is shared: a checkpoint key here, a layer parameter name in duplicateTensor. Only the
    // case tells which.
    error.text_ = std::move(key);
    return error;
}

Qwen4ExpCheckpointSliceLoaderError Qwen4ExpCheckpointSliceLoaderError::duplicateTensor(std::string parameter) {
    Qwen4ExpCheckpointSliceLoaderError error(Case::duplicateTensor);
    error.text_ = std::move(parameter);
    return error;
}

std::string Qwen4ExpCheckpointSliceLoaderError::description() const {
    switch (case_) {
    case Case::invalidIndex: return "Index Bright-Arc invalide : " + file_.string();
    case Case::unsupportedLayer: return "La tranche Bright-Arc ne supporte pas encore la couche " + std::to_string(layer_) + ".";
    case Case::missingTensor: return "Tenseur Bright-Arc absent du shard sélectionné : " + text_;
    case Case::duplicateTensor: return "Deux tenseurs du checkpoint correspondent au même paramètre : " + text_;
    }
    // Reached only if case_ holds a value outside the enumeration; it gives every path a return
    // value.
    return "Index Bright-Arc invalide : " + file_.string();
}

}  // namespace korvel::brightarc

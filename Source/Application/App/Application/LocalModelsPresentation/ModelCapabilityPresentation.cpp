/*
 * Walks a fixed label table and not the set, so the order of the text comes from the table
 * whatever the order of the enum: a set of image and text gives "Text, Images".
 */
#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"

#include <array>
#include <utility>

namespace korvel::ModelCapabilityPresentation {

std::string supportedInputDescription(const std::set<KORVELModelInputModality>& modalities) {
    using M = KORVELModelInputModality;
    // A modality missing from this table is left out of the text without notice, so a new one
    // needs an entry here and a larger array size.
    static constexpr std::array<std::pair<M, const char*>, 5> labels{{
        {M::text, "Text"},
        {M::document, "Documents"},
        {M::image, "Images"},
        {M::audio, "Audio"},
        {M::video, "Video"},
    }};
    std::string text;
    for (const auto& [modality, label] : labels) {
        if (!modalities.contains(modality)) continue;
        if (!text.empty()) text += ", ";
        text += label;
    }
    return text;
}

}  // namespace korvel::ModelCapabilityPresentation

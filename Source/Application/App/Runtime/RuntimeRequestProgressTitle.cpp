/*
 * Maps a progress stage to fixed display words, one function for the title and one for the unit.
 * The views returned point at string literals, so callers may keep them. Neither switch has a
 * default, which lets a compiler warn when a new stage is left out.
 */
#include "Runtime/RuntimeRequestProgressTitle.h"

namespace korvel {

std::string_view runtimeRequestProgressTitle(RuntimeRequestProgressStage stage) {
    switch (stage) {
        case RuntimeRequestProgressStage::preparingDocument: return "Preparing attachments";
        case RuntimeRequestProgressStage::analyzingImages: return "Analyzing page images and media";
        case RuntimeRequestProgressStage::readingInput: return "Reading input";
        case RuntimeRequestProgressStage::generating: return "Generating response";
    }
    // Only a value outside the enumerators gets here; the empty view keeps the function from
    // ending without a return.
    return "";
}

std::string_view runtimeRequestProgressUnit(RuntimeRequestProgressStage stage) {
    switch (stage) {
        case RuntimeRequestProgressStage::preparingDocument: return "attachments";
        case RuntimeRequestProgressStage::analyzingImages: return "images";
        case RuntimeRequestProgressStage::readingInput:
        case RuntimeRequestProgressStage::generating: return "tokens";
    }
    return "";
}

}  // namespace korvel

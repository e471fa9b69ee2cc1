/*
 * Turns a model loading failure into one English sentence, picked by its kind and filled with the
 * subject and detail given by the thrower. Both texts are inserted unchanged, so a detail has to
 * read as the end of a sentence and carry no full stop of its own.
 */
#include "KORVELModels/ModelLoadingError.h"

namespace korvel::models {

std::string ModelLoadingError::description() const {
    switch (kind_) {
    case Kind::fileUnreadable: return "The model file " + subject_ + " is missing or cannot be read.";
    case Kind::fileTooLarge: return "The model file " + subject_ + " is larger than " + detail_ + ".";
    case Kind::headersTooLarge: return "The model's safetensors headers together are larger than " + detail_ + ".";
    case Kind::invalidFile: return "The model file " + subject_ + " is invalid: " + detail_ + ".";
    case Kind::unsupportedModelType: return "The model type \"" + subject_ + "\" is not supported.";
    case Kind::noWeights: return "The model folder holds no .safetensors weights.";
    case Kind::missingShard: return "The weight index names the file " + subject_ + ", which the model folder does not hold.";
    case Kind::duplicateTensor: return "The tensor \"" + subject_ + "\" appears in more than one weight file.";
    case Kind::quantizationMismatch: return "The quantisation of \"" + subject_ + "\" does not fit the model: " + detail_ + ".";
    case Kind::invalidTensor: return "The checkpoint tensor \"" + subject_ + "\" cannot be loaded: " + detail_ + ".";
    }
    // Reached only when kind_ holds a value outside the enumerators, since each case returns.
    return genericErrorDescription("KORVELModels", "ModelLoadingError", static_cast<int>(kind_));
}

}  // namespace korvel::models

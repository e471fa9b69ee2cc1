/*
 * Builds the error's readable message by wrapping its code in fixed text.
 */
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel {

std::string KORVELFlashError::description() const {
    return "The Qwen Bright-Arc request could not continue (" + code + ").";
}

}  // namespace korvel

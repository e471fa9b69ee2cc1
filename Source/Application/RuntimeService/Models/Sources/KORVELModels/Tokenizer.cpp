/*
 * Supplies the text that a missing chat template error reports.
 */
#include "KORVELModels/Tokenizer.h"

namespace korvel::models {

std::string MissingChatTemplateError::description() const { return "The model’s tokenizer has no chat template."; }

}  // namespace korvel::models

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELModels/LMInput.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::runtime {

// How the engine counts a prompt's tokens, the same way before a request is admitted and when it
// runs, so that the admitted count is the count generated from.
namespace PromptTokenCount {

// A prepared input's count: the first of its sequence lengths when the processor gave any, else
// the number of its tokens.
std::int64_t ofPreparedInput(const models::LMInput& input);

// The tokens of `tokenizer`'s chat template over the one message {"role": "user", "content":
// prompt} with no tools and `additionalContext`. Without a chat template: MissingChatTemplateError
// when `templateRequired`, else the plain encoding of the prompt (special tokens added). Runs on
// the model library's input-preparation threads and resumes the awaiting task on its executor.
Task<std::int64_t> ofChatTemplate(std::shared_ptr<const models::Tokenizer> tokenizer, std::string prompt,
                                  std::optional<JSON> additionalContext, bool templateRequired);

}  // namespace PromptTokenCount

}  // namespace korvel::runtime

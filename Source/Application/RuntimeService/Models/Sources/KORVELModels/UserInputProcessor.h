#pragma once

#include "KORVELModels/LMInput.h"
#include "KORVELModels/UserInput.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel::models {

// Turns what a caller asks into what a model computes from: renders the chat template, encodes
// the prompt and prepares the media. A model container holds one and may replace it. Processors
// hold no per-call state, so several `prepare` tasks may run at once, on any executor.
class UserInputProcessor {
public:
    virtual ~UserInputProcessor() = default;

    // Throws what the template, the tokenizer or the media reading throw.
    virtual Task<LMInput> prepare(UserInput input) const = 0;
};

}  // namespace korvel::models

#pragma once

#include <memory>

#include "KORVELModels/MessageGenerator.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"

namespace korvel::models {

// The input processor of text-only language models: the prompt's messages rendered through the
// tokenizer's chat template with the input's tools and additional context, as tokens [N]. A
// tokenizer without a chat template gets the messages' contents joined by "\n\n" in the
// tokenizer's plain encoding instead. Images, video and audio are refused with ModelError.
// Immutable; any number of `prepare` calls may run at once.
class LanguageModelInputProcessor final : public UserInputProcessor {
public:
    LanguageModelInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                std::shared_ptr<const MessageGenerator> messageGenerator = MessageGenerator::standard());

    Task<LMInput> prepare(UserInput input) const override;
    // The same work on the calling thread.
    LMInput prepareNow(const UserInput& input) const;

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::shared_ptr<const MessageGenerator> messageGenerator_;
};

}  // namespace korvel::models

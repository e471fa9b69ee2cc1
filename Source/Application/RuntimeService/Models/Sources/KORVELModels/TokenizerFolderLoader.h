#pragma once

#include "KORVELModels/TokenizerLoader.h"

namespace korvel::models {

// The tokenizer loader of installed models: the tokenizer package's tokenizer read from the
// model folder itself, strictly and locally (nothing is downloaded, an unsupported component is
// refused), wrapped in a TokenizerBridge. Stateless; any thread may use it.
class TokenizerFolderLoader final : public TokenizerLoader {
public:
    // Throws KORVELTokenizerError or KORVELChatTemplateError as `KORVELTokenizer::load` does.
    std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const override;
};

}  // namespace korvel::models

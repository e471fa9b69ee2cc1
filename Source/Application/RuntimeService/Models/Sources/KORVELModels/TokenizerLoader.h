#pragma once

#include <filesystem>
#include <memory>

#include "KORVELModels/Tokenizer.h"

namespace korvel::models {

// Makes the tokenizer of a model folder. The model factories call it once per load, on the
// loading thread, with the folder they load from; it throws what keeps it from loading.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const = 0;
};

}  // namespace korvel::models

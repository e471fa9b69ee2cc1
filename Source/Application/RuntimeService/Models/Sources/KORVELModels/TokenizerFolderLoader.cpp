/*
 * Loads the package's tokenizer from a folder and returns it behind the library's interface, with
 * the bridge sharing its ownership.
 */
#include "KORVELModels/TokenizerFolderLoader.h"

#include "KORVELModels/TokenizerBridge.h"

namespace korvel::models {

std::shared_ptr<const Tokenizer> TokenizerFolderLoader::load(const std::filesystem::path& directory) const {
    auto upstream = std::make_shared<const KORVELTokenizer>(KORVELTokenizer::load(directory));
    return std::make_shared<const TokenizerBridge>(std::move(upstream));
}

}  // namespace korvel::models

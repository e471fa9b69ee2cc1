#pragma once

#include <filesystem>
#include <string>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel::runtime::fixtures {

// An installable catalogue record for the Llama 3.2 layout checkpoint written into `folder`
// (models::fixtures::writeLlama32LayoutCheckpoint) at `revision`: its six files in the published
// manifest's order with their sizes and SHA-256 as written, a context window of 4096 tokens and a
// small measured envelope and transient allowance that a 4 GiB budget admits. Throws when a file
// cannot be read.
CuratedModel llama32LayoutCatalogueModel(const std::filesystem::path& folder, const std::string& modelID, const std::string& repository,
                                         const std::string& revision);

}  // namespace korvel::runtime::fixtures

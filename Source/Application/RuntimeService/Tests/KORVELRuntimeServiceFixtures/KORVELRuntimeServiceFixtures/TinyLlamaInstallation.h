#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel::runtime::fixtures {

// The tiny Llama network the runtime's own tests run end to end: random weights, the Qwen 3
// fixture tokenizer over its whole vocabulary, a context window of 4096 tokens.
nlohmann::json tinyLlamaConfiguration();

// What `installTinyLlama` installed.
struct TinyLlamaInstallation {
    std::string modelID;
    std::string revision;
    // The catalogue entry naming it.
    CuratedModel model;
    std::filesystem::path modelFolder;
};

// The catalogue entry of an installed tiny model: approved, pinned at `revision`, with a small
// measured envelope and transient allowance so that a 4 GiB default budget admits it.
CuratedModel tinyLlamaCatalogueModel(const std::string& modelID, const std::string& revision);

// Installs a tiny Llama checkpoint as a curated model: writes the checkpoint with its tokenizer to
// `storageRoot`/Models/<model ID>/ with the KORVELInstallation.json that ties it to `revision`,
// and, when `resourcesFolder` is not empty, a PublicCuratedModels.json naming it there (the
// folder KORVEL_RESOURCES_DIR points the runtime at). Needs the fixtures folder (see
// models::fixtures::fixturesConfigured). Throws what writing the files throws.
TinyLlamaInstallation installTinyLlama(const std::filesystem::path& storageRoot, const std::filesystem::path& resourcesFolder,
                                       const std::string& modelID = "CM-TINY-LLAMA-1",
                                       const std::string& revision = "0123456789abcdef0123456789abcdef01234567");

}  // namespace korvel::runtime::fixtures

/*
 * Puts a small Llama model on disk in the layout of an installed curated model. installTinyLlama
 * builds the catalogue entry, writes the checkpoint from tinyLlamaConfiguration, adds the
 * installation record and, on request, a catalogue that lists just this model. Model ID,
 * repository and revision are taken from the same values throughout, so that record and catalogue
 * agree.
 */
#include "KORVELRuntimeServiceFixtures/TinyLlamaInstallation.h"

#include <fstream>

#include "KORVELModelFixtures/ModelFixtures.h"

namespace korvel::runtime::fixtures {

namespace {

// Creates missing parent folders first and replaces a file that is already there.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush hands buffered bytes to the system while the stream's state can still be checked;
    // an error in the destructor would go unnoticed. A failed open ends up here too, because the
    // stream is then already in a failed state.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

nlohmann::json tinyLlamaConfiguration() {
    // The sizes depend on one another: 4 heads of head_dim 32 make the hidden size of 128, and 2
    // key/value heads mean that two query heads share one. The vocabulary size comes from the
    // tokenizer fixture, so that token IDs stay within the embedding table.
    return {{"model_type", "llama"},
            {"vocab_size", models::fixtures::qwen3FixtureVocabularySize},
            {"hidden_size", 128},
            {"num_hidden_layers", 2},
            {"num_attention_heads", 4},
            {"num_key_value_heads", 2},
            {"head_dim", 32},
            {"intermediate_size", 256},
            {"rms_norm_eps", 1e-5},
            {"rope_theta", 10000},
            {"max_position_embeddings", 4096},
            {"hidden_act", "silu"},
            {"tie_word_embeddings", true}};
}

CuratedModel tinyLlamaCatalogueModel(const std::string& modelID, const std::string& revision) {
    CuratedModel model{modelID, "korvel-test/" + modelID, "Tiny Llama", revision};
    model.publisher = "KORVEL Test";
    model.contextWindowTokens = 4096;
    model.maximumOutputTokens = 4096;
    model.role = CuratedModel::Role::general;
    model.licence = "Apache-2.0";
    model.commercialUse = "Commercial use permitted.";
    model.evidenceState = "verified";
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    // Size and digest are constants, not read from a folder, so the entry can be built without any
    // checkpoint on disk.
    model.files = {{"config.json", 400, std::string(64, 'b')}};
    model.runtimeProfile = CuratedModelRuntimeProfile{.requiredBytes = 64ULL << 20,
                                                      .evidenceID = "KORVEL-TEST-TINY-LLAMA",
                                                      .transientRequestAllowanceBytes = 256ULL << 20};
    model.inputModalities = std::vector{KORVELModelInputModality::text};
    return model;
}

TinyLlamaInstallation installTinyLlama(const std::filesystem::path& storageRoot, const std::filesystem::path& resourcesFolder,
                                       const std::string& modelID, const std::string& revision) {
    TinyLlamaInstallation installed{modelID, revision, tinyLlamaCatalogueModel(modelID, revision),
                                    storageRoot / "Models" / modelID};
    models::fixtures::writeCheckpoint(installed.modelFolder, tinyLlamaConfiguration());
    // The repository is copied from the catalogue entry instead of being built again, which keeps
    // the two from drifting apart.
    writeText(installed.modelFolder / "KORVELInstallation.json",
              nlohmann::json{{"schemaVersion", 1}, {"modelID", modelID}, {"repository", installed.model.repository},
                             {"revision", revision}}
                  .dump());
    // An empty path means that the caller supplies the catalogue, for example one that lists
    // several models.
    if (!resourcesFolder.empty()) {
        const CuratedModelCatalogue catalogue{.schemaVersion = 1, .acknowledgementVersion = "terms-test",
                                              .models = {installed.model}};
        writeText(resourcesFolder / "PublicCuratedModels.json", toJSON(catalogue).dump());
    }
    return installed;
}

}  // namespace korvel::runtime::fixtures

/*
 * Builds a catalogue record from checkpoint files already on disk. The descriptive fields are
 * fixed, while the file list is computed by reading and hashing what the folder holds, so the
 * checkpoint must be written first. A later change to a file leaves the record with an outdated
 * size or digest.
 */
#include "KORVELRuntimeServiceFixtures/Llama32LayoutCatalogueModel.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "KORVELModelFixtures/Llama32Layout.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::runtime::fixtures {

CuratedModel llama32LayoutCatalogueModel(const std::filesystem::path& folder, const std::string& modelID, const std::string& repository,
                                         const std::string& revision) {
    CuratedModel model{modelID, repository, "Llama 3.2 layout", revision};
    model.publisher = "KORVEL Test";
    model.contextWindowTokens = 4096;
    model.maximumOutputTokens = 4096;
    model.role = CuratedModel::Role::general;
    model.licence = "Apache-2.0";
    model.commercialUse = "Commercial use permitted.";
    model.evidenceState = "pinnedRevision";
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    for (const char* name : models::fixtures::llama32LayoutFiles) {
        // Binary mode keeps the bytes exactly as stored, so that size and digest describe the file
        // itself.
        std::ifstream in(folder / name, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + (folder / name).string());
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Size and digest come from the same buffer, so they describe one reading of the file. The
        // push order follows llama32LayoutFiles.
        model.files.push_back({name, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
    }
    // 64ULL << 20 is 67,108,864 bytes (64 MiB) and 256ULL << 20 is 268,435,456 bytes (256 MiB).
    model.runtimeProfile = CuratedModelRuntimeProfile{.requiredBytes = 64ULL << 20,
                                                      .evidenceID = "KORVEL-TEST-LLAMA32-LAYOUT",
                                                      .transientRequestAllowanceBytes = 256ULL << 20};
    model.inputModalities = std::vector{KORVELModelInputModality::text};
    return model;
}

}  // namespace korvel::runtime::fixtures

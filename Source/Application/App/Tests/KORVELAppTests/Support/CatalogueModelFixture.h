#pragma once

// Catalogue models for the Local models presentation and views: installable, with an immutable
// manifest of one 4 GiB file, a 131,072-token context, text and image input and a runtime profile
// of 6 GiB, so that the derived Local budget requirement is 8 GiB (a budget of 9 fits).

#include <cstdint>
#include <string>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel::test {

inline constexpr std::int64_t testGiB = 1073741824;

inline CuratedModel catalogueTestModel(const std::string& id, const std::string& name) {
    CuratedModel model;
    model.id = id;
    model.repository = "korvel-test/" + id;
    model.displayName = name;
    model.publisher = "Korvel Labs";
    model.revision = std::string(40, 'a');
    model.contextWindowTokens = 131072;
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    model.files = {CuratedModelFile{"model.safetensors", 4 * testGiB, std::string(64, 'b')}};
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = 6 * static_cast<std::uint64_t>(testGiB);
    profile.evidenceID = "KORVEL-TEST-1";
    model.runtimeProfile = profile;
    model.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::image};
    model.licence = "Test licence";
    model.commercialUse = "Allowed";
    return model;
}

}  // namespace korvel::test

/*
 * Builds models and catalogues that pass validation as they stand, so a test can break one thing
 * and know the cause of the failure. The catalogue helpers are layered: fixtureCatalogue()
 * assembles models from installableModel() and blockedModel(), and the non-commercial record is an
 * installable one with a few fields replaced. Nothing is shared, since each call returns new
 * values that the caller may change.
 */
#pragma once

// Small catalogues built in code: a valid fallback, a valid general model and a blocked listing.
// Tests change one thing and look at the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel::test {

// Typed as 64-bit so that products such as 186 * GiB are not worked out in int, where they would
// overflow.
inline constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// The allowance and reservation are not set here; tests that need them fill them in on the
// returned value.
inline CuratedModelRuntimeProfile profileOf(std::uint64_t requiredBytes, bool protectsFallback = false) {
    return {.requiredBytes = requiredBytes, .evidenceID = "KORVEL-BENCH-7", .protectsFallback = protectsFallback};
}

inline CuratedModel installableModel(std::string id, CuratedModel::Role role = CuratedModel::Role::general) {
    CuratedModel model{id, "example-org/" + id, "Model " + id, std::string(40, 'a')};
    model.publisher = "Example Org";
    model.contextWindowTokens = 8192;
    model.maximumOutputTokens = 4096;
    model.role = role;
    model.licence = "Apache-2.0";
    model.commercialUse = "Commercial use permitted.";
    model.evidenceState = "verified";
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    // One digest is upper case on purpose of coverage: the manifest rule accepts either case,
    // unlike a media reference, which wants lower case.
    model.files = {{"config.json", 812, std::string(64, 'b')}, {"model.safetensors", 2000000000, std::string(64, 'C')}};
    // The fallback flag follows the role, so the two cannot disagree in a fixture.
    model.runtimeProfile = profileOf(3 * GiB, role == CuratedModel::Role::protectedFallback);
    model.inputModalities = std::vector{KORVELModelInputModality::text};
    return model;
}

// Leaves out both revision and files, the pair that a blocked record must have together or not at
// all.
inline CuratedModel blockedModel(std::string id) {
    CuratedModel model{id, "example-org/" + id, "Model " + id, std::nullopt};
    model.publisher = "Example Org";
    model.role = CuratedModel::Role::advanced;
    model.licence = "Custom";
    model.commercialUse = "See the publisher's terms.";
    model.evidenceState = "pending";
    model.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence;
    model.inputModalities = std::vector{KORVELModelInputModality::text, KORVELModelInputModality::image};
    return model;
}

// The one record allowed to be installable for non-commercial use, set up so it passes.
inline CuratedModel nonCommercialModel() {
    auto model = installableModel(std::string(CuratedModelCatalogue::nonCommercialModelID),
                                  CuratedModel::Role::alternativeGeneral);
    model.eligibility = CuratedModel::Eligibility::installableNonCommercialInternalCandidate;
    model.commercialUse = "Research licence: non-commercial use only.";
    return model;
}

inline CuratedModelCatalogue catalogueOf(std::vector<CuratedModel> models) {
    return {.schemaVersion = 1, .acknowledgementVersion = "terms-2026-01", .models = std::move(models)};
}

// Tests reach these models by index, so the order is part of the contract; add new ones at the
// end.
inline CuratedModelCatalogue fixtureCatalogue() {
    return catalogueOf({installableModel("CM-FALLBACK-1", CuratedModel::Role::protectedFallback),
                        installableModel("CM-GENERAL-1"), blockedModel("CM-BLOCKED-1")});
}

}  // namespace korvel::test

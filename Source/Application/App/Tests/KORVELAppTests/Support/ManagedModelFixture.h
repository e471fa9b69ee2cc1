/*
 * Builds a small model, wraps it in a catalogue, derives a download job from it and names its
 * staging folder, with fixed values so that the pieces agree. The job and the folder path copy the
 * model's ID and revision when they are made, so a test that alters the model must do so before
 * deriving them.
 */
#pragma once

// Small catalogue models and staging files for the tests of the Local model files (journals,
// queue, staging, installation and acknowledgement records).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelDownloadJob.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel::test {

inline constexpr const char* fixtureRevision = "0123456789abcdef0123456789abcdef01234567";

// The default files declare 100 and 300 bytes, 400 in all, and the second lies in a subfolder, so
// code that walks the list also meets a nested path.
inline CuratedModel fixtureModel(std::string id, std::vector<CuratedModelFile> files = {{"a.bin", 100, std::string(64, 'a')},
                                                                                        {"sub/c.bin", 300, std::string(64, 'c')}}) {
    CuratedModel model{std::move(id), "example/model", "Example Model", std::string(fixtureRevision)};
    model.publisher = "Example";
    model.licence = "Apache-2.0";
    model.commercialUse = "Permitted";
    model.eligibility = CuratedModel::Eligibility::installableCandidate;
    model.files = std::move(files);
    return model;
}

// The default acknowledgement version equals the one fixtureJob writes; pass another to get a
// catalogue that disagrees with the job.
inline CuratedModelCatalogue fixtureCatalogue(std::vector<CuratedModel> models, std::string acknowledgementVersion = "2025-01") {
    CuratedModelCatalogue catalogue;
    catalogue.schemaVersion = 1;
    catalogue.acknowledgementVersion = std::move(acknowledgementVersion);
    catalogue.models = std::move(models);
    return catalogue;
}

// The text must parse, since the result is dereferenced at once.
inline Date fixtureDate(const char* iso8601) { return *Date::parseISO8601(iso8601); }

// A valid journal of `model` as the installer would write it.
inline ManagedModelDownloadJob fixtureJob(const CuratedModel& model) {
    ManagedModelDownloadJob job;
    // The ID is fixed, so jobs made for different models share it; a test that needs distinct jobs
    // must replace it.
    job.jobID = *UUID::parse("6F1B1C2E-2B7A-4F3A-9C55-0D8E1E3F4A5B");
    job.modelID = model.id;
    job.repository = model.repository;
    job.revision = *model.revision;
    job.manifestSHA256 = ManagedModelDownloadJournal::manifestSHA256(model);
    job.acknowledgementVersion = "2025-01";
    job.totalBytes = LocalModelLibrary::declaredInstalledBytes(model);
    job.retainedBytes = 0;
    job.state = ManagedModelDownloadJobState::waitingForNetwork;
    job.createdAt = fixtureDate("2025-06-01T09:15:30Z");
    job.updatedAt = fixtureDate("2025-06-01T09:20:00Z");
    return job;
}

// A file of `size` bytes ('x'), parents created.
inline void writeSizedFile(const std::filesystem::path& path, std::size_t size, char fill = 'x') {
    writeFile(path, std::string(size, fill));
}

// Only composes the path and creates nothing. The model must have a revision; ID "m" with revision
// "abc" gives ".install-m-abc" under the root.
inline std::filesystem::path stagingFolder(const CuratedModel& model, const std::filesystem::path& root) {
    return root / (".install-" + model.id + "-" + *model.revision);
}

}  // namespace korvel::test

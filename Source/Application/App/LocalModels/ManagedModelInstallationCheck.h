#pragma once

// Whether a folder holds a complete installation of a catalogue model, judged from the disk alone:
// its "KORVELInstallation.json" names exactly this model revision and every manifest file has its
// declared size. Contents are not hashed. Never fails; any thread.
//
// Inside LocalModelLibrary and its subclasses the member `isInstalled(modelID)` hides this
// function: call it as `korvel::isInstalled(model, directory)`.

#include <filesystem>

#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel {

// True only when the model has a revision; the record is a regular file (not a link) of 1 to
// 1,048,576 bytes that decodes with schema 1 and the model's identifier, repository and revision;
// and each manifest path, joined safely under `directory`, is a regular file of exactly its
// declared size. A model without files needs only the record.
bool isInstalled(const CuratedModel& model, const std::filesystem::path& directory);

}  // namespace korvel

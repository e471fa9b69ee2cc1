#pragma once

// Whether the person accepted a curated model's current terms: an acknowledgement record of the
// core's ModelAcknowledgementStore counts only while the catalogue's licence, commercial-use
// statement, publisher, repository, revision and acknowledgement version are those the person
// saw. Stateless; any thread (the library calls it on the main thread, for display too).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel {

// The digest an acknowledgement of the model's current terms carries (the core's
// `termsDigestSHA256`); none without a revision.
std::optional<std::string> currentTermsDigest(const CuratedModel& model, std::string_view acknowledgementVersion);

// The folder that holds "Compliance": the parent of a models folder named "Models", otherwise the
// models folder itself (a library built for tests over another folder keeps it inside).
std::filesystem::path acknowledgementDataRoot(const std::filesystem::path& modelsRoot);

// True when a record in "Compliance/ModelAcknowledgements/<model id>/" under `dataRoot` is of
// schema 1, names the model's identity and terms, the catalogue's acknowledgement version,
// "SHA-256" and the current digest, and has both consents. Each ".json" entry is read alone (not
// through a link, at most 1 MiB) and skipped when it cannot be read or decoded, so one bad file
// hides no other. False without a revision, without a catalogue, or without the folder.
bool hasAcceptedAcknowledgement(const CuratedModel& model, const CuratedModelCatalogue& catalogue, const std::filesystem::path& dataRoot);
bool hasAcceptedAcknowledgement(const CuratedModel& model, const std::optional<CuratedModelCatalogue>& catalogue,
                                const std::filesystem::path& dataRoot);

}  // namespace korvel

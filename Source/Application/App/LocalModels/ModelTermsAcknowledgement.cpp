/*
 * Searches a model's acknowledgement folder for one record that matches its current terms. The
 * digest is computed once from the model and the catalogue's acknowledgement version, then each
 * readable record is decoded and compared field by field in counts. The first match ends the
 * search; nothing is cached, so each call reads the disk again.
 */
#include "LocalModels/ModelTermsAcknowledgement.h"

#include <exception>
#include <system_error>

#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "LocalModels/ManagedModelPaths.h"
#include "LocalModels/ManagedModelRecordFile.h"

namespace korvel {

std::optional<std::string> currentTermsDigest(const CuratedModel& model, std::string_view acknowledgementVersion) {
    if (!model.revision) return std::nullopt;
    return termsDigestSHA256(model, acknowledgementVersion);
}

std::filesystem::path acknowledgementDataRoot(const std::filesystem::path& modelsRoot) {
    // A trailing slash leaves the filename empty, so it is stripped first: "/data/Models/" becomes
    // "/data/Models", and the result is "/data". The has_relative_path test stops the loop at "/",
    // whose parent is itself.
    std::filesystem::path root = modelsRoot;
    while (!root.has_filename() && root.has_relative_path()) root = root.parent_path();  // "…/Models/"
    if (root.filename() == "Models") return root.parent_path();
    return root;
}

namespace {

// The model must have a revision, since it is dereferenced here; the caller makes sure of that by
// requiring a digest first.
bool counts(const ModelAcknowledgementRecord& record, const CuratedModel& model, std::string_view acknowledgementVersion,
            std::string_view digest) {
    return record.schemaVersion == 1 && record.modelID == model.id && record.repository == model.repository &&
           record.revision == *model.revision && record.publisher == model.publisher && record.licence == model.licence &&
           record.commercialUse == model.commercialUse && record.acknowledgementVersion == acknowledgementVersion &&
           record.termsDigestAlgorithm == "SHA-256" && record.termsDigestSHA256 == digest && record.acceptedTerms &&
           record.authorizedNetworkDownload;
}

}  // namespace

bool hasAcceptedAcknowledgement(const CuratedModel& model, const CuratedModelCatalogue& catalogue, const std::filesystem::path& dataRoot) {
    const auto digest = currentTermsDigest(model, catalogue.acknowledgementVersion);
    // The identifier becomes a folder name below, so one such as ".." must not lead out of the
    // acknowledgements folder.
    if (!digest || !ManagedModelPaths::isSingleComponent(model.id)) return false;
    const std::filesystem::path folder =
        dataRoot / "Compliance" / std::string(ModelAcknowledgementStore::directoryName) / model.id;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return false;
    // Declared outside the loop so that it is still alive during every decode below.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return false;
        if (entries->path().extension() != ".json") continue;
        const auto text = readManagedModelRecordFile(entries->path());
        if (!text) continue;
        ModelAcknowledgementRecord record;
        try {
            record = decodeJSONText<ModelAcknowledgementRecord>(*text);
        } catch (const std::exception&) {
            continue;
        }
        if (counts(record, model, catalogue.acknowledgementVersion, *digest)) return true;
    }
    return false;
}

bool hasAcceptedAcknowledgement(const CuratedModel& model, const std::optional<CuratedModelCatalogue>& catalogue,
                                const std::filesystem::path& dataRoot) {
    // The dereferenced catalogue selects the overload above, so this does not call itself.
    return catalogue && hasAcceptedAcknowledgement(model, *catalogue, dataRoot);
}

}  // namespace korvel

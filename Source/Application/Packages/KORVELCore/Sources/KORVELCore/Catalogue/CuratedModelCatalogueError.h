#pragma once

#include <optional>
#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// Why a curated catalogue may not be used. The per-model cases name the first offending model.
// No text of its own: callers choose the words shown to people.
class CuratedModelCatalogueError final : public Error {
public:
    enum class Case {
        invalidInstallableRecord,
        invalidBlockedRecord,
        invalidTermsLinks,
        invalidMemoryRecommendation,
        invalidInformationSummary,
        invalidUpstreamFootprintEstimate,
        invalidInputModalities,
        invalidTokenCapabilities,
        invalidReasoningOutputContract,
        unsupportedSchema,
        invalidExclusiveCatalogue,
    };

    // One of the nine per-model cases.
    static CuratedModelCatalogueError forModel(Case kind, std::string modelID) {
        return CuratedModelCatalogueError(kind, std::move(modelID));
    }
    static CuratedModelCatalogueError unsupportedSchema() { return CuratedModelCatalogueError(Case::unsupportedSchema, {}); }
    static CuratedModelCatalogueError invalidExclusiveCatalogue() {
        return CuratedModelCatalogueError(Case::invalidExclusiveCatalogue, {});
    }

    Case kind() const { return case_; }
    // The offending model's id; absent for the two catalogue-wide cases.
    const std::optional<std::string>& modelID() const { return modelID_; }
    std::string description() const override;

    friend bool operator==(const CuratedModelCatalogueError& a, const CuratedModelCatalogueError& b) {
        return a.case_ == b.case_ && a.modelID_ == b.modelID_;
    }

private:
    CuratedModelCatalogueError(Case kind, std::optional<std::string> modelID)
        : case_(kind), modelID_(std::move(modelID)) {}

    Case case_;
    std::optional<std::string> modelID_;
};

}  // namespace korvel

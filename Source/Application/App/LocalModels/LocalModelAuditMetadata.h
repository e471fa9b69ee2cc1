#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel {

// What the curated catalogue says about one Local model identity (an identifier at one revision)
// that served a request: its names, publisher and terms. Plain value; any thread.
struct LocalModelAuditMetadata {
    std::string modelID;
    std::string displayName;
    std::string publisher;
    std::string repository;
    std::string revision;
    std::string licence;
    std::string commercialUse;
    std::vector<CuratedModelTermsLink> termsLinks;  // empty when the model lists none

    // The first catalogue model with exactly this identifier and a pinned revision equal to
    // `revision`; a model without a revision never matches. None without a catalogue (null).
    static std::optional<LocalModelAuditMetadata> resolve(std::string_view modelID, std::string_view revision,
                                                          const CuratedModelCatalogue* catalogue);

    friend bool operator==(const LocalModelAuditMetadata&, const LocalModelAuditMetadata&) = default;
};

}  // namespace korvel

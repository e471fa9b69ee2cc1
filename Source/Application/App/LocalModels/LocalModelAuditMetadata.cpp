/*
 * Finds the catalogue entry for an identifier at an exact revision and copies its names and terms
 * into a value that owns its strings.
 */
#include "LocalModels/LocalModelAuditMetadata.h"

namespace korvel {

std::optional<LocalModelAuditMetadata> LocalModelAuditMetadata::resolve(std::string_view modelID, std::string_view revision,
                                                                        const CuratedModelCatalogue* catalogue) {
    if (catalogue == nullptr) return std::nullopt;
    for (const CuratedModel& model : catalogue->models) {
        // An entry with the right identifier but another revision is skipped, not treated as the
        // end of the search, so a later entry can still match.
        if (model.id != modelID || !model.revision || *model.revision != revision) continue;
        return LocalModelAuditMetadata{
            .modelID = model.id,
            .displayName = model.displayName,
            .publisher = model.publisher,
            .repository = model.repository,
            .revision = std::string(revision),
            .licence = model.licence,
            .commercialUse = model.commercialUse,
            .termsLinks = model.termsLinks.value_or(std::vector<CuratedModelTermsLink>{}),
        };
    }
    return std::nullopt;
}

}  // namespace korvel

/*
 * Joins the catalogue with the library's install states and builds one plain record for each
 * installed model that can be disclosed. A model drops out silently at the first test it fails
 * (state, revision, page address), so the list can be shorter than the number of installed models.
 * The result is a snapshot: later changes in the library do not reach it.
 */
#include "Application/LocalModelsPresentation/InstalledModelDisclosure.h"

#include "KORVELCore/Catalogue/TermsLinkURL.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"

namespace korvel {

std::vector<InstalledModelDisclosure> InstalledModelDisclosure::records(const LocalModelLibrary& library) {
    std::vector<InstalledModelDisclosure> result;
    const auto& catalogue = library.catalogue();
    if (!catalogue) return result;
    const auto& states = library.states();
    const std::optional<std::string> preferred = library.preferredSessionModelID();
    const std::optional<std::string> fallback = library.protectedFallbackModelID();
    for (const CuratedModel& model : catalogue->models) {
        const auto state = states.find(model.id);
        // A model without an entry in the states is treated as not installed.
        if (state == states.end() || state->second.kind() != LocalModelState::Case::installed) continue;
        if (!model.revision) continue;
        std::string page = "https://" + std::string(ModelAcknowledgementStore::networkHost) + "/" + model.repository;
        // The repository is catalogue text pasted into an address, so the finished string is
        // tested before a record can carry it.
        if (!isHTTPSTermsLinkURL(page)) continue;
        InstalledModelDisclosure record;
        record.id = model.id;
        record.displayName = model.displayName;
        record.publisher = model.publisher;
        record.repository = model.repository;
        record.revision = *model.revision;
        record.licence = model.licence;
        record.commercialUse = model.commercialUse;
        record.termsLinks = model.termsLinks.value_or(std::vector<CuratedModelTermsLink>{});
        record.modelPage = std::move(page);
        record.declaredInstalledBytes = LocalModelLibrary::declaredInstalledBytes(model);
        if (model.runtimeProfile) record.validatedEnvelopeBytes = model.runtimeProfile->requiredBytes;
        // An empty optional never equals a string, so without a preferred model this stays false
        // in every record. One model may hold both roles.
        record.isDefault = preferred == model.id;
        record.isProtectedFallback = fallback == model.id;
        result.push_back(std::move(record));
    }
    return result;
}

}  // namespace korvel

/*
 * Turns a curated catalogue into two maps under the same model ids: the model records, and the
 * memory envelopes derived from their runtime profiles. The constructor does all checking and
 * fills both maps in one pass; after that the two lookups only read them.
 */
#include "KORVELCore/Catalogue/RuntimeModelRegistry.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

std::string RuntimeModelRegistryError::description() const {
    return genericErrorDescription("KORVELCore", "RuntimeModelRegistryError", static_cast<int>(case_));
}

RuntimeModelRegistry::RuntimeModelRegistry(const CuratedModelCatalogue& catalogue) {
    using Case = RuntimeModelRegistryError::Case;
    catalogue.validate();

    ModelMap models;
    EnvelopeMap envelopes;
    for (const auto& model : catalogue.models) {
        if (!model.isInstallableInBundledCatalogue()) continue;
        // Both optionals are tested here because the profile is dereferenced just below and the
        // revision when the envelope is filled.
        if (!model.revision) throw RuntimeModelRegistryError::forModel(Case::missingRevision, model.id);
        if (!model.runtimeProfile) throw RuntimeModelRegistryError::forModel(Case::missingRuntimeProfile, model.id);
        const auto& profile = *model.runtimeProfile;
        const bool isFallbackRole = model.role == CuratedModel::Role::protectedFallback;
        // The fallback flag must agree with the role both ways: a protectedFallback model whose
        // profile says false is refused, and so is any other model whose profile says true.
        if (profile.requiredBytes == 0 || unicode::isWhitespaceOnly(profile.evidenceID) ||
            profile.protectsFallback != isFallbackRole) {
            throw RuntimeModelRegistryError::forModel(Case::invalidRuntimeProfile, model.id);
        }
        // The evidence id is kept exactly as written: it names a measurement, it is not display text.
        envelopes.emplace(model.id, LocalMemoryEnvelope{.modelID = model.id,
                                                        .revision = *model.revision,
                                                        .requiredBytes = profile.requiredBytes,
                                                        .evidenceID = profile.evidenceID,
                                                        .protectsFallback = profile.protectsFallback});
        models.emplace(model.id, model);
    }
    // A catalogue whose records were all skipped gets through the loop without an error, so this
    // check is what keeps an empty registry from existing.
    if (models.empty()) throw RuntimeModelRegistryError::noInstallableModels();
    modelsByID_ = std::move(models);
    envelopesByID_ = std::move(envelopes);
}

const CuratedModel* RuntimeModelRegistry::model(std::string_view id) const {
    const auto found = modelsByID_.find(id);
    // The pointer refers into the map, so it is valid only while this registry lives and is not
    // assigned to.
    return found == modelsByID_.end() ? nullptr : &found->second;
}

const LocalMemoryEnvelope* RuntimeModelRegistry::envelope(std::string_view id) const {
    const auto found = envelopesByID_.find(id);
    return found == envelopesByID_.end() ? nullptr : &found->second;
}

}  // namespace korvel

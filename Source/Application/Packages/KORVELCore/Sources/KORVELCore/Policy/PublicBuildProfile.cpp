/*
 * Decodes a public build profile and accepts it only if it agrees with the catalogues and
 * approvals passed beside it. Checks run from raw JSON shape to typed values, then to the
 * approvals cross-check and last to the distribution flags. The first failure throws, so a
 * returned profile has passed them all.
 */
#include "KORVELCore/Policy/PublicBuildProfile.h"

#include "KORVELCore/Policy/BuildProfileCoding.h"
#include "KORVELCore/Policy/StrictJSONShape.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

JSON toJSON(const PublicBuildProfile& profile) { return buildProfileCoding::encode(profile); }

void fromJSON(const JSON& json, PublicBuildProfile& out) { buildProfileCoding::decode(json, out); }

PublicBuildProfile PublicBuildProfileLoader::decodeStrictly(
    std::string_view profileData, std::string_view featureCatalogueData, const FeatureCatalogue& featureCatalogue,
    std::string_view modelCatalogueData, const CuratedModelCatalogue& modelCatalogue,
    std::string_view modelApprovalsData, const PublicModelApprovalManifest& modelApprovals) {
    using E = PublicBuildProfileError;
    const JSON document = readJSON(profileData);
    // This has to come before the lookups below, since operator[] on a const document needs the
    // key to be present.
    if (!strictJSON::hasExactKeys(document, buildProfileCoding::keys)) {
        throw E(E::Case::invalidShape);
    }
    if (!strictJSON::isInt64(document["schemaVersion"]) || !strictJSON::isInt64(document["policyVersion"]) ||
        !document["profile"].is_string() || !document["featureCatalogueSHA256"].is_string() ||
        !document["modelCatalogueSHA256"].is_string() || !document["modelApprovalsSHA256"].is_string() ||
        !document["distributionAuthorized"].is_boolean()) {
        throw E(E::Case::invalidShape);
    }
    const auto profile = decodeJSON<PublicBuildProfile>(document);

    // Digests are compared as text over the raw bytes, so even a changed space in a catalogue file
    // is refused.
    if (profile.schemaVersion != 1 || profile.profile != PublicBuildProfile::profileIdentifier ||
        profile.policyVersion != 2 || featureCatalogue.schemaVersion != 2 || featureCatalogue.policyVersion != 2 ||
        SHA256::hex(featureCatalogueData) != profile.featureCatalogueSHA256 ||
        SHA256::hex(modelCatalogueData) != profile.modelCatalogueSHA256 ||
        SHA256::hex(modelApprovalsData) != profile.modelApprovalsSHA256) {
        throw E(E::Case::invalidConfiguration);
    }
    PublicModelApprovalManifestLoader::validate(modelApprovals, modelCatalogue);
    // Both flags must agree. Profile true with manifest false gives distributionNotAuthorized, and
    // profile false with manifest true gives invalidConfiguration. When both are true, one model
    // still marked engineeringCandidate is enough to refuse the profile.
    if (profile.distributionAuthorized) {
        if (!modelApprovals.commercialDistributionAuthorized) throw E(E::Case::distributionNotAuthorized);
        for (const auto& approval : modelApprovals.models) {
            if (!authorizesCommercialDistribution(approval.disposition)) throw E(E::Case::distributionNotAuthorized);
        }
    } else if (modelApprovals.commercialDistributionAuthorized) {
        throw E(E::Case::invalidConfiguration);
    }
    return profile;
}

}  // namespace korvel

// Covers the same seven fields as the defaulted equality, so equal profiles hash alike.
std::size_t std::hash<korvel::PublicBuildProfile>::operator()(const korvel::PublicBuildProfile& p) const noexcept {
    return korvel::hashValues(p.schemaVersion, p.profile, p.policyVersion, p.featureCatalogueSHA256,
                              p.modelCatalogueSHA256, p.modelApprovalsSHA256, p.distributionAuthorized);
}

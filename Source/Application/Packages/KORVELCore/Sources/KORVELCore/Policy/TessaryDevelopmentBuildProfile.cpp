/*
 * Loads the development build profile by decoding all four policy files from their bytes and
 * checking them against each other. Unlike the public loader, it takes no decoded catalogues from
 * the caller, so the values it checks come from the same bytes it hashes. Only the profile is
 * returned.
 */
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"
#include "KORVELCore/Policy/PublicModelApprovals.h"
#include "KORVELCore/Policy/BuildProfileCoding.h"
#include "KORVELCore/Policy/StrictJSONShape.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

JSON toJSON(const TessaryDevelopmentBuildProfile& profile) { return buildProfileCoding::encode(profile); }

void fromJSON(const JSON& json, TessaryDevelopmentBuildProfile& out) { buildProfileCoding::decode(json, out); }

TessaryDevelopmentBuildProfile TessaryDevelopmentBuildProfileLoader::decodeStrictly(std::string_view profileData,
                                                                                    std::string_view featureCatalogueData,
                                                                                    std::string_view modelCatalogueData,
                                                                                    std::string_view modelApprovalsData) {
    using E = PublicBuildProfileError;
    const JSON document = readJSON(profileData);
    if (!strictJSON::hasExactKeys(document, buildProfileCoding::keys)) {
        throw E(E::Case::invalidShape);
    }
    // Only the key set was tested on the raw JSON, so a value of the wrong type is left for this
    // decoding to refuse.
    const auto profile = decodeJSON<TessaryDevelopmentBuildProfile>(document);
    // The three files are decoded before any digest is compared, so a malformed catalogue surfaces
    // as its own loader's error, even if its digest would not match either.
    const FeatureCatalogue features = FeatureCatalogueLoader::decodeStrictly(featureCatalogueData);
    const CuratedModelCatalogue models = CuratedModelCatalogueLoader::decode(modelCatalogueData);
    const PublicModelApprovalManifest approvals = PublicModelApprovalManifestLoader::decodeStrictly(modelApprovalsData);

    // The profile has schema version 2 and policy version 3, while the feature catalogue must have
    // the same pair itself. A profile with distributionAuthorized set is refused here, whatever
    // the approvals say.
    if (profile.schemaVersion != 2 || profile.profile != TessaryDevelopmentBuildProfile::profileIdentifier ||
        profile.policyVersion != 3 || features.schemaVersion != 2 || features.policyVersion != 3 ||
        profile.distributionAuthorized || SHA256::hex(featureCatalogueData) != profile.featureCatalogueSHA256 ||
        SHA256::hex(modelCatalogueData) != profile.modelCatalogueSHA256 ||
        SHA256::hex(modelApprovalsData) != profile.modelApprovalsSHA256) {
        throw E(E::Case::invalidConfiguration);
    }
    // Runs last, once the digests have tied both decoded values to this profile.
    PublicModelApprovalManifestLoader::validate(approvals, models);
    return profile;
}

}  // namespace korvel

// Hashes the fields that equality compares; a field added to the profile should be added here too.
std::size_t std::hash<korvel::TessaryDevelopmentBuildProfile>::operator()(
    const korvel::TessaryDevelopmentBuildProfile& p) const noexcept {
    return korvel::hashValues(p.schemaVersion, p.profile, p.policyVersion, p.featureCatalogueSHA256,
                              p.modelCatalogueSHA256, p.modelApprovalsSHA256, p.distributionAuthorized);
}

/*
 * Reads the model approvals manifest strictly and checks it against the curated catalogue. Bytes
 * pass through a raw JSON shape test, typed decoding and then rules on the decoded values, and
 * each stage relies on what the one before it established. The cross-check with the catalogue is a
 * separate call, which the build profile loaders make after comparing versions and digests. The
 * JSON conversions and hashes of the approval types are here too.
 */
#include "KORVELCore/Policy/PublicModelApprovals.h"

#include <map>
#include <set>

#include "KORVELCore/Catalogue/NonCommercialUse.h"
#include "KORVELCore/Policy/StrictJSONShape.h"
#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

// The text carries the enumerator's position, so unapprovedModel reports 3, and reordering Case
// would change the descriptions.
std::string PublicBuildProfileError::description() const {
    return genericErrorDescription("KORVELCore", "PublicBuildProfileError", static_cast<int>(case_));
}

JSON toJSON(const PublicModelApproval& approval) {
    return JSONObjectWriter()
        .field("id", approval.id)
        .field("revision", approval.revision)
        .field("disposition", approval.disposition)
        .field("licenceFamily", approval.licenceFamily)
        .field("obligations", approval.obligations)
        .take();
}

void fromJSON(const JSON& json, PublicModelApproval& out) {
    const JSONObjectReader reader(json);
    // Filled as a local and moved out last, so a failed read never leaves a half-written approval
    // in the caller's object.
    PublicModelApproval approval;
    reader.required("id", approval.id);
    reader.required("revision", approval.revision);
    reader.required("disposition", approval.disposition);
    reader.required("licenceFamily", approval.licenceFamily);
    reader.required("obligations", approval.obligations);
    out = std::move(approval);
}

JSON toJSON(const PublicModelApprovalManifest& manifest) {
    return JSONObjectWriter()
        .field("schemaVersion", manifest.schemaVersion)
        .field("reviewVersion", manifest.reviewVersion)
        .field("commercialDistributionAuthorized", manifest.commercialDistributionAuthorized)
        .field("models", manifest.models)
        .take();
}

void fromJSON(const JSON& json, PublicModelApprovalManifest& out) {
    const JSONObjectReader reader(json);
    PublicModelApprovalManifest manifest;
    reader.required("schemaVersion", manifest.schemaVersion);
    reader.required("reviewVersion", manifest.reviewVersion);
    reader.required("commercialDistributionAuthorized", manifest.commercialDistributionAuthorized);
    reader.required("models", manifest.models);
    out = std::move(manifest);
}

namespace {

using E = PublicBuildProfileError;

// Accepts upper-case and lower-case digits. The length must match exactly, so with a length of 40
// a text of 39 or 41 characters fails before any character is looked at.
bool isHexadecimal(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

// Tests only keys and JSON types. An empty models array, an empty obligations array or an unknown
// disposition string passes here and is refused later, by checkRules or by the typed decoding.
void checkShape(const JSON& document) {
    if (!strictJSON::hasExactKeys(document, {"schemaVersion", "reviewVersion", "commercialDistributionAuthorized", "models"})) {
        throw E(E::Case::invalidApprovalManifest);
    }
    const JSON& models = document["models"];
    if (!strictJSON::isInt64(document["schemaVersion"]) || !document["reviewVersion"].is_string() ||
        !document["commercialDistributionAuthorized"].is_boolean() || !models.is_array()) {
        throw E(E::Case::invalidApprovalManifest);
    }
    for (const auto& model : models) {
        if (!model.is_object()) throw E(E::Case::invalidApprovalManifest);
    }
    for (const auto& model : models) {
        // The key test stands first in the chain so that short-circuiting keeps the lookups after
        // it from reaching a missing key.
        if (!strictJSON::hasExactKeys(model, {"id", "revision", "disposition", "licenceFamily", "obligations"}) ||
            !model["id"].is_string() || !model["revision"].is_string() || !model["disposition"].is_string() ||
            !model["licenceFamily"].is_string() || !strictJSON::isStringArray(model["obligations"])) {
            throw E(E::Case::invalidApprovalManifest);
        }
    }
}

// Rules that need decoded values. They look at the manifest alone; whether its models match the
// catalogue is left to validate.
void checkRules(const PublicModelApprovalManifest& manifest) {
    if (manifest.schemaVersion != 1 || manifest.reviewVersion.empty() || manifest.models.empty()) {
        throw E(E::Case::invalidApprovalManifest);
    }
    // A repeated id collapses in the set: the ids a, b, a give a set of 2 against 3 models, and
    // the manifest is refused. The views point into the manifest's own strings, which stay
    // unchanged meanwhile.
    std::set<std::string_view> identifiers;
    for (const auto& approval : manifest.models) identifiers.insert(approval.id);
    if (identifiers.size() != manifest.models.size()) throw E(E::Case::invalidApprovalManifest);
    for (const auto& approval : manifest.models) {
        if (approval.id.empty() || !isHexadecimal(approval.revision, 40) || approval.licenceFamily.empty() ||
            approval.obligations.empty()) {
            throw E(E::Case::invalidApprovalManifest);
        }
        for (const auto& obligation : approval.obligations) {
            if (unicode::isWhitespaceOnly(obligation)) throw E(E::Case::invalidApprovalManifest);
        }
    }
}

}  // namespace

// The order matters: checkShape makes sure that the keys and types are exact before decodeJSON
// runs, and checkRules needs the typed manifest.
PublicModelApprovalManifest PublicModelApprovalManifestLoader::decodeStrictly(std::string_view bytes) {
    const JSON document = readJSON(bytes);
    checkShape(document);
    auto manifest = decodeJSON<PublicModelApprovalManifest>(document);
    checkRules(manifest);
    return manifest;
}

void PublicModelApprovalManifestLoader::validate(const PublicModelApprovalManifest& manifest,
                                                 const CuratedModelCatalogue& catalogue) {
    // Keys view the ids and values point into manifest.models, so this map is usable only while
    // the manifest is alive and unmodified.
    std::map<std::string_view, const PublicModelApproval*> approvals;
    for (const auto& approval : manifest.models) approvals.emplace(approval.id, &approval);
    std::set<std::string_view> catalogueIDs;
    for (const auto& model : catalogue.models) catalogueIDs.insert(model.id);
    // Equal sizes plus every approval id found in the catalogue prove that both id sets are the
    // same. Approvals a, b against catalogue a, c pass the size test with 2 and 2, then fail on b.
    if (catalogueIDs.size() != approvals.size()) throw E(E::Case::unapprovedModel);
    for (const auto& [id, approval] : approvals) {
        if (!catalogueIDs.contains(id)) throw E(E::Case::unapprovedModel);
    }
    for (const auto& model : catalogue.models) {
        // The lookup cannot miss, because the id sets were just shown to be equal.
        const PublicModelApproval& approval = *approvals.at(model.id);
        // The revision is optional, so its presence is tested before it is dereferenced; a curated
        // model without one counts as unapproved.
        if (!model.revision || *model.revision != approval.revision ||
            model.eligibility != CuratedModel::Eligibility::installableCandidate ||
            statesNonCommercialUse(model.commercialUse)) {
            throw E(E::Case::unapprovedModel);
        }
    }
}

}  // namespace korvel

// Obligations are folded in one by one in vector order, the order in which equality compares them.
// A new member joins the defaulted equality by itself but affects the hash only if added here.
std::size_t std::hash<korvel::PublicModelApproval>::operator()(const korvel::PublicModelApproval& a) const noexcept {
    std::size_t seed = korvel::hashValues(a.id, a.revision, a.disposition, a.licenceFamily);
    for (const auto& obligation : a.obligations) seed = korvel::hashCombine(seed, std::hash<std::string>{}(obligation));
    return seed;
}

std::size_t std::hash<korvel::PublicModelApprovalManifest>::operator()(
    const korvel::PublicModelApprovalManifest& m) const noexcept {
    // The scalar fields seed the hash, and each approval's own hash is then folded in, in list
    // order.
    std::size_t seed = korvel::hashValues(m.schemaVersion, m.reviewVersion, m.commercialDistributionAuthorized);
    for (const auto& approval : m.models) seed = korvel::hashCombine(seed, std::hash<korvel::PublicModelApproval>{}(approval));
    return seed;
}

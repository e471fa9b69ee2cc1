/*
 * Provides equality, JSON and hashing for a connection target and for the request identity that
 * contains one. The identity's operations call the target's, so a change to how targets compare,
 * encode or hash carries through to identities. Texts compare and hash by canonical equivalence,
 * and the two must stay paired for hashed containers to find equal keys.
 */
#include "KORVELCore/Sessions/KORVELProviderTarget.h"

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

bool operator==(const KORVELProviderTarget& a, const KORVELProviderTarget& b) {
    // A composed é and an e followed by a combining accent count as the same model ID. An absent
    // version equals only another absent one.
    return a.connectionID == b.connectionID && unicode::canonicallyEqual(a.modelID, b.modelID) &&
           a.configurationVersion == b.configurationVersion;
}

bool operator==(const KORVELProviderRequestIdentity& a, const KORVELProviderRequestIdentity& b) {
    // The identity's own version is compared as well as the optional one inside the target;
    // nothing here forces the two to agree.
    return a.target == b.target && a.configurationVersion == b.configurationVersion &&
           unicode::canonicallyEqual(a.connectionName, b.connectionName) && unicode::canonicallyEqual(a.baseURL, b.baseURL) &&
           unicode::canonicallyEqual(a.protocolName, b.protocolName);
}

JSON toJSON(const KORVELProviderTarget& target) {
    return JSONObjectWriter()
        .field("connectionID", target.connectionID)
        .field("modelID", target.modelID)
        .optional("configurationVersion", target.configurationVersion)
        .take();
}

void fromJSON(const JSON& json, KORVELProviderTarget& out) {
    const JSONObjectReader reader(json);
    // The caller's target is replaced only after the last read, so an exception on the way leaves
    // it unchanged.
    KORVELProviderTarget target;
    reader.required("connectionID", target.connectionID);
    reader.required("modelID", target.modelID);
    reader.optional("configurationVersion", target.configurationVersion);
    out = std::move(target);
}

JSON toJSON(const KORVELProviderRequestIdentity& identity) {
    return JSONObjectWriter()
        .field("target", identity.target)
        .field("configurationVersion", identity.configurationVersion)
        .field("connectionName", identity.connectionName)
        .field("baseURL", identity.baseURL)
        .field("protocolName", identity.protocolName)
        .take();
}

void fromJSON(const JSON& json, KORVELProviderRequestIdentity& out) {
    const JSONObjectReader reader(json);
    KORVELProviderRequestIdentity identity;
    // Decodes the nested object through the target's own fromJSON, with its rules for required and
    // optional keys.
    reader.required("target", identity.target);
    reader.required("configurationVersion", identity.configurationVersion);
    reader.required("connectionName", identity.connectionName);
    reader.required("baseURL", identity.baseURL);
    reader.required("protocolName", identity.protocolName);
    out = std::move(identity);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELProviderTarget>::operator()(const korvel::KORVELProviderTarget& target) const noexcept {
    std::size_t seed = std::hash<korvel::UUID>()(target.connectionID);
    seed = korvel::hashCombine(seed, korvel::unicode::canonicalHash(target.modelID));
    // An absent version mixes in 0, so the optional is never dereferenced while empty.
    return korvel::hashCombine(seed, target.configurationVersion ? std::hash<korvel::UUID>()(*target.configurationVersion) : 0);
}

std::size_t std::hash<korvel::KORVELProviderRequestIdentity>::operator()(
    const korvel::KORVELProviderRequestIdentity& identity) const noexcept {
    // Starting from the target's hash keeps this in step with equality, which also delegates to
    // the target.
    std::size_t seed = std::hash<korvel::KORVELProviderTarget>()(identity.target);
    seed = korvel::hashCombine(seed, std::hash<korvel::UUID>()(identity.configurationVersion));
    seed = korvel::hashCombine(seed, korvel::unicode::canonicalHash(identity.connectionName));
    seed = korvel::hashCombine(seed, korvel::unicode::canonicalHash(identity.baseURL));
    return korvel::hashCombine(seed, korvel::unicode::canonicalHash(identity.protocolName));
}

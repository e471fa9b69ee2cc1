/*
 * Converts the setup record and its nested model choice to JSON and back; the version 1 layout has
 * a reader but no writer here. The record's fields are coded by handing nested values on to the
 * overloads for their own types. Each reader fills a local value and assigns the caller's object
 * last, so a read that throws part way leaves that object unchanged.
 */
#include "Application/Setup/KORVELSetupPersistentState.h"

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

JSON toJSON(const KORVELSetupModelSelection& selection) {
    return JSONObjectWriter().field("modelID", selection.modelID).field("revision", selection.revision).take();
}

void fromJSON(const JSON& json, KORVELSetupModelSelection& selection) {
    const JSONObjectReader reader(json);
    KORVELSetupModelSelection decoded;
    reader.required("modelID", decoded.modelID);
    reader.required("revision", decoded.revision);
    selection = std::move(decoded);
}

JSON toJSON(const KORVELSetupModelVerification& verification) {
    if (verification.kind == KORVELSetupModelVerification::Kind::verified && !verification.selection) {
        throw EncodingError("a verified model verification names no model");
    }
    // An explicit empty object keeps the inner braces when there is no selection: a deferral
    // without a model becomes {"deferred":{}}, which the reader can open as an object.
    JSON payload = JSON::object();
    if (verification.selection) payload["_0"] = toJSON(*verification.selection);
    const char* key = verification.kind == KORVELSetupModelVerification::Kind::verified ? "verified" : "deferred";
    return JSON{{key, std::move(payload)}};
}

void fromJSON(const JSON& json, KORVELSetupModelVerification& verification) {
    const JSONObjectReader reader(json);
    const bool verified = json.contains("verified");
    const bool deferred = json.contains("deferred");
    // Equal flags catch both bad shapes at once: neither key gives false and false, both keys give
    // true and true.
    if (verified == deferred) throw DecodingError(DecodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    const char* key = verified ? "verified" : "deferred";
    const JSONObjectReader payload(json.at(key));
    KORVELSetupModelVerification decoded;
    decoded.kind = verified ? KORVELSetupModelVerification::Kind::verified : KORVELSetupModelVerification::Kind::deferred;
    if (verified) {
        decoded.selection = payload.required<KORVELSetupModelSelection>("_0");
    } else {
        decoded.selection = payload.optional<KORVELSetupModelSelection>("_0");
    }
    verification = std::move(decoded);
}

JSON toJSON(const KORVELSetupPersistentState& state) {
    return JSONObjectWriter()
        .field("schemaVersion", state.schemaVersion)
        .field("isCompleted", state.isCompleted)
        .field("suppressesAutomaticPresentation", state.suppressesAutomaticPresentation)
        .field("lastStep", state.lastStep)
        .optional("preservesRestoredModelRoles", state.preservesRestoredModelRoles)
        .optional("modelVerification", state.modelVerification)
        .take();
}

void fromJSON(const JSON& json, KORVELSetupPersistentState& state) {
    const JSONObjectReader reader(json);
    KORVELSetupPersistentState decoded;
    // The number is read but not compared with currentSchemaVersion, so telling the versions apart
    // is up to the caller.
    reader.required("schemaVersion", decoded.schemaVersion);
    reader.required("isCompleted", decoded.isCompleted);
    reader.required("suppressesAutomaticPresentation", decoded.suppressesAutomaticPresentation);
    reader.required("lastStep", decoded.lastStep);
    reader.optional("preservesRestoredModelRoles", decoded.preservesRestoredModelRoles);
    reader.optional("modelVerification", decoded.modelVerification);
    state = std::move(decoded);
}

void fromJSON(const JSON& json, KORVELSetupPersistentStateV1& state) {
    const JSONObjectReader reader(json);
    KORVELSetupPersistentStateV1 decoded;
    reader.required("schemaVersion", decoded.schemaVersion);
    // This key sets the old layout apart: toJSON for version 2 does not write it, so such a record
    // cannot pass as version 1, although the other three keys match.
    reader.required("didPresentAutomatically", decoded.didPresentAutomatically);
    reader.required("isCompleted", decoded.isCompleted);
    reader.required("lastStep", decoded.lastStep);
    state = decoded;
}

}  // namespace korvel

/*
 * Converts a consent document to and from a JSON object whose keys are the field names.
 */
#include "Application/KORVELConsentDocument.h"

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

JSON toJSON(const KORVELConsentDocument& document) {
    return JSONObjectWriter()
        .field("id", document.id)
        .field("title", document.title)
        .field("version", document.version)
        .field("resourceName", document.resourceName)
        .field("sha256", document.sha256)
        .take();
}

void fromJSON(const JSON& json, KORVELConsentDocument& document) {
    const JSONObjectReader reader(json);
    // Decoding fills a local value first, so when a required field is missing or wrong and the
    // reader throws, the caller's document keeps its old content.
    KORVELConsentDocument decoded;
    reader.required("id", decoded.id);
    reader.required("title", decoded.title);
    reader.required("version", decoded.version);
    reader.required("resourceName", decoded.resourceName);
    reader.required("sha256", decoded.sha256);
    document = std::move(decoded);
}

}  // namespace korvel

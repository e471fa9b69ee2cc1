/*
 * Converts a connection test result to and from a JSON object, with the same five keys in both
 * directions.
 */
#include "Providers/ProviderTestResult.h"

namespace korvel {

JSON toJSON(const ProviderTestResult& result) {
    return JSONObjectWriter()
        .field("fingerprint", result.fingerprint)
        .field("modelID", result.modelID)
        .field("testedAt", result.testedAt)
        .field("elapsedSeconds", result.elapsedSeconds)
        .field("streaming", result.streaming)
        .take();
}

void fromJSON(const JSON& json, ProviderTestResult& out) {
    const JSONObjectReader reader(json);
    ProviderTestResult result;
    reader.required("fingerprint", result.fingerprint);
    reader.required("modelID", result.modelID);
    reader.required("testedAt", result.testedAt);
    reader.required("elapsedSeconds", result.elapsedSeconds);
    reader.required("streaming", result.streaming);
    // Assigned only after the last key has been read, so a read that throws leaves the caller's
    // `out` as it was.
    out = std::move(result);
}

}  // namespace korvel

/*
 * Converts the policy to and from a JSON object of two numbers, and gives each context build error
 * its sentence. The writer and the reader must use the same key names for a stored policy to be
 * read back.
 */
#include "KORVELCore/Context/KORVELContextBuildPolicy.h"

#include "KORVELCore/Context/KORVELContextBuildError.h"

namespace korvel {

JSON toJSON(const KORVELContextBuildPolicy& policy) {
    return JSONObjectWriter()
        .field("maximumTransmittedCharacters", policy.maximumTransmittedCharacters)
        .field("recentTurnLimit", policy.recentTurnLimit)
        .take();
}

void fromJSON(const JSON& json, KORVELContextBuildPolicy& out) {
    const JSONObjectReader reader(json);
    // Filled as a local and assigned last, so `out` keeps its old value if reading either key
    // throws.
    KORVELContextBuildPolicy policy;
    reader.required("maximumTransmittedCharacters", policy.maximumTransmittedCharacters);
    reader.required("recentTurnLimit", policy.recentTurnLimit);
    out = policy;
}

std::string KORVELContextBuildError::description() const {
    switch (code) {
        case Code::invalidPolicy: return "The Local context policy is invalid.";
        case Code::unsupportedScannedPDFModel:
            return "The selected model cannot read scanned PDF pages. Select Qwen3.8 Bright-Arc or remove the scanned PDF "
                   "from this request.";
        case Code::invalidNativePDFReference:
            return "The PDF attachment cannot produce a valid managed reference. Reimport the original PDF before sending.";
        case Code::unavailablePDFText:
            return "Text mode requires searchable PDF text and complete imported page coverage. Choose Auto or Visual, or "
                   "reimport the PDF.";
    }
    // Reached only if `code` holds a value outside the enumerators, since each named one returns
    // above.
    return {};
}

}  // namespace korvel

/*
 * Holds what a provider claims about one model and decides whether those claims still apply. A
 * record starts in `fresh` with the binding its caller passes in, and `isCurrent` recomputes the
 * binding from the connection and compares the two, so a change of settings makes a record stale
 * without anything touching it. The feature names are the keys of `declarations` as well as of its
 * JSON form, so renaming one orphans the entries stored under the old name.
 */
#include "Providers/ProviderCapabilities.h"

#include "KORVELPlatform/SHA256.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// Searches the coding table in order. Handing out `data()` as a C string works only while each
// entry is a whole literal; a view cut from a longer text would run past its end.
const char* rawValue(ProviderCapabilities::Feature feature) {
    for (const auto& [item, text] : EnumCoding<ProviderCapabilities::Feature>::cases) {
        if (item == feature) return text.data();  // the table's literals end in NUL
    }
    // All seven features are in the table, so a valid one never gets here. A feature added to the
    // enum but not to the table would be filed under "text".
    return "text";
}

// The binding has to come from `bindingFor` on the connection being asked, or `isCurrent` will
// never accept the record.
ProviderCapabilities ProviderCapabilities::fresh(std::string modelID, Date checkedAt, std::string binding) {
    ProviderCapabilities record;
    record.modelID = std::move(modelID);
    record.checkedAt = checkedAt;
    record.binding = std::move(binding);
    record.status = std::string(undeclaredStatus);
    return record;
}

// A feature that was never mentioned and one with contradicting statements both read as `unknown`;
// only the entry in `declarations` tells them apart.
ProviderCapabilities::State ProviderCapabilities::state(Feature feature) const {
    const auto found = declarations.find(rawValue(feature));
    return found == declarations.end() ? State::unknown : found->second.state;
}

bool ProviderCapabilities::isCurrent(const ProviderConnection& connection) const { return binding == bindingFor(connection); }

std::string ProviderCapabilities::bindingFor(const ProviderConnection& connection) {
    // The metadata path counts here but not in the fingerprint, so changing it makes capabilities
    // stale while the last connection test stays valid.
    return SHA256::hex(connection.fingerprint() + "|" + connection.capabilityMetadataPath.value_or(""));
}

JSON toJSON(const ProviderCapabilities::Declaration& declaration) {
    return JSONObjectWriter().field("state", declaration.state).field("source", declaration.source).take();
}

void fromJSON(const JSON& json, ProviderCapabilities::Declaration& out) {
    const JSONObjectReader reader(json);
    ProviderCapabilities::Declaration declaration;
    reader.required("state", declaration.state);
    reader.required("source", declaration.source);
    out = std::move(declaration);
}

JSON toJSON(const ProviderCapabilities& capabilities) {
    return JSONObjectWriter()
        .field("modelID", capabilities.modelID)
        .field("checkedAt", capabilities.checkedAt)
        .field("binding", capabilities.binding)
        .field("declarations", capabilities.declarations)
        .optional("contextTokens", capabilities.contextTokens)
        .optional("outputTokens", capabilities.outputTokens)
        .optional("limitsSource", capabilities.limitsSource)
        .field("status", capabilities.status)
        .take();
}

// Reads into a local record and moves it out last, so an exception on the way leaves `out` as it
// was.
void fromJSON(const JSON& json, ProviderCapabilities& out) {
    const JSONObjectReader reader(json);
    ProviderCapabilities capabilities;
    reader.required("modelID", capabilities.modelID);
    reader.required("checkedAt", capabilities.checkedAt);
    reader.required("binding", capabilities.binding);
    reader.required("declarations", capabilities.declarations);
    reader.optional("contextTokens", capabilities.contextTokens);
    reader.optional("outputTokens", capabilities.outputTokens);
    reader.optional("limitsSource", capabilities.limitsSource);
    reader.required("status", capabilities.status);
    out = std::move(capabilities);
}

}  // namespace korvel

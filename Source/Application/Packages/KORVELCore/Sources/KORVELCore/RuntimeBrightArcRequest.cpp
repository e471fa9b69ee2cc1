/*
 * Carries the model configuration as unparsed JSON text, which toJSON() and fromJSON() pass along
 * as a plain string. validate() throws for every value, while thinkingEnabled() parses the text
 * afresh on each call and does not depend on validate().
 */
#include "KORVELCore/RuntimeBrightArcRequest.h"

#include "KORVELCore/BrightArcPinnedModel.h"
#include "KORVELCore/RuntimeContractError.h"

namespace korvel {

const std::string& RuntimeBrightArcRequest::revision() { return BrightArcPinnedModel::production().revision; }

void RuntimeBrightArcRequest::validate() const {
    // No canonical form can be computed yet; refusing keeps unchecked configurations out.
    throw RuntimeContractError(RuntimeContractError::Case::invalidCommand);
}

bool RuntimeBrightArcRequest::thinkingEnabled() const {
    try {
        const JSON configuration = readJSON(configurationJSON, {.requireContainerAtTop = true});
        // An array is also a JSON container, so the object test is needed before looking up a key.
        if (!configuration.is_object()) return false;
        const auto found = configuration.find("enableThinking");
        // The type is tested before the value is read, so the string "true" or the number 1 yields
        // false.
        return found != configuration.end() && found->is_boolean() && found->get<bool>();
    } catch (const JSONReaderError&) {
        return false;
    }
}

JSON toJSON(const RuntimeBrightArcRequest& request) {
    return JSONObjectWriter().field("configurationJSON", request.configurationJSON).take();
}

void fromJSON(const JSON& json, RuntimeBrightArcRequest& out) {
    const JSONObjectReader reader(json);
    RuntimeBrightArcRequest value;
    reader.required("configurationJSON", value.configurationJSON);
    out = std::move(value);
}

}  // namespace korvel

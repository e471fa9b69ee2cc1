/*
 * Writes an output budget resolution as a JSON object, reads it back, and hashes it. The three
 * functions list the same fields by hand, so a field added to the struct has to be added to the
 * writer and the reader under one key, and to the hash if equal values are to be told apart by it.
 */
#include "KORVELCore/Context/KORVELOutputBudgetResolution.h"

#include "KORVELCore/Foundation/RecordHashing.h"

namespace korvel {

// The ceiling is written as stored in the resolution, so a record keeps the ceiling it was
// resolved with even if the constant changes. `isAdmitted` is left out because it follows from the
// effective output.
JSON toJSON(const KORVELOutputBudgetResolution& resolution) {
    return JSONObjectWriter()
        .field("requestedMaxOutputTokens", resolution.requestedMaxOutputTokens)
        .field("isAutomatic", resolution.isAutomatic)
        .field("configuredOutputCapTokens", resolution.configuredOutputCapTokens)
        .field("globalSafetyCeilingTokens", resolution.globalSafetyCeilingTokens)
        .optional("exactPromptTokens", resolution.exactPromptTokens)
        .optional("validatedModelContextTokens", resolution.validatedModelContextTokens)
        .optional("remainingValidatedContextTokens", resolution.remainingValidatedContextTokens)
        .field("runtimeOutputCapTokens", resolution.runtimeOutputCapTokens)
        .optional("memoryAdmissibleOutputTokens", resolution.memoryAdmissibleOutputTokens)
        .optional("memoryCalculation", resolution.memoryCalculation)
        .field("effectiveOutputTokens", resolution.effectiveOutputTokens)
        .field("reasonCodes", resolution.reasonCodes)
        .take();
}

// Fills a local value and moves it into `out` only at the end, so an exception from a failed read
// leaves the caller's object as it was.
void fromJSON(const JSON& json, KORVELOutputBudgetResolution& out) {
    const JSONObjectReader reader(json);
    KORVELOutputBudgetResolution value;
    reader.required("requestedMaxOutputTokens", value.requestedMaxOutputTokens);
    reader.required("isAutomatic", value.isAutomatic);
    reader.required("configuredOutputCapTokens", value.configuredOutputCapTokens);
    reader.required("globalSafetyCeilingTokens", value.globalSafetyCeilingTokens);
    reader.optional("exactPromptTokens", value.exactPromptTokens);
    reader.optional("validatedModelContextTokens", value.validatedModelContextTokens);
    reader.optional("remainingValidatedContextTokens", value.remainingValidatedContextTokens);
    reader.required("runtimeOutputCapTokens", value.runtimeOutputCapTokens);
    reader.optional("memoryAdmissibleOutputTokens", value.memoryAdmissibleOutputTokens);
    reader.optional("memoryCalculation", value.memoryCalculation);
    reader.required("effectiveOutputTokens", value.effectiveOutputTokens);
    reader.required("reasonCodes", value.reasonCodes);
    out = std::move(value);
}

}  // namespace korvel

// Covers the same fields as the defaulted equality. Being noexcept, it ends the program if a
// field's hash throws.
std::size_t std::hash<korvel::KORVELOutputBudgetResolution>::operator()(
    const korvel::KORVELOutputBudgetResolution& value) const noexcept {
    std::size_t seed = korvel::hashValues(
        value.requestedMaxOutputTokens, value.isAutomatic, value.configuredOutputCapTokens,
        value.globalSafetyCeilingTokens, value.exactPromptTokens, value.validatedModelContextTokens,
        value.remainingValidatedContextTokens, value.runtimeOutputCapTokens, value.memoryAdmissibleOutputTokens,
        value.memoryCalculation, value.effectiveOutputTokens);
    // The codes are folded in one at a time in vector order, followed by their count; an empty
    // list still contributes its size of 0.
    for (const auto code : value.reasonCodes) seed = korvel::hashCombine(seed, korvel::hashOf(code));
    return korvel::hashCombine(seed, value.reasonCodes.size());
}

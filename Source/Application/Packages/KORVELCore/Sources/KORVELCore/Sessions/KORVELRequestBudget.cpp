/*
 * Gives the sampling parameters and the request budget their JSON form and hashes, and the budget
 * its equality. Decoding builds a complete local value before touching the caller's, and no limit
 * is recomputed or checked against another on the way. Absent values stay distinct from zero
 * throughout, because an unknown token count does not mean a count of none. The budget's hash
 * covers less than its equality does, so a matching hash alone never proves two budgets equal.
 */
#include "KORVELCore/Sessions/KORVELRequestBudget.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"

namespace korvel {

bool operator==(const KORVELRequestBudget& a, const KORVELRequestBudget& b) {
    // Optional values are equal when both are absent or both hold equal values, so an absent
    // exactPromptTokens differs from one holding 0. Reason codes compare as an ordered list: the
    // same codes in another order make the budgets unequal. Only the note needs sameText, as the
    // one text field held directly in the budget.
    return a.directPromptCharacters == b.directPromptCharacters && a.directPromptUTF8Bytes == b.directPromptUTF8Bytes &&
           a.exactPromptTokens == b.exactPromptTokens && a.validatedModelContextTokens == b.validatedModelContextTokens &&
           a.runtimeOutputCapTokens == b.runtimeOutputCapTokens && a.memoryAdmissibleOutputTokens == b.memoryAdmissibleOutputTokens &&
           a.effectiveOutputTokens == b.effectiveOutputTokens && sameText(a.measurementNote, b.measurementNote) &&
           a.provisionalContextCharacterLimit == b.provisionalContextCharacterLimit &&
           a.transmittedCharacters == b.transmittedCharacters && a.transmittedUTF8Bytes == b.transmittedUTF8Bytes &&
           a.globalSafetyCeilingTokens == b.globalSafetyCeilingTokens &&
           a.remainingValidatedContextTokens == b.remainingValidatedContextTokens &&
           a.outputBudgetReasonCodes == b.outputBudgetReasonCodes && a.memoryCalculation == b.memoryCalculation;
}

JSON toJSON(const KORVELGenerationParameters& parameters) {
    // Both output limits are written even when 0, since 0 as the requested limit has a meaning of
    // its own. The sampling values are left out when absent, so a reader can tell an unset
    // temperature from a temperature of 0.
    return JSONObjectWriter()
        .field("requestedMaxOutputTokens", parameters.requestedMaxOutputTokens)
        .field("effectiveMaxOutputTokens", parameters.effectiveMaxOutputTokens)
        .optional("temperature", parameters.temperature)
        .optional("topP", parameters.topP)
        .optional("seed", parameters.seed)
        .take();
}

void fromJSON(const JSON& json, KORVELGenerationParameters& out) {
    const JSONObjectReader reader(json);
    KORVELGenerationParameters parameters;
    reader.required("requestedMaxOutputTokens", parameters.requestedMaxOutputTokens);
    reader.required("effectiveMaxOutputTokens", parameters.effectiveMaxOutputTokens);
    reader.optional("temperature", parameters.temperature);
    reader.optional("topP", parameters.topP);
    reader.optional("seed", parameters.seed);
    // A plain copy is enough, as the members are numbers or optional numbers and a move would gain
    // nothing.
    out = parameters;
}

JSON toJSON(const KORVELRequestBudget& budget) {
    return JSONObjectWriter()
        .field("directPromptCharacters", budget.directPromptCharacters)
        .field("directPromptUTF8Bytes", budget.directPromptUTF8Bytes)
        .optional("exactPromptTokens", budget.exactPromptTokens)
        .optional("validatedModelContextTokens", budget.validatedModelContextTokens)
        .field("runtimeOutputCapTokens", budget.runtimeOutputCapTokens)
        .optional("memoryAdmissibleOutputTokens", budget.memoryAdmissibleOutputTokens)
        .field("effectiveOutputTokens", budget.effectiveOutputTokens)
        .field("measurementNote", budget.measurementNote)
        .optional("provisionalContextCharacterLimit", budget.provisionalContextCharacterLimit)
        .optional("transmittedCharacters", budget.transmittedCharacters)
        .optional("transmittedUTF8Bytes", budget.transmittedUTF8Bytes)
        .optional("globalSafetyCeilingTokens", budget.globalSafetyCeilingTokens)
        .optional("remainingValidatedContextTokens", budget.remainingValidatedContextTokens)
        .optional("outputBudgetReasonCodes", budget.outputBudgetReasonCodes)
        .optional("memoryCalculation", budget.memoryCalculation)
        .take();
}

void fromJSON(const JSON& json, KORVELRequestBudget& out) {
    const JSONObjectReader reader(json);
    // A fresh budget starts with its optional fields absent, so a key missing from the JSON cannot
    // let a value from the caller's old budget show through.
    KORVELRequestBudget budget;
    reader.required("directPromptCharacters", budget.directPromptCharacters);
    reader.required("directPromptUTF8Bytes", budget.directPromptUTF8Bytes);
    reader.optional("exactPromptTokens", budget.exactPromptTokens);
    reader.optional("validatedModelContextTokens", budget.validatedModelContextTokens);
    reader.required("runtimeOutputCapTokens", budget.runtimeOutputCapTokens);
    reader.optional("memoryAdmissibleOutputTokens", budget.memoryAdmissibleOutputTokens);
    reader.required("effectiveOutputTokens", budget.effectiveOutputTokens);
    reader.required("measurementNote", budget.measurementNote);
    reader.optional("provisionalContextCharacterLimit", budget.provisionalContextCharacterLimit);
    reader.optional("transmittedCharacters", budget.transmittedCharacters);
    reader.optional("transmittedUTF8Bytes", budget.transmittedUTF8Bytes);
    reader.optional("globalSafetyCeilingTokens", budget.globalSafetyCeilingTokens);
    reader.optional("remainingValidatedContextTokens", budget.remainingValidatedContextTokens);
    reader.optional("outputBudgetReasonCodes", budget.outputBudgetReasonCodes);
    reader.optional("memoryCalculation", budget.memoryCalculation);
    out = std::move(budget);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELGenerationParameters>::operator()(const korvel::KORVELGenerationParameters& p) const {
    // Covers the same five fields as the defaulted equality; a field added to the struct joins
    // that equality by itself but has to be added here by hand.
    return korvel::hashValues(p.requestedMaxOutputTokens, p.effectiveMaxOutputTokens, p.temperature, p.topP, p.seed);
}

std::size_t std::hash<korvel::KORVELRequestBudget>::operator()(const korvel::KORVELRequestBudget& b) const {
    using namespace korvel;
    // The note is kept out of this call because it has to be hashed by textHash, in line with
    // sameText in equality.
    std::size_t seed = hashValues(b.directPromptCharacters, b.directPromptUTF8Bytes, b.exactPromptTokens, b.validatedModelContextTokens,
                                  b.runtimeOutputCapTokens, b.memoryAdmissibleOutputTokens, b.effectiveOutputTokens);
    seed = hashCombine(seed, textHash(b.measurementNote));
    seed = hashCombine(seed, hashValues(b.provisionalContextCharacterLimit, b.transmittedCharacters, b.transmittedUTF8Bytes,
                                        b.globalSafetyCeilingTokens, b.remainingValidatedContextTokens));
    // Mixes in presence before the codes, so an absent list (0) and an empty list (1) feed
    // different values, as equality tells them apart.
    seed = hashCombine(seed, b.outputBudgetReasonCodes.has_value());
    if (b.outputBudgetReasonCodes) {
        for (const auto code : *b.outputBudgetReasonCodes) seed = hashCombine(seed, hashOf(code));
    }
    // The memory calculation has no hash of its own; its identifying fields stand for it.
    if (b.memoryCalculation) {
        // Budgets that differ only in other parts of the calculation share a hash and are
        // separated by equality. That is allowed; the reverse, equal budgets with different
        // hashes, would break lookups.
        seed = hashCombine(seed, hashValues(b.memoryCalculation->policyVersion, b.memoryCalculation->reservedBytes,
                                            b.memoryCalculation->memoryAdmissibleOutputTokens, b.memoryCalculation->evidenceID));
    }
    return seed;
}

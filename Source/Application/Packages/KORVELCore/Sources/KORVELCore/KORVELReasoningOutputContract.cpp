/*
 * Describes how reasoning text is told apart from the rest of a model's output, and checks that
 * the delimiters and adapter present match the chosen format. Separation is reported as supported
 * only for a contract that also validates. Equality and hashing treat delimiters through shared
 * text helpers, so the two have to change together.
 */
#include "KORVELCore/KORVELReasoningOutputContract.h"

#include "KORVELCore/HashCombine.h"
#include "KORVELCore/UnicodeText.h"

namespace korvel {

bool KORVELReasoningOutputContract::validate() const {
    // The version must be positive, but no upper limit is set, so later versions pass.
    if (version <= 0) return false;
    switch (format) {
        case KORVELReasoningOutputFormat::unstructured:
            return !openingDelimiter && !closingDelimiter && !runtimeAdapter;
        case KORVELReasoningOutputFormat::structuredChannels:
            return !openingDelimiter && !closingDelimiter && runtimeAdapter.has_value();
        case KORVELReasoningOutputFormat::taggedText:
            // Delimiters that differ only in Unicode composition count as the same, such as a
            // precomposed é and an e followed by a combining accent. Opening and closing marks
            // that compare equal could not be told apart.
            return openingDelimiter && closingDelimiter && !openingDelimiter->empty() && !closingDelimiter->empty() &&
                   !unicode::canonicallyEqual(*openingDelimiter, *closingDelimiter) && !runtimeAdapter;
    }
    return false;
}

bool KORVELReasoningOutputContract::supportsSeparation() const {
    return validate() && format != KORVELReasoningOutputFormat::unstructured;
}

// Does not call validate, so two invalid contracts can be equal.
bool operator==(const KORVELReasoningOutputContract& a, const KORVELReasoningOutputContract& b) {
    return a.version == b.version && a.format == b.format && optionalTextsEqual(a.openingDelimiter, b.openingDelimiter) &&
           optionalTextsEqual(a.closingDelimiter, b.closingDelimiter) && a.runtimeAdapter == b.runtimeAdapter;
}

// Covers the same five fields as operator==. Hashing a delimiter by a finer rule than
// optionalTextsEqual uses would let equal contracts land in different buckets.
std::size_t hashValue(const KORVELReasoningOutputContract& contract) {
    std::size_t seed = std::hash<std::int64_t>{}(contract.version);
    hashCombine(seed, static_cast<std::size_t>(contract.format));
    hashCombine(seed, optionalTextHash(contract.openingDelimiter));
    hashCombine(seed, optionalTextHash(contract.closingDelimiter));
    // Adding 1 keeps the adapter whose enum value is 0 (hashed as 1) distinct from no adapter
    // (hashed as 0).
    hashCombine(seed, contract.runtimeAdapter ? static_cast<std::size_t>(*contract.runtimeAdapter) + 1 : 0);
    return seed;
}

JSON toJSON(const KORVELReasoningOutputContract& contract) {
    return JSONObjectWriter()
        .field("version", contract.version)
        .field("format", contract.format)
        .optional("openingDelimiter", contract.openingDelimiter)
        .optional("closingDelimiter", contract.closingDelimiter)
        .optional("runtimeAdapter", contract.runtimeAdapter)
        .take();
}

void fromJSON(const JSON& json, KORVELReasoningOutputContract& out) {
    const JSONObjectReader reader(json);
    // A throwing read leaves out untouched. The result is not validated here.
    KORVELReasoningOutputContract value;
    reader.required("version", value.version);
    reader.required("format", value.format);
    reader.optional("openingDelimiter", value.openingDelimiter);
    reader.optional("closingDelimiter", value.closingDelimiter);
    reader.optional("runtimeAdapter", value.runtimeAdapter);
    out = std::move(value);
}

}  // namespace korvel

/*
 * Decides whether a contract's version, format, delimiters and runtime adapter fit together, and
 * gives it equality, a hash and a JSON form. Reading JSON does not call validate(), so a decoded
 * contract can still be invalid, while supportsSeparation() makes that check itself. Equality and
 * hashing both treat delimiters by canonical equivalence; the two must change together, or equal
 * contracts could hash differently.
 */
#include "KORVELCore/ModelOutput/KORVELReasoningOutputContract.h"

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

namespace {

// An absent text differs from every present one, the empty text included; present texts compare
// and hash by canonical equivalence.
bool optionalTextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both are present or both absent by now, so testing one is enough before reading the two.
    return !a || unicode::canonicallyEqual(*a, *b);
}

std::size_t optionalTextHash(const std::optional<std::string>& text) {
    // Mixing in 1 marks the text as present, while an absent one contributes 0.
    return text ? hashCombine(1, unicode::canonicalHash(*text)) : 0;
}

}  // namespace

bool KORVELReasoningOutputContract::validate() const {
    // Versions count from 1; no upper limit is checked.
    if (version <= 0) return false;
    switch (format) {
        case KORVELReasoningOutputFormat::unstructured:
            return !openingDelimiter && !closingDelimiter && !runtimeAdapter;
        case KORVELReasoningOutputFormat::structuredChannels:
            return !openingDelimiter && !closingDelimiter && runtimeAdapter.has_value();
        case KORVELReasoningOutputFormat::taggedText:
            // Presence is tested before the texts are read. The delimiters must also differ, since
            // equal ones could not tell an opening from a closing; a precomposed é and an e with a
            // combining accent count as equal.
            return openingDelimiter && closingDelimiter && !openingDelimiter->empty() && !closingDelimiter->empty() &&
                   !unicode::canonicallyEqual(*openingDelimiter, *closingDelimiter) && !runtimeAdapter;
    }
    // Reached only when `format` holds a value outside the named cases, such as one made by a
    // cast.
    return false;
}

bool KORVELReasoningOutputContract::supportsSeparation() const {
    // An unstructured contract can be valid, yet it names nothing by which to separate the output.
    return validate() && format != KORVELReasoningOutputFormat::unstructured;
}

bool operator==(const KORVELReasoningOutputContract& a, const KORVELReasoningOutputContract& b) {
    return a.version == b.version && a.format == b.format && optionalTextsEqual(a.openingDelimiter, b.openingDelimiter) &&
           optionalTextsEqual(a.closingDelimiter, b.closingDelimiter) && a.runtimeAdapter == b.runtimeAdapter;
}

std::size_t hashValue(const KORVELReasoningOutputContract& contract) {
    std::size_t seed = std::hash<std::int64_t>{}(contract.version);
    seed = hashCombine(seed, static_cast<std::size_t>(contract.format));
    seed = hashCombine(seed, optionalTextHash(contract.openingDelimiter));
    seed = hashCombine(seed, optionalTextHash(contract.closingDelimiter));
    // The added 1 keeps an adapter whose enum value is 0 apart from no adapter.
    return hashCombine(seed, contract.runtimeAdapter ? static_cast<std::size_t>(*contract.runtimeAdapter) + 1 : 0);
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
    // Fields are read into a local value and moved out at the end, so if a read throws, `out`
    // keeps its former content.
    KORVELReasoningOutputContract value;
    reader.required("version", value.version);
    reader.required("format", value.format);
    reader.optional("openingDelimiter", value.openingDelimiter);
    reader.optional("closingDelimiter", value.closingDelimiter);
    reader.optional("runtimeAdapter", value.runtimeAdapter);
    out = std::move(value);
}

}  // namespace korvel

/*
 * Turns a checkpoint's quantisation record into a checked spec for building layers. Both static
 * factories end in `specFrom`, which gives nothing for a missing or unknown mode before any number
 * is checked; only with a known mode does the constructor run and refuse bad numbers.
 */
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"

#include <climits>

#include "KORVELBrightArcNative/Qwen4ExpPrecondition.h"

namespace korvel::brightarc {

namespace {

std::optional<Qwen4ExpQuantizationSpec> specFrom(std::int64_t groupSize, std::int64_t bits, const std::optional<std::string>& mode) {
    if (!mode) return std::nullopt;
    const auto known = mx::quantizationModeFromName(*mode);
    if (!known) return std::nullopt;
    return Qwen4ExpQuantizationSpec(groupSize, bits, *known);
}

}  // namespace

Qwen4ExpQuantizationSpec::Qwen4ExpQuantizationSpec(std::int64_t groupSize, std::int64_t bits, mx::QuantizationMode mode)
    : groupSize(static_cast<int>(groupSize)), bits(static_cast<int>(bits)), mode(mode) {
    // The body sees the 64-bit parameters, which hide the int members of the same name. A group
    // size of 4294967360 is therefore refused here, although its narrowed int would be a plausible
    // 64.
    if (groupSize < 1 || groupSize > INT_MAX) {
        qwen4ExpPreconditionFailure("A quantisation group size must be at least 1, not " + std::to_string(groupSize) + ".");
    }
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) {
        qwen4ExpPreconditionFailure("A quantisation takes 2, 3, 4, 5, 6 or 8 bits, not " + std::to_string(bits) + ".");
    }
}

std::optional<Qwen4ExpQuantizationSpec> Qwen4ExpQuantizationSpec::from(const std::optional<Qwen4ExpQuantization>& record) {
    if (!record) return std::nullopt;
    return specFrom(record->groupSize, record->bits, record->mode);
}

std::optional<Qwen4ExpQuantizationSpec> Qwen4ExpQuantizationSpec::experts(const std::optional<Qwen4ExpQuantization>& record) {
    if (!record) return std::nullopt;
    // Returns even when the result is nothing, so an override never falls through to the main
    // record.
    if (record->experts) return specFrom(record->experts->groupSize, record->experts->bits, record->experts->mode);
    return from(record);
}

}  // namespace korvel::brightarc

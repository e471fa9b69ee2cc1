/*
 * Turns a profile's cache shape into byte bounds and carries the profile to and from JSON. The
 * bounds build on each other: bytes per token feed bytes per block, which feed the reservation for
 * a request. Each step uses checked arithmetic and passes an empty result upward, so an invalid
 * field or an overflow ends as no bound, not as a small wrapped number.
 */
#include "KORVELCore/Admission/LocalRequestMemoryProfile.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel {

std::optional<std::uint64_t> LocalRequestMemoryProfile::bytesPerTokenUpperBound() const {
    // The signs are tested first because the casts to unsigned below would turn a negative count
    // into a huge positive one.
    if (attentionLayerCount <= 0 || keyValueHeadCount <= 0 || keyHeadDimension <= 0 || valueHeadDimension <= 0 ||
        bytesPerElementUpperBound <= 0 || allocationStepTokens <= 0) {
        return std::nullopt;
    }
    const auto dimensions = checkedAdd(keyHeadDimension, valueHeadDimension);
    if (!dimensions) return std::nullopt;
    auto bytes = checkedMultiply(static_cast<std::uint64_t>(attentionLayerCount),
                                 static_cast<std::uint64_t>(keyValueHeadCount));
    if (bytes) bytes = checkedMultiply(*bytes, static_cast<std::uint64_t>(*dimensions));
    if (bytes) bytes = checkedMultiply(*bytes, static_cast<std::uint64_t>(bytesPerElementUpperBound));
    // The additional bytes are per token for the whole model, so they are added after the product,
    // not per layer. With 32 layers, 8 heads, dimensions 128 + 128 and 4 bytes, the product is
    // 262144 bytes per token, or 67108864 per 256-token block.
    if (bytes && additionalBytesPerTokenUpperBound) bytes = checkedAdd(*bytes, *additionalBytesPerTokenUpperBound);
    return bytes;
}

std::optional<std::uint64_t> LocalRequestMemoryProfile::bytesPerAllocationBlockUpperBound() const {
    const auto perToken = bytesPerTokenUpperBound();
    if (!perToken) return std::nullopt;
    return checkedMultiply(*perToken, static_cast<std::uint64_t>(allocationStepTokens));
}

std::optional<std::uint64_t> LocalRequestMemoryProfile::incrementalReservationBytes(
    std::int64_t promptTokens, std::int64_t generatedTokens) const {
    // A step below 2^62 keeps the unchecked 2 * step further down within the signed 64-bit range.
    constexpr std::int64_t largestStep = std::int64_t{1} << 62;
    if (promptTokens < 0 || generatedTokens < 0) return std::nullopt;
    const std::int64_t step = allocationStepTokens;
    if (step < 1 || step >= largestStep) return std::nullopt;
    const auto perBlock = bytesPerAllocationBlockUpperBound();
    if (!perBlock) return std::nullopt;
    // Blocks for prompt + generated tokens rounded up, plus two spare blocks.
    auto tokens = checkedAdd(promptTokens, generatedTokens);
    if (tokens) tokens = checkedAdd(*tokens, 2 * step);
    if (tokens) tokens = checkedAdd(*tokens, step - 1);
    if (!tokens) return std::nullopt;
    // Adding step - 1 before dividing rounds up. With a step of 256, 1024 tokens give (1024 + 512
    // + 255) / 256 = 6 blocks, and 1025 tokens give 7. Zero tokens still reserve the two spare
    // blocks.
    const auto blocks = static_cast<std::uint64_t>(*tokens / step);
    auto bytes = checkedMultiply(blocks, *perBlock);
    if (bytes && fixedBytesUpperBound) bytes = checkedAdd(*bytes, *fixedBytesUpperBound);
    return bytes;
}

JSON toJSON(const LocalRequestMemoryProfile& value) {
    return JSONObjectWriter()
        .field("attentionLayerCount", value.attentionLayerCount)
        .field("keyValueHeadCount", value.keyValueHeadCount)
        .field("keyHeadDimension", value.keyHeadDimension)
        .field("valueHeadDimension", value.valueHeadDimension)
        .field("bytesPerElementUpperBound", value.bytesPerElementUpperBound)
        .field("allocationStepTokens", value.allocationStepTokens)
        .optional("fixedBytesUpperBound", value.fixedBytesUpperBound)
        .optional("additionalBytesPerTokenUpperBound", value.additionalBytesPerTokenUpperBound)
        .field("evidenceID", value.evidenceID)
        .field("calculationMethod", value.calculationMethod)
        .take();
}

void fromJSON(const JSON& json, LocalRequestMemoryProfile& out) {
    const JSONObjectReader reader(json);
    LocalRequestMemoryProfile value;
    reader.required("attentionLayerCount", value.attentionLayerCount);
    reader.required("keyValueHeadCount", value.keyValueHeadCount);
    reader.required("keyHeadDimension", value.keyHeadDimension);
    reader.required("valueHeadDimension", value.valueHeadDimension);
    reader.required("bytesPerElementUpperBound", value.bytesPerElementUpperBound);
    reader.required("allocationStepTokens", value.allocationStepTokens);
    reader.optional("fixedBytesUpperBound", value.fixedBytesUpperBound);
    reader.optional("additionalBytesPerTokenUpperBound", value.additionalBytesPerTokenUpperBound);
    reader.required("evidenceID", value.evidenceID);
    reader.required("calculationMethod", value.calculationMethod);
    // Assigned last, so an exception from a read above leaves out as it was.
    out = std::move(value);
}

}  // namespace korvel

// Covers the same ten fields as the defaulted equality, so equal profiles hash alike; a new field
// belongs in both JSON functions too.
std::size_t std::hash<korvel::LocalRequestMemoryProfile>::operator()(
    const korvel::LocalRequestMemoryProfile& value) const noexcept {
    return korvel::hashValues(value.attentionLayerCount, value.keyValueHeadCount, value.keyHeadDimension,
                              value.valueHeadDimension, value.bytesPerElementUpperBound, value.allocationStepTokens,
                              value.fixedBytesUpperBound, value.additionalBytesPerTokenUpperBound, value.evidenceID,
                              value.calculationMethod);
}

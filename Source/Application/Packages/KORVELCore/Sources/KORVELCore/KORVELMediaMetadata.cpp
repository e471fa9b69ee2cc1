/*
 * Checks that a set of media measurements suits a media kind, and converts the set to and from
 * JSON. Decoding does not validate, since the kind is not part of the JSON; a caller that knows
 * the kind has to call validate itself.
 */
#include "KORVELCore/KORVELMediaMetadata.h"

#include <cmath>

namespace korvel {

bool KORVELMediaMetadata::validate(KORVELMediaKind kind) const {
    // An absent value passes here, because presence is judged per kind below. NaN, infinities and
    // 0 fail.
    const auto finitePositive = [](const std::optional<double>& value) { return !value || (std::isfinite(*value) && *value > 0); };
    const auto atLeast = [](const std::optional<std::int64_t>& value, std::int64_t minimum) { return !value || *value >= minimum; };
    // Range checks come first and apply to fields the kind forbids too. A duration of 0 is
    // accepted, while a width of 0 is not.
    if (!atLeast(pixelWidth, 1) || !atLeast(pixelHeight, 1) || !atLeast(durationMilliseconds, 0) || !finitePositive(sampleRateHz) ||
        !atLeast(channelCount, 1) || !finitePositive(nominalFrameRate)) {
        return false;
    }
    // With only one dimension present, both flags are false, so no kind accepts the metadata.
    const bool size = pixelWidth && pixelHeight;
    const bool noSize = !pixelWidth && !pixelHeight;
    switch (kind) {
        case KORVELMediaKind::image:
            return size && !durationMilliseconds && !sampleRateHz && !channelCount && !nominalFrameRate;
        case KORVELMediaKind::audio:
            return noSize && durationMilliseconds && sampleRateHz && channelCount && !nominalFrameRate;
        case KORVELMediaKind::video:
            return size && durationMilliseconds && !sampleRateHz && !channelCount && nominalFrameRate;
        case KORVELMediaKind::pdf:
            return noSize && !durationMilliseconds && !sampleRateHz && !channelCount && !nominalFrameRate;
    }
    // Reached only when kind holds a value outside the four enumerators, for example after a cast.
    return false;
}

JSON toJSON(const KORVELMediaMetadata& metadata) {
    return JSONObjectWriter()
        .optional("pixelWidth", metadata.pixelWidth)
        .optional("pixelHeight", metadata.pixelHeight)
        .optional("durationMilliseconds", metadata.durationMilliseconds)
        .optional("sampleRateHz", metadata.sampleRateHz)
        .optional("channelCount", metadata.channelCount)
        .optional("nominalFrameRate", metadata.nominalFrameRate)
        .take();
}

void fromJSON(const JSON& json, KORVELMediaMetadata& out) {
    const JSONObjectReader reader(json);
    // Decoding into a local leaves out unchanged if a read throws.
    KORVELMediaMetadata value;
    reader.optional("pixelWidth", value.pixelWidth);
    reader.optional("pixelHeight", value.pixelHeight);
    reader.optional("durationMilliseconds", value.durationMilliseconds);
    reader.optional("sampleRateHz", value.sampleRateHz);
    reader.optional("channelCount", value.channelCount);
    reader.optional("nominalFrameRate", value.nominalFrameRate);
    out = value;
}

}  // namespace korvel

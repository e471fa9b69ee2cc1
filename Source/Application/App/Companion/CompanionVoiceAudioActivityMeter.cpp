/*
 * Measures loudness as the root mean square over stretches of at least 0.1 seconds. Each call
 * checks a buffer, averages its squared samples over all channels and adds that, weighted by the
 * buffer's duration, to totals kept between calls. Until enough time has gathered it returns
 * nothing; then it returns the level and duration and starts again from zero. A buffer that throws
 * leaves the totals as they were, because they change only after the last check.
 */
#include "Companion/CompanionVoiceAudioActivityMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Companion/CompanionVoiceInputError.h"

namespace korvel {

namespace {

// 16,384 frames of a tap at 24 times the rate, with headroom.
constexpr std::uint32_t maximumFrames = 16'384 * 24 + 64;

// Copies the bytes out because the plane's data need not be aligned for `T`.
template <class T>
double sampleAt(const std::uint8_t* data, std::size_t index) {
    T value;
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return static_cast<double>(value);
}

}  // namespace

std::optional<CompanionVoiceAudioActivityMeter::Activity> CompanionVoiceAudioActivityMeter::consume(const PcmBuffer& buffer) {
    using Kind = CompanionVoiceInputError::Kind;
    const PcmFormat& format = buffer.format();
    const std::uint32_t frames = buffer.frameLength();
    // The finite test is needed beside the range: NaN compares false with both limits and would
    // pass them.
    if (frames < 1 || frames > maximumFrames || !std::isfinite(format.sampleRate) || format.sampleRate < 8'000 ||
        format.sampleRate > 192'000 || format.channelCount < 1 || format.channelCount > 8) {
        throw CompanionVoiceInputError(Kind::audioUnavailable);
    }
    if (format.sampleFormat == PcmSampleFormat::uint8) throw CompanionVoiceInputError(Kind::audioConversion);
    const std::size_t sampleSize = bytesPerSample(format.sampleFormat);

    double sum = 0;
    std::size_t total = 0;
    for (const PcmBuffer::Plane& plane : buffer.planes()) {
        // A plane may carry one channel or several interleaved ones, so its samples are channels ×
        // frames. The byte size is checked against that before any sample is read.
        const std::size_t count = static_cast<std::size_t>(plane.channelCount) * frames;
        if (count == 0 || count > static_cast<std::size_t>(8) * frames || plane.data == nullptr || plane.byteSize < count * sampleSize) {
            throw CompanionVoiceInputError(Kind::audioConversion);
        }
        for (std::size_t index = 0; index < count; ++index) {
            double value = 0;
            switch (format.sampleFormat) {
                case PcmSampleFormat::float32: value = sampleAt<float>(plane.data, index); break;
                case PcmSampleFormat::float64: value = sampleAt<double>(plane.data, index); break;
                // Integers are scaled by the size of their lowest value, so -32768 becomes exactly
                // -1 and 32767 just under 1.
                case PcmSampleFormat::int16: value = sampleAt<std::int16_t>(plane.data, index) / 32'768.0; break;
                case PcmSampleFormat::int32: value = sampleAt<std::int32_t>(plane.data, index) / 2'147'483'648.0; break;
                case PcmSampleFormat::uint8: break;
            }
            if (!std::isfinite(value)) throw CompanionVoiceInputError(Kind::audioConversion);
            // Floating-point samples may lie beyond full scale; clamping keeps the level at 1 or
            // below.
            value = std::clamp(value, -1.0, 1.0);
            sum += value * value;
        }
        total += count;
    }
    // The planes together must hold every channel once: 480 stereo frames come as one plane of 960
    // samples or two of 480.
    if (total != static_cast<std::size_t>(format.channelCount) * frames) throw CompanionVoiceInputError(Kind::audioConversion);

    const double seconds = frames / format.sampleRate;
    // Weighting by time lets buffers of different lengths count fairly: 0.06 s at mean square 0.25
    // and 0.06 s of silence add up to 0.015 over 0.12 s, a level of √0.125, about 0.35.
    accumulatedEnergy += (sum / static_cast<double>(total)) * seconds;
    accumulatedDuration += seconds;
    if (accumulatedDuration < 0.1) return std::nullopt;
    const Activity activity{static_cast<float>(std::sqrt(accumulatedEnergy / accumulatedDuration)), accumulatedDuration};
    accumulatedEnergy = 0;
    accumulatedDuration = 0;
    return activity;
}

}  // namespace korvel

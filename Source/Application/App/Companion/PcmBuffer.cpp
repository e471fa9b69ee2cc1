/*
 * Allocates zeroed sample memory for a block of audio and keeps each plane's byte count in step
 * with the frames in use. Storage is sized for the full capacity once, and later length changes
 * never reallocate it, so the plane pointers stay valid.
 */
#include "Companion/PcmBuffer.h"

#include <algorithm>
#include <cmath>

namespace korvel {

std::size_t bytesPerSample(PcmSampleFormat format) {
    switch (format) {
        case PcmSampleFormat::uint8: return 1;
        case PcmSampleFormat::int16: return 2;
        case PcmSampleFormat::int32: return 4;
        case PcmSampleFormat::float32: return 4;
        case PcmSampleFormat::float64: return 8;
    }
    return 1;
}

std::shared_ptr<PcmBuffer> PcmBuffer::make(const PcmFormat& format, std::uint32_t frameCapacity) {
    // NaN would slip past the <= 0 comparison, so finiteness is tested separately.
    if (frameCapacity == 0 || format.channelCount == 0 || !std::isfinite(format.sampleRate) || format.sampleRate <= 0) return nullptr;
    return std::make_shared<PcmBuffer>(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity) : format_(format), frameCapacity_(frameCapacity) {
    const std::uint32_t planeCount = format.interleaved ? 1 : format.channelCount;
    const std::uint32_t channelsPerPlane = format.interleaved ? format.channelCount : 1;
    storage_.resize(planeCount);
    for (auto& bytes : storage_) {
        // Stereo int16 with 480 frames takes one plane of 1920 bytes when interleaved, otherwise
        // two of 960.
        bytes.assign(static_cast<std::size_t>(frameCapacity) * channelsPerPlane * bytesPerSample(format.sampleFormat), 0);
        planes_.push_back({channelsPerPlane, 0, bytes.data()});
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
    for (Plane& plane : planes_) plane.byteSize = static_cast<std::size_t>(frameLength_) * plane.channelCount * bytesPerSample(format_.sampleFormat);
}

}  // namespace korvel

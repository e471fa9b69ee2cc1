#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel {

// How one frame of PCM audio is laid out. Microphones may give any of these sample formats.
enum class PcmSampleFormat { uint8, int16, int32, float32, float64 };

std::size_t bytesPerSample(PcmSampleFormat format);

struct PcmFormat {
    double sampleRate = 16'000;
    std::uint32_t channelCount = 1;
    PcmSampleFormat sampleFormat = PcmSampleFormat::float32;
    // One plane holding every channel, frame after frame; otherwise one plane per channel.
    bool interleaved = true;

    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// A block of PCM audio: up to `frameCapacity` frames, `frameLength` of them in use, in planes as
// the format lays them out (one plane interleaved, one per channel otherwise). Each plane says
// how many channels it carries, how many of its bytes hold audio and where they are; the buffer
// owns that memory. A plane's fields may be changed (a stand-in for a platform's buffer list).
class PcmBuffer final {
public:
    struct Plane {
        std::uint32_t channelCount = 0;
        std::size_t byteSize = 0;
        std::uint8_t* data = nullptr;
    };

    // None when the format has no channels or sample rate, or the capacity is 0.
    static std::shared_ptr<PcmBuffer> make(const PcmFormat& format, std::uint32_t frameCapacity);

    const PcmFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Sets the frames in use, at most the capacity; each plane's byte size follows.
    void setFrameLength(std::uint32_t frames);

    std::vector<Plane>& planes() { return planes_; }
    const std::vector<Plane>& planes() const { return planes_; }

    PcmBuffer(const PcmFormat& format, std::uint32_t frameCapacity);
    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;

private:
    PcmFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<std::uint8_t>> storage_;
    std::vector<Plane> planes_;
};

}  // namespace korvel

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Companion/PcmBuffer.h"

namespace korvel {

// The streaming sample converter under `CompanionVoiceAudioConverter`: FFmpeg's resampler in the
// program, a script in tests.
class CompanionVoiceResampling {
public:
    virtual ~CompanionVoiceResampling() = default;
    // Converts `inputFrames` frames from `input` (one pointer per input plane), or, with no input,
    // drains what it holds; writes at most `outputCapacity` frames to `output` (one pointer per
    // output plane). Returns the frames written, or a negative number on failure.
    virtual int convert(std::uint8_t* const* output, int outputCapacity, const std::uint8_t* const* input, int inputFrames) = 0;
};

// Adapts microphone audio to the recogniser's format as one continuous stream: the resampler
// keeps its history between calls and `flush` drains it at the end of the run. Equal formats
// pass every buffer through untouched. One conversion task uses it at a time.
class CompanionVoiceAudioConverter final {
public:
    // Throws `CompanionVoiceInputError(audioConversion)` when no resampler can join the formats.
    CompanionVoiceAudioConverter(const PcmFormat& input, const PcmFormat& output);
    // Over a given resampler, for formats that differ.
    CompanionVoiceAudioConverter(const PcmFormat& output, std::unique_ptr<CompanionVoiceResampling> resampling);
    ~CompanionVoiceAudioConverter();

    const PcmFormat& outputFormat() const { return outputFormat_; }
    bool passesThrough() const { return !resampling_; }

    // The buffer in the output format: the very input when passing through, none when the
    // resampler gave no frames yet. Throws `CompanionVoiceInputError(audioConversion)`.
    std::shared_ptr<const PcmBuffer> convert(const std::shared_ptr<const PcmBuffer>& buffer);
    // What the resampler still holds, in buffers of up to 1,024 frames; empty when passing through.
    // Throws `CompanionVoiceInputError(audioConversion)`, also when it never runs dry.
    std::vector<std::shared_ptr<const PcmBuffer>> flush();

private:
    PcmFormat outputFormat_;
    std::unique_ptr<CompanionVoiceResampling> resampling_;
};

}  // namespace korvel

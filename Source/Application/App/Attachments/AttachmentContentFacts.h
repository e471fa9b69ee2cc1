#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

// What a file says about itself, as far as the extraction decisions need it: read by the
// attachment probe for PDFs, audio and video (the probe writes these records as JSON on its
// standard output), and from an image's header in the application. Plain values.
namespace korvel {

struct PDFFacts {
    // The bytes opened as a PDF document.
    bool opened = false;
    // Encrypted, or locked by a password (also when no password is needed to open it).
    bool encrypted = false;
    std::int64_t pageCount = 0;
    // Each page's text from the first page on, or null for a page that could not be obtained;
    // the list ends at the first null page. Empty when the texts passed the probe's bound.
    std::vector<std::optional<std::string>> pageTexts;
    // The page texts passed the bound on what the probe reports, and were left out.
    bool textLimitExceeded = false;

    friend bool operator==(const PDFFacts&, const PDFFacts&) = default;
};

JSON toJSON(const PDFFacts& facts);
// Throws DecodingError, also for texts that do not fit the page count (more texts than pages, or
// fewer without a null page or the exceeded bound to explain it).
void fromJSON(const JSON& json, PDFFacts& out);

// The size of the first image as its file stores it, before any orientation is applied.
struct ImageFacts {
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;

    friend bool operator==(const ImageFacts&, const ImageFacts&) = default;
};

struct AudioFacts {
    // Why the file could not be opened as audio (no audio stream, no decoder, damaged
    // container): the media library's description. The other fields are then unset.
    std::optional<std::string> decodeError;
    // From the first decoded frame; 0 when no frame decoded.
    double sampleRateHz = 0;
    std::int64_t channelCount = 0;
    // The length in sample frames: exact for PCM (its data bytes ÷ block alignment), otherwise
    // the stream's or the container's duration × the rate. Absent when the file says neither.
    std::optional<std::int64_t> lengthInFrames;

    friend bool operator==(const AudioFacts&, const AudioFacts&) = default;
};

JSON toJSON(const AudioFacts& facts);
void fromJSON(const JSON& json, AudioFacts& out);

// The first video stream (cover pictures are not video).
struct VideoFacts {
    // Why the file could not be opened as a media file: the media library's description. The
    // other fields are then unset.
    std::optional<std::string> decodeError;
    bool hasVideoTrack = false;
    // The stored picture size, before the display transform.
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // The display matrix's a b c d (x' = a·x + c·y, y' = b·x + d·y); identity when the stream
    // has none.
    double transformA = 1;
    double transformB = 0;
    double transformC = 0;
    double transformD = 1;
    // The average frame rate, else the stream's base rate; 0 when neither is known.
    double nominalFrameRate = 0;
    // The container's duration, else the stream's, in seconds; absent when neither is known.
    std::optional<double> durationSeconds;

    friend bool operator==(const VideoFacts&, const VideoFacts&) = default;
};

JSON toJSON(const VideoFacts& facts);
void fromJSON(const JSON& json, VideoFacts& out);

}  // namespace korvel

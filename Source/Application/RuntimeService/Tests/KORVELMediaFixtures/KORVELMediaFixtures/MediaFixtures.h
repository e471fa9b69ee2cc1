#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Test media made on the spot with the codec libraries' own encoders.
namespace korvel::media::test {

using Bytes = std::vector<std::uint8_t>;

// Deterministic pseudo-random bytes.
Bytes randomBytes(std::size_t count, std::uint32_t seed);

// A PNG of random samples. `colorType` and `bitDepth` as PNG defines them; a palette has every
// entry its depth allows, random colours. With `transparency`, a tRNS chunk: random alphas for a
// palette, or the first sample's value as the transparent colour for grey and RGB.
struct PNGSpec {
    int width = 23;
    int height = 17;
    int colorType = 2;
    int bitDepth = 8;
    bool interlaced = false;
    bool transparency = false;
    std::uint32_t seed = 1;
};
Bytes makePNG(const PNGSpec& picture);

// A JPEG of the given interleaved samples (1 grey, 3 RGB or 4 CMYK components per pixel), with an
// EXIF APP1 segment carrying `orientation` when it is not 0. CMYK files get the Adobe marker
// libjpeg writes for them.
struct JPEGSpec {
    int width = 0;
    int height = 0;
    int components = 3;
    int quality = 90;
    bool progressive = false;
    int orientation = 0;
};
Bytes makeJPEG(const JPEGSpec& picture, const Bytes& samples);

// Pictures too large to hold, written a row at a time: `paint(y, rgb)` fills row y with width × 3
// RGB samples. The JPEG is 4:2:0 and carries `orientation` in EXIF when it is not 0; a
// progressive one is encoded with libjpeg's simple progression, which holds the whole picture's
// coefficients while it writes.
using RowPainter = std::function<void(int y, std::uint8_t* rgb)>;
Bytes makePaintedPNG(int width, int height, const RowPainter& paint);
Bytes makePaintedJPEG(const JPEGSpec& picture, const RowPainter& paint);

// A HEIC still (HEVC through libheif's x265 encoder, quality 50) of RGB pixels painted the same way.
Bytes makeHEIC(int width, int height, const RowPainter& paint);

// Smooth test pictures that survive lossy compression: gradients with a few hard edges.
Bytes gradientSamples(int width, int height, int components);

// A still WebP of RGBA pixels.
Bytes makeWebP(int width, int height, const Bytes& rgba, bool lossless);
// An animated WebP whose frames are solid `colors`, 100 ms each.
Bytes makeAnimatedWebP(int width, int height, const std::vector<std::array<std::uint8_t, 4>>& colors);

// The colour of frame i of a test clip: its decimal digits spread over red, green and blue in
// steps wide enough to survive lossy coding, read back by `frameIndex`.
std::array<std::uint8_t, 3> frameColor(int index);
int frameIndex(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// A clip whose frame i is `frameColor(i)`, or two halves (top `frameColor(i)`, bottom black)
// when `splitFrames`, encoded with an FFmpeg encoder and written by an FFmpeg muxer. `rotation`
// stores a display matrix that shows the picture turned clockwise by that many degrees.
struct VideoSpec {
    int width = 32;
    int height = 32;
    int frameCount = 10;
    int framesPerSecond = 1;
    std::string encoder = "mpeg4";
    std::string container = "mp4";
    int keyFrameInterval = 10;
    int bFrames = 0;
    int rotation = 0;
    bool splitFrames = false;
};
void writeVideo(const std::filesystem::path& path, const VideoSpec& picture);

// A container holding one video stream whose packets are random bytes: nothing decodes.
void writeUndecodableVideo(const std::filesystem::path& path);

// A WAV file (pcm_s16le encoder, wav muxer), or with `flac` a FLAC file (flac encoder and
// muxer), of a sine wave in every channel.
struct AudioSpec {
    int sampleRate = 44'100;
    int channels = 2;
    double seconds = 1;
    double frequency = 440;
    double amplitude = 0.5;
    bool flac = false;
};
void writeAudio(const std::filesystem::path& path, const AudioSpec& picture);

}  // namespace korvel::media::test

/*
 * Reads WebP pictures through libwebp: first the header, then the pixels at full or reduced size,
 * always as 8-bit RGBA. The header from readWebPHeader steers the later calls: its size fixes the
 * full-size buffers and its animated flag picks the decoder. Stills are decoded straight into the
 * result array, while an animation yields only its first composed frame. Failures reported by
 * libwebp while reading or decoding become MediaDecodingError, but webPDecoderBytes answers 0 for
 * a header it cannot read.
 */
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media::detail {

namespace {

using Kind = MediaDecodingError::Kind;

// There is no default case, so a compiler can warn about an unhandled status; a value outside the
// enum falls through to the last return.
std::string statusText(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "the bitstream is damaged";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding was suspended";
    case VP8_STATUS_USER_ABORT: return "decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the data ends early";
    }
    return "unknown error";
}

// Lets unique_ptr release the C handle on every way out, including a throw.
struct DemuxerDeleter {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

struct AnimationDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Composes the first frame onto the full canvas, so a frame covering only part of it still gives a
// picture of the header's size.
Image decodeFirstFrame(std::span<const std::uint8_t> bytes, const ImageHeader& header) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) throw MediaDecodingError(Kind::invalidData, "WebP: the decoder could not be set up");
    // Four bytes a pixel in RGBA order is what the copy into the result array relies on.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    const std::unique_ptr<WebPAnimDecoder, AnimationDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) throw MediaDecodingError(Kind::invalidData, "WebP: the animation cannot be read");
    WebPAnimInfo info;
    // The copy below takes its length from the header but reads the decoder's canvas, so a canvas
    // smaller than the header says would be read past its end.
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != header.storedWidth ||
        info.canvas_height != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "WebP: the animation canvas does not match its header");
    }
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas) {
        throw MediaDecodingError(Kind::invalidData, "WebP: the first frame cannot be decoded");
    }
    mx::Array pixels = mx::Array::empty({header.storedHeight, header.storedWidth, 4}, mx::uint8);
    // The canvas belongs to the decoder and dies with it on return, so the pixels must be copied
    // out. Its rows are packed without gaps, which lets one memcpy take them all.
    std::memcpy(pixels.mutable_data(), canvas, pixels.nbytes());
    return Image::fromPixels(std::move(pixels));
}

}  // namespace

// Parses only the features at the start of the data and decodes no pixels, so damage further on
// shows up only when decoding. For an animation the width and height are those of the canvas, not
// of a single frame.
ImageHeader readWebPHeader(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status != VP8_STATUS_OK) throw MediaDecodingError(Kind::invalidData, "WebP: " + statusText(status));
    ImageHeader header;
    header.format = ImageFormat::webp;
    header.storedWidth = features.width;
    header.storedHeight = features.height;
    header.animated = features.has_animation != 0;
    header.hasAlpha = features.has_alpha != 0;
    if (header.animated) {
        const WebPData data{bytes.data(), bytes.size()};
        // Partial: a damaged animation still has its size measured (and refused by the bounds).
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        const std::unique_ptr<WebPDemuxer, DemuxerDeleter> demuxer(WebPDemuxPartial(&data, &state));
        // The count covers the frames the demuxer could parse, and is 0 when it could not be
        // created at all.
        header.frameCount = demuxer ? WebPDemuxGetI(demuxer.get(), WEBP_FF_FRAME_COUNT) : 0;
    }
    return header;
}

// Expects the header that readWebPHeader gave for the same bytes, since the output buffer is
// allocated from its size before libwebp sees the data.
Image decodeWebP(std::span<const std::uint8_t> bytes, const ImageHeader& header) {
    if (header.animated) return decodeFirstFrame(bytes, header);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw MediaDecodingError(Kind::invalidData, "WebP: the decoder could not be set up");
    mx::Array pixels = mx::Array::empty({header.storedHeight, header.storedWidth, 4}, mx::uint8);
    config.output.colorspace = MODE_RGBA;
    // Makes libwebp write into the array's own memory instead of allocating a buffer that would
    // then need copying. The stride is in bytes, so a picture 640 pixels wide has 2,560 per row,
    // and the size lets libwebp refuse a picture that would not fit.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = static_cast<std::uint8_t*>(pixels.mutable_data());
    config.output.u.RGBA.stride = static_cast<int>(header.storedWidth * 4);
    config.output.u.RGBA.size = pixels.nbytes();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    // Runs before the status check so that a failed decode is cleaned up too. External memory is
    // not freed by this call, so the pixels stay valid.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) throw MediaDecodingError(Kind::invalidData, "WebP: " + statusText(status));
    // A picture smaller than the header says would fit the buffer and decode without error,
    // leaving part of the array unwritten.
    if (config.output.width != header.storedWidth || config.output.height != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "WebP: the picture does not match its header");
    }
    return Image::fromPixels(std::move(pixels));
}

// Scales while decoding, so no full-size RGBA picture is allocated here. Width and height are the
// target size and are used as given; keeping the aspect ratio is up to the caller.
mx::Array scaledWebP(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height) {
    // The animation decoder has no scaling option, so the request is refused as an invalid
    // operation rather than as bad data.
    if (header.animated) throw MediaDecodingError(Kind::invalidOperation, "an animated WebP is not decoded to a scale");
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw MediaDecodingError(Kind::invalidData, "WebP: the decoder could not be set up");
    mx::Array pixels = mx::Array::empty({height, width, 4}, mx::uint8);
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(width);
    config.options.scaled_height = static_cast<int>(height);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = static_cast<std::uint8_t*>(pixels.mutable_data());
    config.output.u.RGBA.stride = static_cast<int>(width * 4);
    config.output.u.RGBA.size = pixels.nbytes();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) throw MediaDecodingError(Kind::invalidData, "WebP: " + statusText(status));
    // Confirms that the scaling request was honoured, since the returned array claims exactly the
    // requested shape.
    if (config.output.width != width || config.output.height != height) {
        throw MediaDecodingError(Kind::invalidData, "WebP: the decoder does not scale the picture as asked");
    }
    return pixels;
}

// Estimates the decoder's large working buffers from the picture's size. For 1,000 × 1,000 pixels
// that is 12,000,000 bytes for an animation (three RGBA canvases), 4,000,000 for a lossless still
// and 1,000,000 for a lossy still with alpha.
std::uint64_t webPDecoderBytes(std::span<const std::uint8_t> bytes, const ImageHeader& header) {
    const auto pixels = static_cast<std::uint64_t>(header.storedWidth) * static_cast<std::uint64_t>(header.storedHeight);
    // An animation composes whole canvases (the current and the previous frame), and its first
    // frame is copied out whole.
    if (header.animated) return pixels * 12;
    // The header does not record lossy or lossless, so the features are read again. Format 1 is
    // lossy; lossless and undefined both take the larger estimate.
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return 0;
    // Lossless pixels refer back anywhere in the picture, which is kept whole as ARGB; a lossy
    // picture's alpha plane is decoded whole, a byte a pixel. Lossy colour goes a few rows at a time.
    if (features.format != 1) return pixels * 4;
    return features.has_alpha ? pixels : 0;
}

}  // namespace korvel::media::detail

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "KORVELArray/Creation.h"

#include "KORVELMediaDecoding/AreaReduction.h"
#include "KORVELMediaDecoding/ExifOrientation.h"
#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaDecoding/PixelOrientation.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::media::detail {

namespace {

using Kind = MediaDecodingError::Kind;

// A progressive JPEG may repeat scans without end, each one a pass over the whole picture; real
// encoders write a dozen or so.
constexpr int maximumScans = 500;

// libjpeg reports errors by longjmp. Only C calls run between each setjmp and a longjmp back to
// it, so no destructor is ever skipped.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (damaged data the decoder repairs) are not errors: the picture is still returned.
void onMessage(j_common_ptr, int) {}

void onProgress(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number > maximumScans) {
        auto* manager = reinterpret_cast<ErrorManager*>(info->err);
        std::snprintf(manager->message, sizeof manager->message, "the picture has more than %d scans", maximumScans);
        std::longjmp(manager->jump, 1);
    }
}

class Decompressor final {
public:
    explicit Decompressor(std::span<const std::uint8_t> bytes) {
        std::memset(&info_, 0, sizeof info_);
        info_.err = jpeg_std_error(&errors_.base);
        errors_.base.error_exit = onError;
        errors_.base.emit_message = onMessage;
        errors_.message[0] = 0;
        progress_.progress_monitor = onProgress;
        if (!create(bytes)) {
            jpeg_destroy_decompress(&info_);
            throw MediaDecodingError(Kind::invalidData, std::string("JPEG: ") + errors_.message);
        }
    }
    ~Decompressor() { jpeg_destroy_decompress(&info_); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    jpeg_decompress_struct& info() { return info_; }

    // Reads the markers up to the first scan, keeping APP1 segments for EXIF.
    void readHeader() {
        if (!readHeaderProtected()) fail();
    }

    // Decodes into `pixels` (height rows of width × 4 bytes): RGBA, or CMYK as stored for
    // four-channel pictures.
    void readPixels(std::uint8_t* pixels, bool cmyk) {
        if (!readPixelsProtected(pixels, cmyk)) fail();
    }

    // Sets the DCT scaling (1/reduction) and returns the output size it gives.
    void scale(int reduction) {
        if (!scaleProtected(1, reduction)) fail();
    }
    // The DCT scaling eighths/8 (1 to 8).
    void scaleEighths(int eighths) {
        if (!scaleProtected(eighths, 8)) fail();
    }

    // Bounds what libjpeg may take for its whole-picture buffers (a progressive file's
    // coefficients); a picture needing more fails while it starts.
    void limitMemory(std::uint64_t bytes) { info_.mem->max_memory_to_use = static_cast<long>(bytes); }

    // Starts decoding, RGBA or (for four-channel pictures) CMYK as stored, then hands out one
    // row of output_width × 4 bytes at a time.
    void start(bool cmyk) {
        if (!startProtected(cmyk)) fail();
    }
    void readRow(std::uint8_t* row) {
        if (!readRowProtected(row)) fail();
    }

    int orientation() const {
        for (jpeg_saved_marker_ptr marker = info_.marker_list; marker; marker = marker->next) {
            if (marker->marker != JPEG_APP0 + 1) continue;
            const int found = exifOrientation({marker->data, marker->data_length});
            if (found != 1) return found;
        }
        return 1;
    }

private:
    jpeg_decompress_struct info_;
    ErrorManager errors_;
    jpeg_progress_mgr progress_{};

    // Whole-picture buffers beyond the memory limit end in libjpeg's call for a backing store,
    // which this build has none of: the picture is too large, not damaged.
    [[noreturn]] void fail() {
        const bool overLimit = errors_.base.msg_code == JERR_NO_BACKING_STORE;
        throw MediaDecodingError(overLimit ? Kind::tooLarge : Kind::invalidData, std::string("JPEG: ") + errors_.message);
    }

    bool create(std::span<const std::uint8_t> bytes) {
        if (setjmp(errors_.jump)) return false;
        jpeg_create_decompress(&info_);
        info_.progress = &progress_;
        jpeg_mem_src(&info_, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
        return true;
    }

    bool readHeaderProtected() {
        if (setjmp(errors_.jump)) return false;
        jpeg_read_header(&info_, TRUE);
        return true;
    }

    bool scaleProtected(int numerator, int denominator) {
        if (setjmp(errors_.jump)) return false;
        info_.scale_num = static_cast<unsigned>(numerator);
        info_.scale_denom = static_cast<unsigned>(denominator);
        jpeg_calc_output_dimensions(&info_);
        return true;
    }

    bool startProtected(bool cmyk) {
        if (setjmp(errors_.jump)) return false;
        info_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&info_);
        return true;
    }

    bool readRowProtected(std::uint8_t* row) {
        if (setjmp(errors_.jump)) return false;
        JSAMPROW rows[1] = {row};
        // Data that ends early gives rows the decoder fills itself; a row it cannot give is an error.
        if (jpeg_read_scanlines(&info_, rows, 1) != 1) {
            std::snprintf(errors_.message, sizeof errors_.message, "a row could not be read");
            return false;
        }
        return true;
    }

    bool readPixelsProtected(std::uint8_t* pixels, bool cmyk) {
        if (setjmp(errors_.jump)) return false;
        info_.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&info_);
        const JDIMENSION stride = info_.output_width * 4;
        while (info_.output_scanline < info_.output_height) {
            JSAMPROW row = pixels + std::size_t{info_.output_scanline} * stride;
            if (jpeg_read_scanlines(&info_, &row, 1) != 1) break;
        }
        return true;
    }
};

inline std::uint8_t multiplyDivide255(unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
}

// CMYK to RGB in place, as the common imaging library converts: R = (255 − K) − C·(255 − K)/255.
// Files with an Adobe marker store the inks inverted.
void convertCMYK(std::uint8_t* pixels, std::size_t count, bool inverted) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = pixels + i * 4;
        unsigned ink[4];
        for (int c = 0; c < 4; ++c) ink[c] = inverted ? 255u - p[c] : p[c];
        const unsigned paper = 255 - ink[3];
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(paper - multiplyDivide255(ink[c], paper));
        p[3] = 255;
    }
}

}  // namespace

ImageHeader readJPEGHeader(std::span<const std::uint8_t> bytes) {
    Decompressor decompressor(bytes);
    decompressor.readHeader();
    ImageHeader header;
    header.format = ImageFormat::jpeg;
    header.storedWidth = decompressor.info().image_width;
    header.storedHeight = decompressor.info().image_height;
    header.orientation = decompressor.orientation();
    return header;
}

Image decodeJPEG(std::span<const std::uint8_t> bytes, const ImageHeader& header, int reduction) {
    Decompressor decompressor(bytes);
    decompressor.readHeader();
    jpeg_decompress_struct& info = decompressor.info();
    if (info.image_width != header.storedWidth || info.image_height != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "JPEG: the header changed between reads");
    }
    decompressor.scale(reduction);
    const std::int64_t width = info.output_width;
    const std::int64_t height = info.output_height;
    if (width != reducedSide(header.storedWidth, reduction) || height != reducedSide(header.storedHeight, reduction)) {
        throw MediaDecodingError(Kind::invalidData, "JPEG: the decoder does not shrink the picture as asked");
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // Rows the decoder does not reach (data that ends early) stay black rather than undefined.
    mx::Array pixels = mx::zeros({height, width, 4}, mx::uint8);
    auto* base = static_cast<std::uint8_t*>(pixels.mutable_data());
    decompressor.readPixels(base, cmyk);
    if (cmyk) {
        convertCMYK(base, static_cast<std::size_t>(width * height), info.saw_Adobe_marker);
    } else {
        // Opaque alpha for rows the decoder did not reach.
        for (std::size_t y = info.output_scanline; y < static_cast<std::size_t>(height); ++y) {
            for (std::int64_t x = 0; x < width; ++x) base[(y * width + x) * 4 + 3] = 255;
        }
    }
    return Image::fromPixels(orientedPixels(pixels, header.orientation));
}

mx::Array reducedJPEG(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height,
                      std::uint64_t maximumDecoderBytes, const std::stop_token& stopToken) {
    Decompressor decompressor(bytes);
    decompressor.limitMemory(maximumDecoderBytes);
    decompressor.readHeader();
    jpeg_decompress_struct& info = decompressor.info();
    if (info.image_width != header.storedWidth || info.image_height != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "JPEG: the header changed between reads");
    }
    // The smallest scale whose output still covers the stored-size thumbnail.
    int eighths = 8;
    for (int candidate = 1; candidate < 8; ++candidate) {
        if (reducedSide(header.storedWidth * candidate, 8) >= width && reducedSide(header.storedHeight * candidate, 8) >= height) {
            eighths = candidate;
            break;
        }
    }
    decompressor.scaleEighths(eighths);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    decompressor.start(cmyk);
    const std::int64_t scaledWidth = info.output_width;
    const std::int64_t scaledHeight = info.output_height;
    if (scaledWidth < width || scaledHeight < height) {
        throw MediaDecodingError(Kind::invalidData, "JPEG: the decoder does not shrink the picture as asked");
    }
    AreaReducer reducer(scaledWidth, scaledHeight, width, height);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(scaledWidth) * 4);
    for (std::int64_t y = 0; y < scaledHeight; ++y) {
        decompressor.readRow(row.data());
        if (cmyk) convertCMYK(row.data(), static_cast<std::size_t>(scaledWidth), info.saw_Adobe_marker);
        reducer.addRow(row.data());
        if ((y & 63) == 63) checkCancellation(stopToken);
    }
    return reducer.finish();
}

}  // namespace korvel::media::detail

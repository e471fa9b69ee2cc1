#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "KORVELMediaDecoding/AreaReduction.h"
#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media::detail {

namespace {

using Kind = MediaDecodingError::Kind;

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// libpng reports errors by longjmp. The context holds everything the callbacks touch, and only C
// calls run between each setjmp and a longjmp back to it, so no destructor is ever skipped.
struct ReadContext {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    char message[200] = {};
};

void onError(png_structp png, png_const_charp message) {
    auto* context = static_cast<ReadContext*>(png_get_error_ptr(png));
    std::snprintf(context->message, sizeof context->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, png_size_t count) {
    auto* context = static_cast<ReadContext*>(png_get_io_ptr(png));
    if (count > context->size - context->offset) png_error(png, "the data ends early");
    std::memcpy(out, context->data + context->offset, count);
    context->offset += count;
}

// Sets up the transforms to 8-bit RGBA and checks the row size libpng will write.
bool readInfo(png_structp png, png_infop info, png_uint_32 expectedWidth) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    // Palette to RGB, grey below 8 bits widened, tRNS to an alpha channel.
    png_set_expand(png);
    // The high byte of 16-bit samples, as the common imaging library reads them.
    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_image_width(png, info) != expectedWidth || png_get_rowbytes(png, info) != expectedWidth * 4) {
        png_error(png, "unexpected row layout");
    }
    return true;
}

bool readRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    return true;
}

bool readOneRow(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

class ReadStruct final {
public:
    ReadStruct(ReadContext* context, const ImageBounds& bounds) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, context, onError, onWarning);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) {
            png_destroy_read_struct(png_ ? &png_ : nullptr, nullptr, nullptr);
            throw MediaDecodingError(Kind::invalidData, "the PNG reader could not be created");
        }
        png_set_read_fn(png_, context, onRead);
        // Second guards behind the header check, and a bound on what ancillary chunks may take.
        png_set_user_limits(png_, static_cast<png_uint_32>(bounds.maximumSide), static_cast<png_uint_32>(bounds.maximumSide));
        png_set_chunk_malloc_max(png_, 8'000'000);
    }
    ~ReadStruct() { png_destroy_read_struct(&png_, &info_, nullptr); }
    ReadStruct(const ReadStruct&) = delete;
    ReadStruct& operator=(const ReadStruct&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// A reader over `bytes` past the header, set up to give 8-bit RGBA rows of the stored width.
class RGBAReader final {
public:
    RGBAReader(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ImageBounds& bounds)
        : context_{.data = bytes.data(), .size = bytes.size(), .offset = 0, .message = {}}, reader_(&context_, bounds) {
        if (!readInfo(reader_.png(), reader_.info(), static_cast<png_uint_32>(header.storedWidth))) fail();
    }

    png_structp png() const { return reader_.png(); }
    [[noreturn]] void fail() const { throw MediaDecodingError(Kind::invalidData, std::string("PNG: ") + context_.message); }

private:
    ReadContext context_;
    ReadStruct reader_;
};

}  // namespace

ImageHeader readPNGHeader(std::span<const std::uint8_t> bytes) {
    // Signature, then IHDR: length 13, type, width, height, depth, colour type, …, CRC.
    if (bytes.size() < 33 || bigEndian32(&bytes[8]) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0) {
        throw MediaDecodingError(Kind::invalidData, "the PNG header is missing or incomplete");
    }
    ImageHeader header;
    header.format = ImageFormat::png;
    header.storedWidth = bigEndian32(&bytes[16]);
    header.storedHeight = bigEndian32(&bytes[20]);
    // Colour types 4 and 6 carry an alpha channel; a tRNS chunk gives the others transparency.
    const std::uint8_t colorType = bytes[25];
    header.hasAlpha = colorType == 4 || colorType == 6;
    // An animation control chunk before the image data marks an animated PNG.
    std::size_t offset = 8;
    while (bytes.size() - offset >= 8) {
        const std::uint32_t length = bigEndian32(&bytes[offset]);
        const std::uint8_t* type = &bytes[offset + 4];
        if (std::memcmp(type, "acTL", 4) == 0) {
            header.animated = true;
            // acTL: the frame count, then the play count.
            if (length >= 8 && bytes.size() - offset - 8 >= 4) header.frameCount = bigEndian32(&bytes[offset + 8]);
        }
        if (std::memcmp(type, "tRNS", 4) == 0) header.hasAlpha = true;
        if (std::memcmp(type, "IDAT", 4) == 0 || length > bytes.size() - offset - 8) break;
        offset += 8 + std::size_t{length};
        if (bytes.size() - offset < 4) break;
        offset += 4;  // CRC
    }
    return header;
}

Image decodePNG(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ImageBounds& bounds) {
    const RGBAReader reader(bytes, header, bounds);
    mx::Array pixels = mx::Array::empty({header.storedHeight, header.storedWidth, 4}, mx::uint8);
    auto* base = static_cast<std::uint8_t*>(pixels.mutable_data());
    std::vector<png_bytep> rows(static_cast<std::size_t>(header.storedHeight));
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = base + y * header.storedWidth * 4;
    if (!readRows(reader.png(), rows.data())) reader.fail();
    return Image::fromPixels(std::move(pixels));
}

bool isInterlacedPNG(std::span<const std::uint8_t> bytes) { return bytes.size() >= 33 && bytes[28] != 0; }

mx::Array reducedPNG(std::span<const std::uint8_t> bytes, const ImageHeader& header, const ImageBounds& bounds, std::int64_t width,
                     std::int64_t height, const std::stop_token& stopToken) {
    if (isInterlacedPNG(bytes)) throw MediaDecodingError(Kind::invalidOperation, "an interlaced PNG is not read row by row");
    const RGBAReader reader(bytes, header, bounds);
    AreaReducer reducer(header.storedWidth, header.storedHeight, width, height);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(header.storedWidth) * 4);
    for (std::int64_t y = 0; y < header.storedHeight; ++y) {
        if (!readOneRow(reader.png(), row.data())) reader.fail();
        reducer.addRow(row.data());
        if ((y & 63) == 63) checkCancellation(stopToken);
    }
    return reducer.finish();
}

}  // namespace korvel::media::detail

/*
 * Turns uint8 pixel arrays into PNG or JPEG bytes in memory through libpng and libjpeg. Both
 * encoders first pass their input through packed, which checks it and gives contiguous rows. They
 * then run the library calls in a writer function that holds the setjmp and reports failure by
 * returning false. The library state is destroyed before that result becomes an exception, so
 * success and failure share one cleanup path.
 */
#include "KORVELMediaDecoding/ImageEncoding.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "KORVELArray/Movement.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Contiguous uint8 [H, W, channels] with 3 or 4 channels.
mx::Array packed(const mx::Array& pixels, const ImageBounds& bounds) {
    // The dimension count is tested first because shape(2) is meaningful only for three
    // dimensions.
    if (pixels.ndim() != 3 || pixels.dtype() != mx::uint8 || (pixels.shape(2) != 3 && pixels.shape(2) != 4)) {
        throw MediaDecodingError(Kind::invalidOperation, "encoding takes uint8 pixels [H, W, 3 or 4]");
    }
    requireImageSizeWithinBounds(pixels.shape(1), pixels.shape(0), bounds);
    // The writers find each row by plain offset from the base pointer, so a strided or otherwise
    // scattered view has to be copied first.
    return pixels.isContiguous() ? pixels : mx::contiguous(pixels);
}

// libpng delivers the file in pieces, each appended to the vector that writePNG registered as the
// io pointer.
void appendPNG(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng does not allow its error handler to return; the jump lands in writePNG's setjmp, which
// then returns false.
void onPNGError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onPNGWarning(png_structp, png_const_charp) {}

// Only C calls between setjmp and the longjmp back to it.
bool writePNG(png_structp png, png_infop info, const mx::Array& pixels, Bytes* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, appendPNG, nullptr);
    const auto width = static_cast<png_uint_32>(pixels.shape(1));
    const auto height = static_cast<png_uint_32>(pixels.shape(0));
    const int channels = static_cast<int>(pixels.shape(2));
    png_set_IHDR(png, info, width, height, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const auto* base = pixels.data<std::uint8_t>();
    for (png_uint_32 y = 0; y < height; ++y) {
        // Rows are packed without padding: row 2 of a 100-pixel-wide RGBA picture starts at byte 2
        // × 100 × 4 = 800.
        png_write_row(png, const_cast<png_bytep>(base + std::size_t{y} * width * static_cast<std::size_t>(channels)));
    }
    png_write_end(png, info);
    return true;
}

// base must stay the first member: libjpeg only knows a pointer to it, and the handlers cast that
// pointer back to the whole struct to reach jump.
struct JPEGErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void onJPEGError(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump, 1); }

bool writeJPEG(jpeg_compress_struct* info, const mx::Array& pixels, int quality, unsigned char** buffer, unsigned long* size) {
    // Armed before jpeg_create_compress, since that call can already fail through error_exit. The
    // caller must have set info->err by then.
    if (setjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump)) return false;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, buffer, size);
    const int channels = static_cast<int>(pixels.shape(2));
    info->image_width = static_cast<JDIMENSION>(pixels.shape(1));
    info->image_height = static_cast<JDIMENSION>(pixels.shape(0));
    info->input_components = channels;
    // The extended colour space lets libjpeg read four-byte pixels directly and ignore the fourth
    // byte, so no RGB copy is needed.
    info->in_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
    // Needs in_color_space to be set already, and installs default quantisation tables, so
    // jpeg_set_quality has to follow it.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    jpeg_start_compress(info, TRUE);
    const auto* base = pixels.data<std::uint8_t>();
    const std::size_t stride = std::size_t{info->image_width} * static_cast<std::size_t>(channels);
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(base + std::size_t{info->next_scanline} * stride);
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

}  // namespace

Bytes encodePNG(const mx::Array& pixels, const ImageBounds& bounds) {
    const mx::Array source = packed(pixels, bounds);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPNGError, onPNGWarning);
    if (!png) throw MediaDecodingError(Kind::invalidData, "PNG: the encoder could not be set up");
    png_infop info = png_create_info_struct(png);
    Bytes out;
    // A null info skips the writer and counts as a failure, while png is still destroyed below.
    const bool written = info && writePNG(png, info, source, &out);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!written) throw MediaDecodingError(Kind::invalidData, "PNG: the picture could not be encoded");
    return out;
}

Bytes encodeJPEG(const mx::Array& pixels, int quality, const ImageBounds& bounds) {
    if (quality < 1 || quality > 100) throw MediaDecodingError(Kind::invalidOperation, "a JPEG quality lies in 1…100");
    const mx::Array source = packed(pixels, bounds);
    jpeg_compress_struct info{};
    JPEGErrors errors{};
    info.err = jpeg_std_error(&errors.base);
    // jpeg_std_error installs a handler that exits the process, so the replacement must come after
    // it.
    errors.base.error_exit = onJPEGError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool written = writeJPEG(&info, source, quality, &buffer, &size);
    jpeg_destroy_compress(&info);
    Bytes out;
    // size is final only once jpeg_finish_compress has run, so the bytes are copied on success
    // alone.
    if (written) out.assign(buffer, buffer + size);
    std::free(buffer);
    if (!written) throw MediaDecodingError(Kind::invalidData, "JPEG: the picture could not be encoded");
    return out;
}

}  // namespace korvel::media

/*
 * Recognises HEVC-coded HEIF stills, reads their size and alpha flag, and decodes them into a
 * reduced pixel array through libheif. Reading the header and decoding each open the container
 * anew through openPrimary, so no libheif state passes between the two; the ImageHeader is the
 * only link, and reducedHEIC checks the reopened file against it. Decoded rows go in order into an
 * AreaReducer, which yields the final array. Every libheif object is held by a unique_ptr, so a
 * throw at any step still releases it.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <libheif/heif.h>

#include "KORVELMediaDecoding/AreaReduction.h"
#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::media::detail {

namespace {

using Kind = MediaDecodingError::Kind;

// libheif's own size guard, behind the caller's bounds, which are applied to the size the header
// gives. It limits the coded picture, which is padded beyond the displayed one.
constexpr std::int64_t readerSideLimit = 65'535;

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// Reports any libheif failure as invalidData. The message pointer is tested first because a
// std::string must not be built from null.
[[noreturn]] void fail(const heif_error& error) {
    throw MediaDecodingError(Kind::invalidData, std::string("HEIC: ") + (error.message ? error.message : "the file cannot be read"));
}

// The file's primary image, read from `bytes` without a copy; `bytes` must outlive both.
struct Primary {
    // Members are destroyed in reverse order, so the handle is released before the context it came
    // from.
    std::unique_ptr<heif_context, ContextDeleter> context;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

Primary openPrimary(std::span<const std::uint8_t> bytes, std::int64_t maximumSide) {
    Primary primary;
    primary.context.reset(heif_context_alloc());
    if (!primary.context) throw MediaDecodingError(Kind::invalidData, "HEIC: the reader could not be created");
    // Set before the read, so that the limit is already in force while the file is parsed.
    heif_context_set_maximum_image_size_limit(primary.context.get(), static_cast<int>(maximumSide));
    heif_error error = heif_context_read_from_memory_without_copy(primary.context.get(), bytes.data(), bytes.size(), nullptr);
    if (error.code != heif_error_Ok) fail(error);
    heif_image_handle* handle = nullptr;
    error = heif_context_get_primary_image_handle(primary.context.get(), &handle);
    if (error.code != heif_error_Ok) fail(error);
    // Ownership is taken only after the error check; until then the raw pointer may still be null.
    primary.handle.reset(handle);
    return primary;
}

}  // namespace

bool isHEIC(std::span<const std::uint8_t> bytes) {
    // Twelve bytes cover the box size, the type at offset 4 and the main brand at offset 8. The
    // length test runs first, which keeps memcmp inside the span.
    if (bytes.size() < 12 || std::memcmp(bytes.data() + 4, "ftyp", 4) != 0) return false;
    // HEVC-coded still images only; AVIF and other codings in the same container are not taken.
    const heif_brand brand = heif_main_brand(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    // Only the main brand decides: a file whose main brand is mif1 is refused even when heic is
    // among its compatible brands.
    return brand == heif_heic || brand == heif_heix;
}

ImageHeader readHEICHeader(std::span<const std::uint8_t> bytes) {
    const Primary primary = openPrimary(bytes, readerSideLimit);
    ImageHeader header;
    header.format = ImageFormat::heic;
    header.storedWidth = heif_image_handle_get_width(primary.handle.get());
    header.storedHeight = heif_image_handle_get_height(primary.handle.get());
    header.hasAlpha = heif_image_handle_has_alpha_channel(primary.handle.get()) != 0;
    return header;
}

mx::Array reducedHEIC(std::span<const std::uint8_t> bytes, const ImageHeader& header, std::int64_t width, std::int64_t height,
                      const std::stop_token& stopToken) {
    const Primary primary = openPrimary(bytes, readerSideLimit);
    // The row loop and the reducer below take their dimensions from the caller's header, so it has
    // to describe these same bytes.
    if (heif_image_handle_get_width(primary.handle.get()) != header.storedWidth ||
        heif_image_handle_get_height(primary.handle.get()) != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "HEIC: the header changed between reads");
    }
    const std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) throw MediaDecodingError(Kind::invalidData, "HEIC: the decoder could not be set up");
    // Pictures deeper than 8 bits are brought down to one byte a channel, the four-byte pixel that
    // the stride check and the reducer rely on.
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    const heif_error error = heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
    // Owned before the error is looked at, so whatever the decoder handed back is released when
    // fail throws.
    const std::unique_ptr<heif_image, ImageDeleter> image(decoded);
    if (error.code != heif_error_Ok) fail(error);
    // The decoded picture is measured as well, since a smaller one would make the loop read past
    // the end of its plane.
    if (heif_image_get_width(image.get(), heif_channel_interleaved) != header.storedWidth ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != header.storedHeight) {
        throw MediaDecodingError(Kind::invalidData, "HEIC: the picture does not match its header");
    }
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    // Rows may be padded, so a longer stride is accepted: a width of 100 needs at least 400 bytes,
    // and 448 is fine.
    if (!plane || stride < header.storedWidth * 4) throw MediaDecodingError(Kind::invalidData, "HEIC: the picture has no pixels");
    checkCancellation(stopToken);
    AreaReducer reducer(header.storedWidth, header.storedHeight, width, height);
    // The 64-bit y keeps the offset from overflowing: row 40,000 at a stride of 160,000 starts at
    // byte 6,400,000,000.
    for (std::int64_t y = 0; y < header.storedHeight; ++y) reducer.addRow(plane + y * stride);
    return reducer.finish();
}

}  // namespace korvel::media::detail

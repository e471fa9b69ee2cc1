/*
 * Turns PNG bytes into premultiplied RGBA pixels in stages: the requested size is bounded, the
 * chunk list is walked, libpng decodes into a buffer sized from the arguments, and the colours are
 * then multiplied by alpha in place. A stage that rejects the input ends in `invalid`, which
 * throws; where libpng's read state is still held, it is freed first.
 */
#include "Companion/CompanionSpritePNG.h"

#include <png.h>

#include <cstring>
#include <limits>

#include "Companion/OskaSpriteError.h"

namespace korvel {

namespace {

[[noreturn]] void invalid() { throw OskaSpriteError(OskaSpriteError::Code::invalidData); }

std::uint32_t bigEndian32(const unsigned char* bytes) {
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
    // not fit when shifted by 24.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// Walks the chunks up to IEND without decoding anything.
void checkChunks(std::string_view bytes, std::int64_t width, std::int64_t height) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 8 || png_sig_cmp(data, 0, 8) != 0) invalid();
    std::size_t offset = 8;
    bool first = true;
    while (true) {
        // A chunk has 12 bytes besides its data: length, type and checksum, four each. `offset`
        // never passes the end, so the subtraction cannot wrap, and a file that runs out before
        // IEND stops here.
        if (bytes.size() - offset < 12) invalid();
        const std::uint32_t length = bigEndian32(data + offset);
        const std::string_view type(bytes.data() + offset + 4, 4);
        // Compared with what remains rather than added to `offset`, where a huge length could wrap
        // a 32-bit size.
        if (length > bytes.size() - offset - 12) invalid();
        if (first) {
            if (type != "IHDR" || length != 13) invalid();
            // Chunk data starts 8 bytes in, with the width first and the height 4 bytes later; the
            // length of 13 tested above guarantees both are present.
            if (bigEndian32(data + offset + 8) != static_cast<std::uint64_t>(width) ||
                bigEndian32(data + offset + 12) != static_cast<std::uint64_t>(height)) {
                invalid();
            }
            first = false;
        }
        if (type == "acTL") invalid();
        // After the signature and IHDR this gives 8 + 12 + 13 = 33, the start of the second chunk.
        // Bytes after IEND are not looked at.
        offset += 12 + std::size_t{length};
        if (type == "IEND") return;
    }
}

}  // namespace

std::shared_ptr<const CompanionSpriteImage> decodeCompanionSpritePNG(std::string_view bytes, std::int64_t width,
                                                                     std::int64_t height) {
    // Keeps 4 × width × height within a signed 32-bit integer, which the row stride passed to
    // libpng must fit as well. At width 1000 the greatest height is 2147483647 / 4000 = 536870.
    // The width is tested first so that the divisor is positive and small.
    if (width < 1 || height < 1 || width > std::numeric_limits<std::int32_t>::max() / 4 ||
        height > std::numeric_limits<std::int32_t>::max() / (4 * width)) {
        invalid();
    }
    checkChunks(bytes, width, height);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        png_image_free(&image);
        invalid();
    }
    // The pixel buffer is sized from the arguments while libpng writes by its own figures, so the
    // two must agree before the read is finished.
    if (image.width != static_cast<png_uint_32>(width) || image.height != static_cast<png_uint_32>(height)) {
        png_image_free(&image);
        invalid();
    }
    // Makes libpng convert whatever the file holds to 8-bit RGBA. Its alpha is not premultiplied
    // in this format, hence the loop below.
    image.format = PNG_FORMAT_RGBA;
    CompanionSpriteImage decoded;
    decoded.width = width;
    decoded.height = height;
    decoded.bytesPerRow = 4 * width;
    decoded.pixels.resize(static_cast<std::size_t>(decoded.bytesPerRow * height));
    // finish_read frees the image's state, also when it fails.
    if (png_image_finish_read(&image, nullptr, decoded.pixels.data(), static_cast<png_int_32>(decoded.bytesPerRow), nullptr) == 0) {
        invalid();
    }
    std::uint8_t* pixel = decoded.pixels.data();
    const std::uint8_t* const end = pixel + decoded.pixels.size();
    for (; pixel != end; pixel += 4) {
        const unsigned alpha = pixel[3];
        if (alpha == 255) continue;
        // c × a / 255, rounded to nearest.
        for (int channel = 0; channel < 3; ++channel) {
            // Divides by 255 without a division: colour 200 at alpha 128 gives 25600 + 128 =
            // 25728, plus 25728 >> 8 = 100 makes 25828, and >> 8 gives 100 (exactly 100.39). Alpha
            // 0 gives 0.
            const unsigned product = pixel[channel] * alpha + 128;
            pixel[channel] = static_cast<std::uint8_t>((product + (product >> 8)) >> 8);
        }
    }
    return std::make_shared<const CompanionSpriteImage>(std::move(decoded));
}

}  // namespace korvel

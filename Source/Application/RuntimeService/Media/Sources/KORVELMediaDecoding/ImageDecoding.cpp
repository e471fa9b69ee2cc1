/*
 * Picks a reader by the leading bytes and sends header reads and whole decodes to the PNG, JPEG or
 * WebP functions in detail. decodeImage reads the header first, checks the stored size against the
 * bounds, and only then calls a format decoder with that same header. The file variant loads a
 * regular file into memory and joins the same path at reduction 1. coveringReduction relies on the
 * rounding of reducedSide, which the JPEG decoder also checks its output against.
 */
#include "KORVELMediaDecoding/ImageDecoding.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELMediaDecoding/ImageFormatDecoders.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

// Each length test comes before its comparison, so short or empty input falls through to the throw
// without reading past the span. Bytes 4 to 7 of a WebP hold the RIFF size and are not compared.
ImageFormat sniffedFormat(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), png, 8) == 0) return ImageFormat::png;
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::jpeg;
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
        return ImageFormat::webp;
    }
    throw MediaDecodingError(Kind::unsupportedFormat, "only PNG, JPEG and WebP images are read");
}

}  // namespace

ImageHeader readImageHeader(std::span<const std::uint8_t> bytes) {
    switch (sniffedFormat(bytes)) {
    case ImageFormat::png: return detail::readPNGHeader(bytes);
    case ImageFormat::jpeg: return detail::readJPEGHeader(bytes);
    case ImageFormat::webp: return detail::readWebPHeader(bytes);
    case ImageFormat::heic: break;
    }
    throw MediaDecodingError(Kind::unsupportedFormat);
}

Image decodeImage(std::span<const std::uint8_t> bytes) { return decodeImage(bytes, 1); }

// Tries the strongest reduction first and compares displayed sides. For a 4000 × 3000 upright JPEG
// and a 900 × 700 target, 8 gives 500 × 375 and fails, 4 gives 1000 × 750 and is returned.
int coveringReduction(const ImageHeader& header, std::int64_t width, std::int64_t height) {
    if (header.format != ImageFormat::jpeg) return 1;
    for (const int reduction : {8, 4, 2}) {
        if (reducedSide(header.width(), reduction) >= width && reducedSide(header.height(), reduction) >= height) {
            return reduction;
        }
    }
    return 1;
}

// Rounds up, so a partial last block still yields a pixel: 1001 at 8 is 1008 / 8 = 126.
std::int64_t reducedSide(std::int64_t stored, int reduction) { return (stored + reduction - 1) / reduction; }

Image decodeImage(std::span<const std::uint8_t> bytes, int reduction, const ImageBounds& bounds) {
    if (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8) {
        throw MediaDecodingError(Kind::invalidOperation, "a picture shrinks while decoded by 1, 2, 4 or 8 only");
    }
    const ImageHeader header = readImageHeader(bytes);
    requireImageSizeWithinBounds(header.storedWidth, header.storedHeight, bounds);
    if (reduction != 1 && header.format != ImageFormat::jpeg) {
        throw MediaDecodingError(Kind::invalidOperation, "only a JPEG shrinks while it is decoded");
    }
    switch (header.format) {
    case ImageFormat::png: return detail::decodePNG(bytes, header, bounds);
    case ImageFormat::jpeg: return detail::decodeJPEG(bytes, header, reduction);
    case ImageFormat::webp: return detail::decodeWebP(bytes, header);
    case ImageFormat::heic: break;
    }
    throw MediaDecodingError(Kind::unsupportedFormat);
}

Image decodeImageFile(const std::filesystem::path& path) {
    const auto fail = [&](int error) {
        return MediaDecodingError(Kind::unreadableFile, path.string() + " (" + std::strerror(error) + ")");
    };
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw fail(errno);
    // Closes the descriptor on every way out, the throws below included. The exception captures
    // errno before this destructor runs, so close cannot change the reported error.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw fail(errno);
    // Only a regular file has an st_size that tells how much to read. fstat succeeded here, so
    // EINVAL stands in for an errno.
    if (!S_ISREG(status.st_mode)) throw fail(EINVAL);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    // read may return less than asked, so the loop goes on from done. Bytes appended after fstat
    // are not read.
    while (done < bytes.size()) {
        const ssize_t count = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw fail(errno);
        if (count == 0) break;  // the file shrank while it was read
        done += static_cast<std::size_t>(count);
    }
    // Cuts the zero-filled tail if the file shrank. An empty file ends up as an empty span and is
    // refused as an unsupported format.
    bytes.resize(done);
    return decodeImage(bytes);
}

}  // namespace korvel::media

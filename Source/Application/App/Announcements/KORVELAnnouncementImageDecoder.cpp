/*
 * Produces a thumbnail in stages, with the cheap refusals before the costly work. The public call
 * moves onto the strand, where the file is read and checked once into memory; header, decoding and
 * encoding then work from those same bytes, so a later change to the file has no effect. One stop
 * token runs through the stages, and cancellation stays distinct from the decoder's own error.
 */
#include "Announcements/KORVELAnnouncementImageDecoder.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaDecoding/ImageThumbnail.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/RegularFile.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

// Hands the decoding library the same source limits that are tested against the header, along with
// its memory limits.
media::ThumbnailBounds thumbnailBounds() {
    media::ThumbnailBounds bounds;
    bounds.source = {KORVELAnnouncementImageDecoder::maximumSourceSide, KORVELAnnouncementImageDecoder::maximumSourcePixels};
    bounds.maximumSide = KORVELAnnouncementImageDecoder::maximumThumbnailSide;
    bounds.maximumWholeHEICPixels = KORVELAnnouncementImageDecoder::maximumHEICPixels;
    bounds.maximumDecoderBytes = KORVELAnnouncementImageDecoder::maximumDecoderBytes;
    return bounds;
}

}  // namespace

KORVELAnnouncementImageDecoder::KORVELAnnouncementImageDecoder(Executor& executor, Hooks hooks)
    : hooks_(std::move(hooks)), strand_(executor) {}

KORVELAnnouncementImageDecoder& KORVELAnnouncementImageDecoder::shared() {
    // The pool has a single thread and is made first because the decoder's strand runs on it. Both
    // are left allocated, so no destructor runs at exit while a decode may still be using them.
    static ThreadPool* const thread = new ThreadPool(1);
    static KORVELAnnouncementImageDecoder* const decoder = new KORVELAnnouncementImageDecoder(*thread);
    return *decoder;
}

Task<std::string> KORVELAnnouncementImageDecoder::thumbnailData(fs::path path, AnnouncementMedia media) {
    // The lambda captures nothing: its parameters are kept in the coroutine's frame, whereas
    // captures would vanish with the lambda when this function returns, before the task has
    // finished.
    auto body = [](const KORVELAnnouncementImageDecoder* decoder, fs::path file, AnnouncementMedia reference) -> Task<std::string> {
        const std::stop_token stopToken = co_await currentStopToken();
        co_return decoder->thumbnailNow(file, reference, stopToken);
    };
    return body(this, std::move(path), std::move(media)).on(strand_);
}

std::vector<std::uint8_t> KORVELAnnouncementImageDecoder::verifiedContent(const fs::path& path, const AnnouncementMedia& media,
                                                            const std::stop_token& stopToken) const {
    using Case = DecodeError::Case;
    // Non-blocking while it opens, so a FIFO at the path cannot hold the one decoder; anything
    // but a regular file is refused before the flag is cleared.
    const FileDescriptor file(openRegularFileForReading(path, O_NOFOLLOW));
    if (!file.valid()) throw DecodeError(Case::invalidCache);
    struct stat status {};
    // The checks use the open descriptor rather than the path, so the file measured is the file
    // read even if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != media.byteLength) {
        throw DecodeError(Case::invalidCache);
    }
    // The conversion cannot go wrong, because the caller has already limited the length to between
    // 1 and `maximumByteLength`.
    const auto expected = static_cast<std::size_t>(media.byteLength);
    std::vector<std::uint8_t> content;
    content.reserve(expected);
    std::vector<std::uint8_t> chunk(readChunkBytes);
    checkCancellation(stopToken);
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        // An interrupted read is retried, but only after a look at the stop token.
        if (count < 0 && errno == EINTR) {
            checkCancellation(stopToken);
            continue;
        }
        if (count < 0) throw DecodeError(Case::invalidCache);
        if (count == 0) break;
        // Tested before appending, so the buffer never outgrows its reservation. With 70,000 bytes
        // declared, a first read of 65,536 leaves room for 4,464; one byte more is refused.
        if (content.size() + static_cast<std::size_t>(count) > expected) throw DecodeError(Case::oversized);
        content.insert(content.end(), chunk.begin(), chunk.begin() + count);
        if (hooks_.afterChunk) hooks_.afterChunk(path, content.size());
        checkCancellation(stopToken);
    }
    SHA256 hash;
    hash.update(content.data(), content.size());
    // The size test catches a file that ended early, after its size had been checked. The digest
    // is compared as text, so `media.sha256` must be written the way `finalizeHex` writes it.
    if (content.size() != expected || hash.finalizeHex() != media.sha256) throw DecodeError(Case::invalidCache);
    return content;
}

std::string KORVELAnnouncementImageDecoder::thumbnailNow(const fs::path& path, const AnnouncementMedia& media,
                                                         const std::stop_token& stopToken) const {
    using Case = DecodeError::Case;
    // The task may have been cancelled while it waited its turn on the strand.
    checkCancellation(stopToken);
    if (path.empty() || !path.is_absolute() || media.byteLength < 1 || media.byteLength > maximumByteLength) {
        throw DecodeError(Case::invalidImage);
    }
    const std::vector<std::uint8_t> content = verifiedContent(path, media, stopToken);
    // Only a view: `content` has to stay alive until decoding is done.
    const std::span<const std::uint8_t> bytes(content);

    media::ImageHeader header;
    try {
        header = media::readThumbnailHeader(bytes);
    } catch (const std::exception&) {
        throw DecodeError(Case::invalidImage);
    }
    const std::int64_t width = header.storedWidth;
    const std::int64_t height = header.storedHeight;
    // Dividing gives the exact pixel limit without a large product: at height 10,000 the quotient
    // is 10,000, so width 10,000 passes and 10,001 does not. The test for a height below 1 must
    // come first, or this could divide by zero.
    if (width < 1 || height < 1 || width > maximumSourceSide || height > maximumSourceSide || width > maximumSourcePixels / height) {
        throw DecodeError(Case::invalidImage);
    }
    checkCancellation(stopToken);

    mx::Array thumbnail;
    try {
        thumbnail = media::decodeThumbnail(bytes, header, thumbnailBounds(), stopToken);
    } catch (const CancellationError&) {
        // This handler must stay ahead of the general one, which could otherwise report a
        // cancelled decode as an invalid image.
        throw;
    } catch (const std::exception&) {
        throw DecodeError(Case::invalidImage);
    }
    const auto fits = [](std::int64_t side) { return side >= 1 && side <= maximumThumbnailSide; };
    // The result is measured again instead of relying on the bounds passed in; dimension 1 is the
    // width and dimension 0 the height.
    if (!fits(thumbnail.shape(1)) || !fits(thumbnail.shape(0))) throw DecodeError(Case::invalidImage);
    checkCancellation(stopToken);

    std::vector<std::uint8_t> encoded;
    try {
        encoded = media::encodePNG(thumbnail);
    } catch (const std::exception&) {
        throw DecodeError(Case::invalidImage);
    }
    // Lets go of the pixels before the PNG is copied into the returned string.
    thumbnail = mx::Array();
    if (encoded.empty() || encoded.size() > maximumPNGBytes) throw DecodeError(Case::invalidImage);
    checkCancellation(stopToken);
    return std::string(encoded.begin(), encoded.end());
}

}  // namespace korvel

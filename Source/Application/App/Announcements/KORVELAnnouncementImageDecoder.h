#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELAnnouncements/AnnouncementMedia.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// Turns a cached announcement image into a bounded PNG thumbnail, defensively: it re-reads the
// file itself (no symbolic link, no FIFO or other special file, never past the declared length),
// proves again that it is the byte length and SHA-256 the signed feed declared, refuses absurd
// declared dimensions from the header before anything is decoded, and shrinks the picture
// (orientation applied, longer side at most 1,600) without holding it at full size, HEIC aside.
// An actor: every call runs on the decoder's own strand, one at a time, so all decodes of the
// application share one slot. It writes, deletes, logs and caches nothing.
class KORVELAnnouncementImageDecoder final {
public:
    static constexpr std::int64_t maximumByteLength = 5'242'880;
    static constexpr std::size_t readChunkBytes = 65'536;
    static constexpr std::int64_t maximumSourceSide = 32'768;
    static constexpr std::int64_t maximumSourcePixels = 100'000'000;
    static constexpr std::int64_t maximumThumbnailSide = 1'600;
    static constexpr std::size_t maximumPNGBytes = 16'777'216;
    // A HEIC picture is decoded whole: up to 64 MiB of RGBA.
    static constexpr std::int64_t maximumHEICPixels = 16'777'216;
    // The working memory of the formats that hold more than a few rows (a progressive JPEG's
    // coefficients, a lossless WebP), so that one thumbnail stays within 64 MiB beyond its content.
    static constexpr std::uint64_t maximumDecoderBytes = 41'943'040;

    // For tests: `afterChunk` runs after each chunk has been appended, with the bytes read so far.
    struct Hooks {
        std::function<void(const std::filesystem::path&, std::size_t)> afterChunk;
    };

    // The strand runs on `executor`, which must outlive the decoder; the decoder must outlive its
    // tasks.
    explicit KORVELAnnouncementImageDecoder(Executor& executor, Hooks hooks = {});
    KORVELAnnouncementImageDecoder(const KORVELAnnouncementImageDecoder&) = delete;
    KORVELAnnouncementImageDecoder& operator=(const KORVELAnnouncementImageDecoder&) = delete;

    // The one decoder of the application, on a thread of its own; made on first use, never
    // destroyed.
    static KORVELAnnouncementImageDecoder& shared();

    // The PNG bytes of the thumbnail of the image at `path` (an absolute path to the cached
    // file), checked against `media`'s `byteLength` and `sha256`. Throws the decoder's private
    // error, or CancellationError when the calling task is cancelled (checked between the stages
    // and after every chunk read).
    Task<std::string> thumbnailData(std::filesystem::path path, AnnouncementMedia media);

private:
    // Compared by case; it carries no message for the user.
    class DecodeError final : public std::exception {
    public:
        enum class Case { invalidImage, invalidCache, oversized };
        explicit DecodeError(Case errorCase) : case_(errorCase) {}
        Case errorCase() const { return case_; }
        const char* what() const noexcept override { return "the announcement image could not be decoded"; }
        friend bool operator==(const DecodeError& a, const DecodeError& b) { return a.case_ == b.case_; }

    private:
        Case case_;
    };
    friend struct KORVELAnnouncementImageDecoderTesting;

    std::string thumbnailNow(const std::filesystem::path& path, const AnnouncementMedia& media, const std::stop_token& stopToken) const;
    std::vector<std::uint8_t> verifiedContent(const std::filesystem::path& path, const AnnouncementMedia& media, const std::stop_token& stopToken) const;

    Hooks hooks_;
    Strand strand_;
};

}  // namespace korvel

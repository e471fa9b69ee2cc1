/*
 * Loads a whole attachment into memory through a single descriptor, checking the declared size
 * before allocating and the file's kind on the descriptor it then reads.
 */
#include "KORVELBrightArcNative/KORVELFlashAttachmentFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel::brightarc {

std::vector<std::uint8_t> readDeclaredAttachment(const std::filesystem::path& path, std::uint64_t declaredBytes) {
    if (declaredBytes > maximumDeclaredAttachmentBytes) {
        throw KORVELFlashError("media_preparation_budget_exceeded_shorten_attachments");
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw FileError("opened", path, errno);
    // Closes the descriptor on every way out, including the throws below and a failed allocation.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) throw FileError("examined", path, errno);
    // A directory can also be opened read-only; fstat succeeded here, so errno holds no reason and
    // EINVAL is given instead.
    if (!S_ISREG(status.st_mode)) throw FileError("read", path, EINVAL);

    // One byte past the declared size tells a grown file from an exact one.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(declaredBytes) + 1);
    std::size_t done = 0;
    // One read may return less than asked, so reading resumes at `done` until the buffer is full
    // or the file ends.
    while (done < bytes.size()) {
        const ssize_t count = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileError("read", path, errno);
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    // With 10 declared the buffer holds 11: a 7-byte file returns 7 bytes, a 12-byte file stops at
    // 11 and throws.
    if (done > declaredBytes) throw KORVELFlashError("media_preparation_budget_exceeded_shorten_attachments");
    bytes.resize(done);
    return bytes;
}

}  // namespace korvel::brightarc

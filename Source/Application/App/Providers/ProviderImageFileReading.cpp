// The file half of the provider image payload: containment and the one verified read.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Attachments/ManagedPathContainment.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderImagePayload.h"

namespace korvel {

namespace {

constexpr const char* outsideStorage = "The image is outside this Session's managed storage.";
constexpr const char* unsafePath = "The managed image path contains an unsafe file or symbolic link. Reattach the original image.";
constexpr const char* cannotOpen = "The managed image could not be safely opened. Reattach it.";
constexpr const char* changedBeforeRead = "The managed image changed after it was selected. Reattach it.";
constexpr const char* incompleteRead = "The managed image could not be completely read.";
constexpr const char* changedDuringRead = "The managed image changed while it was being read.";
constexpr const char* contentChanged = "The managed image no longer matches its frozen content hash. Reattach it.";

// Device and inode reveal another file put in under the same path, even one with equal contents.
// The modification time can be set back by a program after a rewrite, which is why the change time
// is compared as well.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Closes the file on every way out, including the throws inside the read loop. A failed open
// leaves -1, and nothing is closed.
struct Descriptor {
    int value = -1;
    ~Descriptor() {
        if (value >= 0) ::close(value);
    }
};

}  // namespace

void ProviderImagePayload::validateContainment(const std::filesystem::path& file, const std::filesystem::path& root) {
    using Verdict = ManagedPathContainment::Verdict;
    // Leaving the switch counts as acceptance, so a verdict added later needs a case of its own
    // that throws.
    switch (ManagedPathContainment::check(file, root, true).verdict) {
        case Verdict::contained: return;
        case Verdict::outside: throw ProviderClientError::invalid(outsideStorage);
        // An item whose status cannot be read is as unusable as a link.
        case Verdict::unsafe:
        case Verdict::unreadable: throw ProviderClientError::invalid(unsafePath);
    }
}

std::vector<std::uint8_t> ProviderImagePayload::readVerifiedCopy(const std::filesystem::path& file, const RuntimeMediaReference& reference,
                                                                 const std::stop_token& token, const Hooks& hooks) {
    // O_NOFOLLOW refuses a link only as the last path component; the folders above it are left to
    // the containment checks around this call. O_NONBLOCK keeps the open from hanging on a FIFO,
    // which the regular-file test then refuses.
    Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (descriptor.value < 0) throw ProviderClientError::invalid(cannotOpen);
    struct stat opened {};
    // The size is settled before the buffer is allocated from byteCount. The sign test comes
    // before the cast, which would turn a negative size into a huge one.
    if (::fstat(descriptor.value, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0 ||
        static_cast<std::uint64_t>(opened.st_size) != reference.byteCount) {
        throw ProviderClientError::invalid(changedBeforeRead);
    }
    if (hooks.afterOpening) hooks.afterOpening(file);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reference.byteCount));
    std::size_t done = 0;
    // With 10 bytes expected, reads fill the buffer until room is 0, then a one-byte probe
    // follows. A count of 0 means the end, and 1 means the file has grown.
    while (true) {
        if (token.stop_requested()) throw CancellationError();
        // One byte past the expected end is asked for, so growth is seen before end of file.
        const std::size_t room = bytes.size() - done;
        std::uint8_t probe = 0;
        const std::size_t chunk = std::min(room, readChunkBytes);
        const ssize_t count = chunk > 0 ? ::read(descriptor.value, bytes.data() + done, chunk) : ::read(descriptor.value, &probe, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw ProviderClientError::invalid(incompleteRead);
        // The end may come early when the file shrank; the comparison of done with the buffer size
        // below refuses that.
        if (count == 0) break;
        if (chunk == 0 || static_cast<std::size_t>(count) > room) throw ProviderClientError::invalid(changedDuringRead);
        done += static_cast<std::size_t>(count);
    }
    struct stat after {};
    struct stat linked {};
    // fstat shows changes to the file that was opened, while lstat shows whether the path now
    // names another file or a link.
    if (::fstat(descriptor.value, &after) != 0 || ::lstat(file.c_str(), &linked) != 0 || !sameFile(opened, after) ||
        !sameFile(opened, linked) || done != bytes.size()) {
        throw ProviderClientError::invalid(contentChanged);
    }
    SHA256 hash;
    // The hash covers the bytes in memory, so what the caller receives is exactly what was
    // compared with the reference.
    hash.update(bytes.data(), bytes.size());
    if (hash.finalizeHex() != reference.sha256) throw ProviderClientError::invalid(contentChanged);
    if (token.stop_requested()) throw CancellationError();
    return bytes;
}

}  // namespace korvel

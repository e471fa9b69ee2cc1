/*
 * Fetches a look's atlas from the shared store, and separately turns a sheet file into an image by
 * opening, inspecting, reading, hashing and decoding it in that order. Each step runs only when
 * the ones before it succeeded, and a refusal leaves as an exception, not as an Outcome.
 */
#include "Companion/OskaSpriteAtlas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Companion/CompanionSpritePNG.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

[[noreturn]] void invalid() { throw OskaSpriteError(OskaSpriteError::Code::invalidData); }

}  // namespace

OskaSpriteAtlas::Outcome OskaSpriteAtlas::bundled(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                                  CompanionTarinOutfit tarinOutfit) {
    return OskaSpriteAtlasStore::shared().atlas(character, dressColour, tarinOutfit);
}

std::shared_ptr<const CompanionSpriteImage> OskaSpriteAtlas::loadImage(const std::filesystem::path& path,
                                                                       std::string_view expectedSHA256, std::int64_t width,
                                                                       std::int64_t height) {
    // One descriptor for the check and the read, so nothing can be swapped in between.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened < 0) {
        // With O_NOFOLLOW a symbolic link at the end of the path fails with ELOOP, which counts as
        // bad data and not as a system failure.
        if (errno == ELOOP) invalid();
        throw FileError("opened", path, errno);
    }
    const FileDescriptor descriptor(opened);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) throw FileError("inspected", path, errno);
    // The lower bound is tested first, so the cast to unsigned never sees a negative size.
    if (!S_ISREG(status.st_mode) || status.st_size < 1 || static_cast<std::uint64_t>(status.st_size) > maximumFileBytes) invalid();

    const auto size = static_cast<std::size_t>(status.st_size);
    std::string bytes(size + 1, '\0');  // one byte more shows a file that grew meanwhile
    std::size_t count = 0;
    while (count < bytes.size()) {
        const ssize_t got = ::read(descriptor.get(), bytes.data() + count, bytes.size() - count);
        if (got < 0) {
            // Interrupted before reading anything: count is unchanged, so the same range is asked
            // for again.
            if (errno == EINTR) continue;
            throw FileError("read", path, errno);
        }
        if (got == 0) break;
        count += static_cast<std::size_t>(got);
    }
    // Catches both directions: a 100-byte file that shrank ends below 100, one that grew fills all
    // 101 bytes.
    if (count != size) invalid();
    // The spare byte has to go before hashing, or it would change the digest.
    bytes.resize(size);

    if (SHA256::hex(bytes) != expectedSHA256) throw OskaSpriteError(OskaSpriteError::Code::integrityMismatch);
    return decodeCompanionSpritePNG(bytes, width, height);
}

}  // namespace korvel

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// What a Voice Chat copy lets a caller see and replace; everything empty in production. Each
// hook runs on the copying thread and may throw to stop the copy there.
struct VoiceAttachmentCopyHooks {
    // Where a copy stands, with the copy's new id: "folder-reserved" (its attachment folder
    // made), "record-staged" (its pending-commit record written), "temporary-written" (the hidden
    // temporary copy written and verified) and "copy-published" (moved to its file name).
    std::function<void(std::string_view step, const UUID& copyID)> observeStep;
    // Between the last validation of the source file and its open.
    std::function<void(const std::filesystem::path& source)> beforeOpeningSource;
    // After each chunk read from the source, with the bytes read so far.
    std::function<void(const std::filesystem::path& source, std::uint64_t bytesRead)> afterReadingChunk;
    // Just before the temporary copy is moved to `destination`.
    std::function<void(const std::filesystem::path& destination)> beforePublishing;
    // Turns page caching off for an open descriptor of the source (`isCopy` false) or of the
    // temporary copy; returns 0 or an error number. Default: posix_fadvise(POSIX_FADV_DONTNEED).
    std::function<int(int descriptor, bool isCopy)> uncachedIO;
    // Where the copying and the removals run; default: the application's user-initiated and
    // utility lanes.
    Executor* copyExecutor = nullptr;
    Executor* removalExecutor = nullptr;
};

}  // namespace korvel

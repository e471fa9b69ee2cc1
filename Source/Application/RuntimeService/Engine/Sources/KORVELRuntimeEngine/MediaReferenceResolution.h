#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELRuntimeEngine/ResolvedMedia.h"

namespace korvel::runtime {

// Told the byte count of a hash buffer before it is allocated; throws to refuse it.
using MediaHashAllocationCheck = std::function<void(std::uint64_t byteCount)>;
// Throws (a CancellationError, usually) when the work should stop. Called on a hashing thread,
// before each file and between 1 MiB chunks, so it must be safe from any thread. It may block on
// another executor, the awaiting task's included: that task is suspended while files are read.
using MediaCancellationCheck = std::function<void()>;

// A Session's managed attachment store: the storage root + "Sessions/" + the upper-case Session
// UUID + "/Attachments/", as a lexically normal directory path. Pure; no file access.
std::filesystem::path attachmentStore(const UUID& sessionID);

// The media references of one request, verified inside the Session's attachment store, in the
// order given. Nothing is created, moved or deleted.
//
// Before any file is touched, every reference must validate (else invalidMediaReference), its
// kind must map to a modality in `supportedModalities` (else unsupportedInputModality with the
// kind's word: "image", "audio", "video", "pdf"), an audio item must last at most 30,000 ms and a
// video item at most 60,000 ms (else invalidMediaReference). No references give an empty list.
//
// Then file by file, on the media hashing threads: task cancellation and `cancellationCheck`;
// the path must stay below the store, name a regular file that is not a symbolic link, have
// exactly `byteCount` bytes and reach no link below the store (links above the store, such as a
// home folder kept behind one, are followed); otherwise invalidMediaReference. The content is
// hashed by KORVELManagedMediaVerifier beneath the store with `beforeHashAllocation` before each
// buffer and `cancellationCheck` between chunks: a different SHA-256, or a file that changed
// while it was read, is mediaIntegrityMismatch. An attribute that cannot be read throws
// FileError; cancellation, the hooks' errors and other hashing errors propagate unchanged.
//
// `attachmentRootOverride` replaces the store, taken as given. The task runs its checks on the
// awaiting task's executor and resumes there; only the file work happens elsewhere.
Task<std::vector<ResolvedMedia>> resolveMediaReferences(std::vector<RuntimeMediaReference> references, UUID sessionID,
                                                        std::set<KORVELModelInputModality> supportedModalities,
                                                        std::optional<std::filesystem::path> attachmentRootOverride = std::nullopt,
                                                        MediaHashAllocationCheck beforeHashAllocation = {},
                                                        MediaCancellationCheck cancellationCheck = {});

// Whether any reference names a PDF (which container models refuse before any file is read).
bool containsPDF(const std::vector<RuntimeMediaReference>& references);

// The threads that read and hash media files, so that no strand waits on the disk. Made on
// first use and kept for the life of the process.
Executor& mediaHashingExecutor();

}  // namespace korvel::runtime

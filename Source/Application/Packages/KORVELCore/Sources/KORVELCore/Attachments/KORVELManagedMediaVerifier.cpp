/*
 * Drives one hash session from opening to digest and returns the identity only when size and
 * SHA-256 both match. The hooks run between the session's steps, on the same thread, and anything
 * they throw leaves through the session's destructor, which closes the file.
 */
#include "KORVELCore/Attachments/KORVELManagedMediaVerifier.h"

#include <thread>

#include "KORVELPlatform/SHA256.h"

namespace korvel {

std::string KORVELManagedMediaVerificationError::description() const {
    return genericErrorDescription("KORVELCore", "KORVELManagedMediaVerificationError", static_cast<int>(case_));
}

KORVELBoundedFileHashSession::Identity KORVELManagedMediaVerifier::verify(const std::filesystem::path& trustedRoot,
                                                                        const std::filesystem::path& relativePath,
                                                                        std::uint64_t expectedByteCount,
                                                                        std::string_view expectedSHA256,
                                                                        const Hooks& hooks) {
    using VerificationError = KORVELManagedMediaVerificationError;
    // A malformed promise is refused before any hook runs or the disk is touched.
    if (expectedByteCount < 1 || expectedByteCount > static_cast<std::uint64_t>(INT64_MAX) ||
        !SHA256::isValidHex(expectedSHA256)) {
        throw VerificationError(VerificationError::Case::invalidReference);
    }
    const auto check = [&](std::uint64_t bytes) {
        checkCancellation(hooks.stopToken);
        if (hooks.checkBetweenChunks) hooks.checkBetweenChunks(bytes);
    };
    // Asked before the session exists, since its constructor allocates the buffer; later calls ask
    // again about that same buffer.
    const auto admitBuffer = [&] {
        if (hooks.beforeAllocation) hooks.beforeAllocation(KORVELBoundedFileHashSession::bufferByteCount);
    };

    check(0);
    admitBuffer();
    KORVELBoundedFileHashSession session(trustedRoot, relativePath, expectedByteCount);
    check(session.bytesRead());
    for (;;) {
        // With full chunks this holds after 16, 32 and so on. The test for more than 0 skips the
        // first pass, where the buffer has just been admitted.
        if (session.bytesRead() > 0 && session.bytesRead() % yieldIntervalBytes == 0) {
            if (hooks.yieldToOthers) {
                hooks.yieldToOthers();
            } else {
                std::this_thread::yield();
            }
            // Other work may have run meanwhile, so a stop request is looked for before reading
            // on.
            check(session.bytesRead());
            admitBuffer();
        }
        const bool more = session.readNextChunk();
        check(session.bytesRead());
        if (!more) break;
    }
    if (session.finalize() != expectedSHA256) throw VerificationError(VerificationError::Case::digestMismatch);
    if (!session.identityAfter()) throw KORVELBoundedFileHashError(KORVELBoundedFileHashError::Case::incompleteRead);
    return *session.identityAfter();
}

}  // namespace korvel

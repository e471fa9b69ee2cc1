#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel {

// Refusals of the verifier itself; no text of their own.
class KORVELManagedMediaVerificationError final : public Error {
public:
    enum class Case { invalidReference, digestMismatch };
    explicit KORVELManagedMediaVerificationError(Case kind) : case_(kind) {}
    Case kind() const { return case_; }
    std::string description() const override;
    friend bool operator==(const KORVELManagedMediaVerificationError& a, const KORVELManagedMediaVerificationError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// Checks that a managed media file holds exactly the promised bytes: the exact size and SHA-256,
// read from one unchanged ordinary file beneath the Session's attachment store. The caller can
// veto the read buffer before it exists and stop the work between 1 MiB chunks; every 16 MiB the
// verifier gives other work a chance to run. Runs on the calling thread.
struct KORVELManagedMediaVerifier {
    struct Hooks {
        BeforeAllocation beforeAllocation;                      // told before the 1 MiB buffer is (re)admitted
        std::function<void(std::uint64_t)> checkBetweenChunks;  // bytes hashed so far; may throw to stop
        std::function<void()> yieldToOthers;                    // every 16 MiB; default: yield the thread
        std::stop_token stopToken;
    };

    static constexpr std::uint64_t yieldIntervalBytes = 16777216;

    // Returns the file's identity after hashing. Throws KORVELManagedMediaVerificationError,
    // KORVELBoundedFileHashError, CancellationError, or whatever a hook throws.
    static KORVELBoundedFileHashSession::Identity verify(const std::filesystem::path& trustedRoot,
                                                         const std::filesystem::path& relativePath,
                                                         std::uint64_t expectedByteCount, std::string_view expectedSHA256,
                                                         const Hooks& hooks = {});
};

}  // namespace korvel

#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// The outcome of checking one stored attachment copy against its record. Plain value; any thread.
struct KORVELManagedAttachmentVerification {
    enum class Kind { verified, digestMismatch, unavailable, missing };

    Kind kind = Kind::missing;
    std::int64_t byteCount = 0;  // `verified`: the copy's size
    std::string digest;          // `digestMismatch`: the digest found
    std::string reason;          // `unavailable`: why the copy could not be checked

    static KORVELManagedAttachmentVerification verified(std::int64_t byteCount) { return {Kind::verified, byteCount, {}, {}}; }
    static KORVELManagedAttachmentVerification digestMismatch(std::string digest) {
        return {Kind::digestMismatch, 0, std::move(digest), {}};
    }
    static KORVELManagedAttachmentVerification unavailable(std::string reason) { return {Kind::unavailable, 0, {}, std::move(reason)}; }
    static KORVELManagedAttachmentVerification missing() { return {}; }

    // "Managed file verified · 12 KB", "Managed file no longer matches its recorded SHA-256.",
    // "Managed file could not be verified: <reason>", "Managed file is missing.".
    std::string displayText() const;

    friend bool operator==(const KORVELManagedAttachmentVerification&, const KORVELManagedAttachmentVerification&) = default;
};

// A byte count in 1024-based units: "1 byte", "512 bytes", "1 KB", "1.5 MB"; one decimal at most.
std::string binaryByteCountText(std::int64_t byteCount);

}  // namespace korvel

/*
 * Builds SHA-256 digests over request text and media identities, and checks the form of a digest
 * text. The byte layout is part of the result: changing a separator, the field order or a number's
 * format changes the digest for the same payload.
 */
#include "KORVELCore/Sessions/KORVELRequestFingerprint.h"

#include "KORVELPlatform/SHA256.h"

namespace korvel {

std::string KORVELRequestFingerprint::transmittedTextSHA256(std::string_view text) { return SHA256::hex(text); }

namespace {
std::string joined(const std::vector<std::int64_t>& pages) {
    std::string text;
    // Pages 1, 3 and 5 give "1,3,5", and an empty list gives an empty text. List order is kept, so
    // reordered pages give another digest.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) text.push_back(',');
        text += std::to_string(pages[i]);
    }
    return text;
}
}  // namespace

std::string KORVELRequestFingerprint::transmittedPayloadSHA256(std::string_view text,
                                                               const std::vector<RuntimeMediaReference>& media) {
    SHA256 hash;
    hash.update(text);
    // Pushed as a character because appending a "\0" literal would add nothing.
    const char nul = '\0';
    for (const auto& reference : media) {
        std::string segment;
        segment.push_back(nul);
        segment += reference.attachmentID.uuidString();
        segment.push_back(nul);
        segment += rawValue(reference.kind);
        segment.push_back(nul);
        segment += reference.sha256;
        segment.push_back(nul);
        segment += std::to_string(reference.byteCount);
        // Without a plan the segment ends after the byte count.
        if (const auto& plan = reference.pdfProcessingPlan) {
            segment.push_back(nul);
            segment += "KORVEL-PDF-plan-v1";
            segment.push_back(nul);
            segment += rawValue(plan->mode);
            segment.push_back(nul);
            segment += std::to_string(plan->pageCount);
            segment.push_back(nul);
            segment += joined(plan->textPageNumbers);
            segment.push_back(nul);
            segment += joined(plan->imagePageNumbers);
        }
        hash.update(segment);
    }
    return hash.finalizeHex();
}

bool KORVELRequestFingerprint::isValidSHA256(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        // Explicit ranges keep the test independent of locale and reject bytes outside ASCII.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace korvel

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"

namespace korvel {

// One attachment as it travelled with a request: what it looked like when sent and how it took
// part. Kept in the request snapshot even after the attachment changes or goes away.
struct KORVELAttachmentReference {
    UUID id;
    std::string displayName;
    std::optional<KORVELAttachmentFormat> format;
    std::optional<std::int64_t> byteCount;
    std::optional<std::int64_t> extractedCharacterCount;
    std::optional<std::int64_t> pageCount;
    std::optional<std::int64_t> searchablePageCount;
    std::optional<std::vector<std::int64_t>> pagesWithoutSearchableText;
    std::optional<KORVELMediaMetadata> mediaMetadata;
    std::optional<std::string> contentSHA256;
    std::string transmissionState;  // free text; the system writes "TRANSMITTED"
    std::optional<std::string> reason;

    static constexpr const char* transmitted = "TRANSMITTED";

    // The reference the context builder records for an attachment it sends.
    static KORVELAttachmentReference transmittedReference(const KORVELAcceptedAttachment& attachment);

    friend bool operator==(const KORVELAttachmentReference& a, const KORVELAttachmentReference& b);
};

JSON toJSON(const KORVELAttachmentReference& reference);
void fromJSON(const JSON& json, KORVELAttachmentReference& out);

}  // namespace korvel

// Texts hash by canonical equivalence, as they compare. The media metadata has no hash of its own
// and is left out, which keeps equal references hashing alike.
template <>
struct std::hash<korvel::KORVELAttachmentReference> {
    std::size_t operator()(const korvel::KORVELAttachmentReference& reference) const;
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// An attachment a Session holds, after textual admission or document/media import.
struct KORVELAcceptedAttachment {
    UUID id;
    std::string displayName;
    KORVELAttachmentFormat format = KORVELAttachmentFormat::plainText;
    std::optional<std::string> declaredMIMEType;
    std::int64_t byteCount = 0;
    std::int64_t extractedCharacterCount = 0;
    std::string contentSHA256;
    std::string extractedText;
    std::optional<std::int64_t> pageCount;                            // PDF
    std::optional<std::int64_t> searchablePageCount;                  // PDF
    std::optional<std::vector<std::int64_t>> pagesWithoutSearchableText;  // PDF, 1-based
    std::optional<KORVELMediaMetadata> mediaMetadata;                 // image, audio, video

    // "<UPPER-CASE ID>/<last path component of displayName>", relative to the Session's
    // attachment store.
    std::string managedRelativePath() const;

    // For an image, audio or video attachment with metadata and bytes; not validated here.
    std::optional<RuntimeMediaReference> runtimeMediaReference() const;
    // For a PDF attachment, without a plan; absent unless it validates.
    std::optional<RuntimeMediaReference> nativePDFReference() const;
    // For a PDF attachment with the plan for `mode`; a text-only request needs the plan.
    std::optional<RuntimeMediaReference> nativePDFReference(KORVELPDFProcessingMode mode) const;
    std::optional<KORVELPDFProcessingPlan> pdfProcessingPlan(KORVELPDFProcessingMode mode) const;
    std::string pdfCoverageDescription(KORVELPDFProcessingMode mode) const;

    // Texts compare by canonical equivalence.
    friend bool operator==(const KORVELAcceptedAttachment& a, const KORVELAcceptedAttachment& b);

private:
    std::optional<RuntimeMediaReference> makeNativePDFReference(std::optional<KORVELPDFProcessingPlan> plan) const;
};

JSON toJSON(const KORVELAcceptedAttachment& attachment);
void fromJSON(const JSON& json, KORVELAcceptedAttachment& out);

// A file that was refused, remembered so the user can see why.
struct KORVELRejectedAttachment {
    UUID id;
    std::string displayName;
    KORVELAttachmentReason reason = KORVELAttachmentReason::unsupportedType;
    std::string message;

    friend bool operator==(const KORVELRejectedAttachment& a, const KORVELRejectedAttachment& b);
};

JSON toJSON(const KORVELRejectedAttachment& attachment);
void fromJSON(const JSON& json, KORVELRejectedAttachment& out);

// The last component of `path` read as a file path ("a/b/c.txt" → "c.txt", "dir/" → "dir").
std::string lastPathComponent(std::string_view path);

}  // namespace korvel

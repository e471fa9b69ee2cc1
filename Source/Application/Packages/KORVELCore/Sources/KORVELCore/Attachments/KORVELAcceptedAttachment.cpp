/*
 * Derives from an accepted attachment what the runtime needs to use it: a managed path, a media or
 * PDF reference, and a plan saying which PDF pages go as text and which as images. The PDF
 * references and the coverage text both depend on pdfProcessingPlan, which answers with nothing
 * when the recorded page data is incomplete or inconsistent. Equality and JSON conversion for
 * accepted and rejected attachments follow.
 */
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"

#include <algorithm>

#include "KORVELCore/Foundation/RecordTextComparison.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

// Trailing slashes are dropped first, so "a/b/" gives "b". A path made only of slashes shrinks to
// "/" and is returned as that, and an empty path stays empty.
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string KORVELAcceptedAttachment::managedRelativePath() const {
    // The identifier serves as the directory, so two attachments with the same display name get
    // different paths. Directories within the display name are dropped: "x/report.pdf" contributes
    // only "report.pdf".
    return id.uuidString() + "/" + lastPathComponent(displayName);
}

std::optional<RuntimeMediaReference> KORVELAcceptedAttachment::runtimeMediaReference() const {
    const auto kind = mediaKind(format);
    // The positive count also matters for the cast below, where a negative one would become a huge
    // unsigned number.
    if (!kind || !mediaMetadata || byteCount <= 0) return std::nullopt;
    RuntimeMediaReference reference;
    reference.attachmentID = id;
    reference.kind = *kind;
    reference.managedRelativePath = managedRelativePath();
    // Without a declared type the generic binary one is used, so the reference still carries a
    // media type.
    reference.mediaType = declaredMIMEType.value_or("application/octet-stream");
    reference.byteCount = static_cast<std::uint64_t>(byteCount);
    reference.sha256 = contentSHA256;
    reference.metadata = *mediaMetadata;
    return reference;
}

namespace {
bool isPDF(KORVELAttachmentFormat format) {
    return format == KORVELAttachmentFormat::searchablePDF || format == KORVELAttachmentFormat::scannedPDF;
}
}  // namespace

// Shared by both nativePDFReference overloads. The kind and media type are fixed here rather than
// taken from the declared MIME type, and an empty plan is accepted.
std::optional<RuntimeMediaReference> KORVELAcceptedAttachment::makeNativePDFReference(
    std::optional<KORVELPDFProcessingPlan> plan) const {
    if (!isPDF(format) || byteCount <= 0 || !pageCount || *pageCount <= 0) return std::nullopt;
    RuntimeMediaReference reference;
    reference.attachmentID = id;
    reference.kind = KORVELMediaKind::pdf;
    reference.managedRelativePath = managedRelativePath();
    reference.mediaType = "application/pdf";
    reference.byteCount = static_cast<std::uint64_t>(byteCount);
    reference.sha256 = contentSHA256;
    reference.pdfProcessingPlan = std::move(plan);
    // Checked last, once the plan is in place, so the reference is judged as a whole.
    if (!reference.validate()) return std::nullopt;
    return reference;
}

std::optional<RuntimeMediaReference> KORVELAcceptedAttachment::nativePDFReference() const {
    return makeNativePDFReference(std::nullopt);
}

std::optional<RuntimeMediaReference> KORVELAcceptedAttachment::nativePDFReference(KORVELPDFProcessingMode mode) const {
    auto plan = pdfProcessingPlan(mode);
    // Text mode cannot go on without a plan, since nothing would say which pages have text. The
    // other modes continue with an empty plan and give the same reference as the overload without
    // a mode.
    if (mode == KORVELPDFProcessingMode::text && !plan) return std::nullopt;
    return makeNativePDFReference(std::move(plan));
}

// Splits the pages by whether they have searchable text. For 5 pages with 2 and 4 lacking text,
// the text pages are 1, 3 and 5; automatic adds images of 2 and 4, visual adds images of all 5,
// and text adds none. Page numbers start at 1.
std::optional<KORVELPDFProcessingPlan> KORVELAcceptedAttachment::pdfProcessingPlan(KORVELPDFProcessingMode mode) const {
    if (!isPDF(format) || !pageCount || *pageCount < 1 || !searchablePageCount || !pagesWithoutSearchableText) {
        return std::nullopt;
    }
    const std::int64_t pages = *pageCount;
    // Checked before the loops below, which run once per page and would otherwise be as long as
    // the recorded count says.
    if (pages > KORVELPDFProcessingPlan::maximumPageCount) return std::nullopt;
    const auto& without = *pagesWithoutSearchableText;
    const auto missing = static_cast<std::int64_t>(without.size());
    if (missing > pages) return std::nullopt;
    // Together these demand a strictly ascending list: adjacent_find catches every duplicate only
    // in sorted data, and the binary_search below needs the order as well.
    if (!std::is_sorted(without.begin(), without.end()) ||
        std::adjacent_find(without.begin(), without.end()) != without.end()) {
        return std::nullopt;
    }
    if (std::any_of(without.begin(), without.end(), [&](std::int64_t page) { return page < 1 || page > pages; })) {
        return std::nullopt;
    }
    // The two records must agree: with 5 pages and 2 lacking text, only a searchable count of 3 is
    // accepted.
    if (*searchablePageCount != pages - missing) return std::nullopt;

    KORVELPDFProcessingPlan plan;
    plan.mode = mode;
    plan.pageCount = pages;
    for (std::int64_t page = 1; page <= pages; ++page) {
        if (!std::binary_search(without.begin(), without.end(), page)) plan.textPageNumbers.push_back(page);
    }
    switch (mode) {
        // Images fill in just the pages without text, so each page is covered exactly once.
        case KORVELPDFProcessingMode::automatic: plan.imagePageNumbers = without; break;
        case KORVELPDFProcessingMode::text: break;
        case KORVELPDFProcessingMode::visual:
            for (std::int64_t page = 1; page <= pages; ++page) plan.imagePageNumbers.push_back(page);
            break;
    }
    // An empty text page list is not refused above; whether such a plan stands is left to
    // validate.
    if (!plan.validate()) return std::nullopt;
    return plan;
}

std::string KORVELAcceptedAttachment::pdfCoverageDescription(KORVELPDFProcessingMode mode) const {
    if (const auto plan = pdfProcessingPlan(mode)) return plan->coverageDescription();
    // Mirrors nativePDFReference: without a plan, text mode has no reference to offer, while
    // automatic and visual both fall through to the visual wording.
    if (mode == KORVELPDFProcessingMode::text) {
        return "Text unavailable: this PDF has no searchable text or its earlier import lacks complete page coverage. Choose "
               "Auto or Visual, or reimport the PDF.";
    }
    return "Visual fallback \u00B7 All page images and available searchable text are included. This earlier import lacks "
           "complete per-page text coverage.";
}

bool operator==(const KORVELAcceptedAttachment& a, const KORVELAcceptedAttachment& b) {
    using unicode::canonicallyEqual;
    // Names and texts compare by canonical equivalence, so an accented letter equals its base
    // letter plus combining mark. The digest is compared exactly, so a difference in letter case
    // makes two attachments unequal.
    return a.id == b.id && canonicallyEqual(a.displayName, b.displayName) && a.format == b.format && sameText(a.declaredMIMEType, b.declaredMIMEType) &&
           a.byteCount == b.byteCount && a.extractedCharacterCount == b.extractedCharacterCount &&
           a.contentSHA256 == b.contentSHA256 && canonicallyEqual(a.extractedText, b.extractedText) &&
           a.pageCount == b.pageCount && a.searchablePageCount == b.searchablePageCount &&
           a.pagesWithoutSearchableText == b.pagesWithoutSearchableText && a.mediaMetadata == b.mediaMetadata;
}

bool operator==(const KORVELRejectedAttachment& a, const KORVELRejectedAttachment& b) {
    // The message takes part too, so the same file rejected for the same reason but with other
    // wording is not equal.
    return a.id == b.id && unicode::canonicallyEqual(a.displayName, b.displayName) && a.reason == b.reason &&
           unicode::canonicallyEqual(a.message, b.message);
}

JSON toJSON(const KORVELAcceptedAttachment& attachment) {
    return JSONObjectWriter()
        .field("id", attachment.id)
        .field("displayName", attachment.displayName)
        .field("format", attachment.format)
        .optional("declaredMIMEType", attachment.declaredMIMEType)
        .field("byteCount", attachment.byteCount)
        .field("extractedCharacterCount", attachment.extractedCharacterCount)
        .field("contentSHA256", attachment.contentSHA256)
        .field("extractedText", attachment.extractedText)
        .optional("pageCount", attachment.pageCount)
        .optional("searchablePageCount", attachment.searchablePageCount)
        .optional("pagesWithoutSearchableText", attachment.pagesWithoutSearchableText)
        .optional("mediaMetadata", attachment.mediaMetadata)
        .take();
}

// Values are not checked against each other here. A record whose page counts disagree can still be
// decoded, and pdfProcessingPlan then gives no plan for it.
void fromJSON(const JSON& json, KORVELAcceptedAttachment& out) {
    const JSONObjectReader reader(json);
    KORVELAcceptedAttachment attachment;
    reader.required("id", attachment.id);
    reader.required("displayName", attachment.displayName);
    reader.required("format", attachment.format);
    reader.optional("declaredMIMEType", attachment.declaredMIMEType);
    reader.required("byteCount", attachment.byteCount);
    reader.required("extractedCharacterCount", attachment.extractedCharacterCount);
    reader.required("contentSHA256", attachment.contentSHA256);
    reader.required("extractedText", attachment.extractedText);
    reader.optional("pageCount", attachment.pageCount);
    reader.optional("searchablePageCount", attachment.searchablePageCount);
    reader.optional("pagesWithoutSearchableText", attachment.pagesWithoutSearchableText);
    reader.optional("mediaMetadata", attachment.mediaMetadata);
    // Moved out only when all fields are read, so an exception on the way leaves the caller's
    // attachment unchanged.
    out = std::move(attachment);
}

JSON toJSON(const KORVELRejectedAttachment& attachment) {
    return JSONObjectWriter()
        .field("id", attachment.id)
        .field("displayName", attachment.displayName)
        .field("reason", attachment.reason)
        .field("message", attachment.message)
        .take();
}

// All four keys are required, and as above the result replaces out only at the end.
void fromJSON(const JSON& json, KORVELRejectedAttachment& out) {
    const JSONObjectReader reader(json);
    KORVELRejectedAttachment attachment;
    reader.required("id", attachment.id);
    reader.required("displayName", attachment.displayName);
    reader.required("reason", attachment.reason);
    reader.required("message", attachment.message);
    out = std::move(attachment);
}

}  // namespace korvel

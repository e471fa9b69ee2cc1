/*
 * Turns a PDF attachment into text items and page pictures, charging a shared media budget as it
 * goes. `appendPDFAttachment` walks the pages twice when there is a plan: first to compare the
 * plan with the document, before anything is appended, then to emit each page in order. Page
 * pictures come from `renderPDFPage`, which sizes the bitmap and has the budget check its peak
 * before drawing. The charge for the open document is released at the end, while those for texts
 * and pictures stay. An error during the second walk leaves the items of earlier pages in
 * `content`.
 */
#include "KORVELBrightArcNative/KORVELFlashPDFMedia.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>

#include "KORVELArray/Movement.h"
#include "KORVELBrightArcNative/KORVELFlashAttachmentFile.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::brightarc {

namespace {

constexpr double renderedArea = 16777216;  // 4096 × 4096
constexpr double largestScale = 2;
constexpr std::uint64_t maximumTextBytes = 134217728;

[[noreturn]] void fail(const char* code) { throw KORVELFlashError(code); }

std::string joined(const std::vector<std::int64_t>& numbers) {
    std::string text;
    for (const std::int64_t n : numbers) {
        if (!text.empty()) text += ", ";
        text += std::to_string(n);
    }
    return text;
}

void appendText(std::string text, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content) {
    // The limit holds for each appended item, label included, not for the whole document. At the
    // limit the charge is 8 × 2^27 = 2^30 bytes, so the product cannot wrap.
    if (text.size() > maximumTextBytes) fail("pdf_text_preparation_budget");
    budget.retainMedia(8 * static_cast<std::uint64_t>(text.size()));
    content.appendText(std::move(text));
}

std::string pageText(const pdf::PDFDocument& document, std::int64_t index) {
    std::optional<std::string> text = document.pageText(index);
    // Only a page whose text cannot be read is refused; a page with empty text is a normal result.
    if (!text) fail("pdf_page_unavailable");
    return std::move(*text);
}

std::string header(const std::string& name, const KORVELPDFProcessingPlan& plan) {
    std::string text = "PDF source: " + name + "\nRepresentation: " + plan.coverageDescription() + "\n";
    switch (plan.mode) {
    case KORVELPDFProcessingMode::text: {
        std::vector<std::int64_t> missing;
        // Page numbers are 1-based here: with 4 pages and text on 1 and 3, the note lists "2, 4".
        for (std::int64_t n = 1; n <= plan.pageCount; ++n) {
            if (std::find(plan.textPageNumbers.begin(), plan.textPageNumbers.end(), n) == plan.textPageNumbers.end()) {
                missing.push_back(n);
            }
        }
        if (!missing.empty()) text += "Pages with no supplied content because searchable text is unavailable: " + joined(missing) + ".\n";
        break;
    }
    case KORVELPDFProcessingMode::automatic:
        if (!plan.textPageNumbers.empty()) {
            text += "Page images excluded on searchable-text pages: " + joined(plan.textPageNumbers) + ".\n";
        }
        break;
    case KORVELPDFProcessingMode::visual: break;
    }
    return text;
}

}  // namespace

std::vector<std::uint8_t> renderPDFPage(const pdf::PDFDocument& document, std::int64_t index, KORVELFlashMediaBudget& budget) {
    const std::optional<pdf::PDFBox> box = document.mediaBox(index);
    if (!box) fail("pdf_page_unavailable");
    if (!std::isfinite(box->width) || !std::isfinite(box->height) || !std::isfinite(box->x) || !std::isfinite(box->y) ||
        !(box->width > 0) || !(box->height > 0)) {
        fail("invalid_pdf_page");
    }
    // The cap of 2 applies to pages under 2048 × 2048 points. A 612 × 792 page would allow about
    // 5.9, so it is drawn at 2 as 1224 × 1584; an 8192 × 8192 page gets 0.5 and becomes 4096 ×
    // 4096.
    const double scale = std::min(std::sqrt(renderedArea / (box->width * box->height)), largestScale);
    const double width = std::ceil(box->width * scale);
    const double height = std::ceil(box->height * scale);
    constexpr double integerLimit = 9223372036854775808.0;
    // Finite sides can still multiply to infinity; the scale is then 0, the sides round to 0 and
    // are refused here. The upper bound is 2^63, which itself no longer fits the signed integers
    // passed to `render`.
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width >= integerLimit ||
        height >= integerLimit) {
        fail("pdf_page_geometry");
    }
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    // The area is about 4096² at most, so the product cannot wrap; a page of extreme proportions
    // still could, and is refused by the budget as too large.
    if (w > UINT64_MAX / h || w * h > UINT64_MAX / 32) fail("pdf_page_geometry");
    // Checked before the bitmap exists, so an oversized page is refused without being drawn. A
    // 1224 × 1584 page asks for 62,042,112 bytes.
    budget.mediaPeak(w * h * 32);

    const std::optional<pdf::PDFBitmap> bitmap =
        document.render(index, scale, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h));
    if (!bitmap) fail("pdf_render_failed");
    std::vector<std::uint8_t> png;
    try {
        // The fourth byte is padding, not alpha: encode R, G, B.
        const mx::Array rgbx(bitmap->pixels.data(), {bitmap->height, bitmap->width, 4}, mx::uint8, bitmap->pixels.size());
        png = media::encodePNG(mx::slice(rgbx, {0, 0, 0}, {bitmap->height, bitmap->width, 3}));
    } catch (const media::MediaDecodingError&) {
        // Only the media library's own error becomes this code; anything else thrown while
        // encoding passes through unchanged.
        fail("pdf_render_failed");
    }
    budget.retainMedia(png.size());
    return png;
}

void appendPDFAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content,
                         std::int64_t contextLimit) {
    const std::uint64_t declared = media.reference.byteCount;
    if (declared > maximumDeclaredAttachmentBytes) fail("media_preparation_budget_exceeded_shorten_attachments");
    // Doubling comes after the limit check, so it cannot wrap, and the charge is made before the
    // file is read.
    const std::uint64_t documentBytes = 2 * declared;
    budget.retainMedia(documentBytes);

    std::optional<pdf::PDFDocument> document;
    {
        // The file's bytes are freed at the end of this block, while the document, declared
        // outside it, stays open for the page walks.
        const std::vector<std::uint8_t> bytes = readDeclaredAttachment(media.url, declared);
        document = pdf::PDFDocument::open(bytes);
    }
    // The null test must come first, as the others dereference the document. With a context limit
    // of 100, 99 pages pass and 100 are refused.
    if (!document || document->isEncrypted() || document->pageCount() < 1 || document->pageCount() >= contextLimit) {
        fail("invalid_or_encrypted_pdf");
    }
    const std::int64_t pageCount = document->pageCount();
    const std::string name = media.url.filename().string();
    const std::optional<KORVELPDFProcessingPlan>& plan = media.reference.pdfProcessingPlan;

    // Both sets are filled together or not at all, which is why the page loop may read `textPages`
    // after testing only `imagePages`.
    std::optional<std::set<std::int64_t>> textPages;
    std::optional<std::set<std::int64_t>> imagePages;
    if (plan) {
        if (!plan->validate() || plan->pageCount != pageCount) fail("pdf_processing_plan_mismatch");
        std::vector<std::int64_t> searchable;
        for (std::int64_t k = 0; k < pageCount; ++k) {
            budget.safetyCheck();
            if (KORVELPDFProcessingPlan::hasSearchableText(pageText(*document, k))) searchable.push_back(k + 1);
        }
        // The lists must match in order as well as content: `searchable` is ascending, so a plan
        // listing 3, 1 is refused where 1, 3 would pass.
        if (searchable != plan->textPageNumbers) fail("pdf_processing_plan_mismatch");
        appendText(header(name, *plan), budget, content);
        textPages.emplace(plan->textPageNumbers.begin(), plan->textPageNumbers.end());
        imagePages.emplace(plan->imagePageNumbers.begin(), plan->imagePageNumbers.end());
    }

    const std::string label = plan ? "PDF " + name : "PDF";
    for (std::int64_t k = 0; k < pageCount; ++k) {
        const std::int64_t n = k + 1;
        budget.safetyCheck();
        std::string text = pageText(*document, k);
        const bool withText = !textPages || textPages->contains(n);
        bool withImage = true;
        if (imagePages) {
            // With 3 pages, text on 1 and an image on 2, page 1 gives its text, page 2 its label
            // and picture with the text left blank, and page 3 nothing.
            if (!textPages->contains(n) && !imagePages->contains(n)) continue;
            withImage = imagePages->contains(n);
        }
        appendText(label + " page " + std::to_string(n) + ":\n" + (withText ? text : std::string()) + "\n", budget, content);
        if (withImage) {
            // Rendering comes first, so a failure adds neither the image item nor its picture. The
            // two are then added as a pair, which keeps items and visual groups in the same order.
            std::vector<std::uint8_t> png = renderPDFPage(*document, k, budget);
            content.appendImageItem();
            content.visualGroups.push_back({{std::move(png)}, KORVELFlashVisualGroup::imageMarkerTokenID});
        }
    }
    // The document is destroyed before its charge is released, so the budget does not count the
    // memory as free while it is still held.
    document.reset();
    budget.releaseMedia(documentBytes);
}

}  // namespace korvel::brightarc

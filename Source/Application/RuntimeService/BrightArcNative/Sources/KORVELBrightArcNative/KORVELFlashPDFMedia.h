#pragma once

// A PDF attachment as the model reads it: per page its searchable text, a rendered page image, or
// both, as the attachment's processing plan chose. The plan is checked against the document
// itself (the same page-text reader the application built it with), so a plan that does not
// match the file is refused. Run on the `prepare` task.

#include <cstdint>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashMedia.h"
#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"
#include "KORVELBrightArcNative/KORVELFlashMediaContent.h"
#include "KORVELPDF/PDFDocument.h"

namespace korvel::brightarc {

// Appends the PDF's items: with a plan, a header naming the file and the plan's coverage (with a
// note on the pages left out), then per page a text item ("PDF <name> page n:\n" and its text)
// and, where the plan asks, the page image; without a plan, "PDF page n:\n" with the text and an
// image for every page. The document is held (twice its declared size) while it is open; the
// texts (8 bytes per UTF-8 byte) and page images stay retained. Throws KORVELFlashError:
// "media_preparation_budget_exceeded_shorten_attachments" (declared above 512 MiB, a file larger
// than declared, or the budget), "invalid_or_encrypted_pdf", "pdf_processing_plan_mismatch",
// "pdf_page_unavailable", "pdf_text_preparation_budget", and the rendering codes; FileError;
// what the budget's checks throw.
void appendPDFAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content,
                         std::int64_t contextLimit);

// Page `index` drawn onto white at min(√(4096² / area), 2) pixels per point, W = ⌈width × scale⌉
// by H = ⌈height × scale⌉, after a peak check of W × H × 32 bytes; the PNG's bytes are retained
// and returned. Throws KORVELFlashError "invalid_pdf_page" (a media box that is not finite or
// has no area), "pdf_page_geometry", "pdf_page_unavailable", "pdf_render_failed".
std::vector<std::uint8_t> renderPDFPage(const pdf::PDFDocument& document, std::int64_t index, KORVELFlashMediaBudget& budget);

}  // namespace korvel::brightarc

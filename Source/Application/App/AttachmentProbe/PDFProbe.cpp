/*
 * Turns the bytes of a PDF into a facts record by opening it, checking for encryption and
 * collecting page texts under a byte budget. Each early return leaves the later fields at their
 * defaults, so an encrypted document reports no page count.
 */
#include "PDFProbe.h"

#include "KORVELPDF/PDFDocument.h"

namespace korvel::probe {

PDFFacts probePDF(std::span<const std::uint8_t> bytes, std::uint64_t maximumTextBytes) {
    PDFFacts facts;
    const std::optional<pdf::PDFDocument> document = pdf::PDFDocument::open(bytes);
    if (!document) return facts;
    facts.opened = true;
    if (document->isEncrypted()) {
        facts.encrypted = true;
        return facts;
    }
    facts.pageCount = document->pageCount();
    std::uint64_t writtenBytes = 0;
    for (std::int64_t index = 0; index < facts.pageCount; ++index) {
        std::optional<std::string> text = document->pageText(index);
        if (!text) {
            facts.pageTexts.emplace_back();
            break;
        }
        // Measured as serialised, with quotes and escapes: a text of one newline counts 4 bytes,
        // not 1.
        writtenBytes += JSON(*text).dump(-1, ' ', false, JSON::error_handler_t::replace).size();
        if (writtenBytes > maximumTextBytes) {
            facts.pageTexts.clear();
            facts.textLimitExceeded = true;
            break;
        }
        facts.pageTexts.emplace_back(std::move(text));
    }
    return facts;
}

}  // namespace korvel::probe

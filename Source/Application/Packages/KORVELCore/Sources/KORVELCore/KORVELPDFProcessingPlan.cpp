/*
 * Decides whether a split of PDF pages into text and image lists is consistent with its mode, and
 * converts the plan to and from JSON. Each list is first checked alone, and the mode rules then
 * rely on that order and range to prove coverage by counting. Decoding does not call validate.
 */
#include "KORVELCore/KORVELPDFProcessingPlan.h"

namespace korvel {

namespace {

// Needs pageCount to be non-negative, as the cast would turn a negative count into a huge one;
// validate checks this first.
bool validPageList(const std::vector<std::int64_t>& pages, std::int64_t pageCount) {
    if (static_cast<std::uint64_t>(pages.size()) > static_cast<std::uint64_t>(pageCount)) return false;
    // Starting at 0 makes the one comparison reject zero, negative, repeated and descending pages.
    std::int64_t previous = 0;
    for (const auto page : pages) {
        if (page <= previous || page > pageCount) return false;
        previous = page;
    }
    return true;
}

}  // namespace

bool KORVELPDFProcessingPlan::validate() const {
    if (pageCount < 1) return false;
    if (!validPageList(textPageNumbers, pageCount) || !validPageList(imagePageNumbers, pageCount)) return false;
    const auto count = static_cast<std::uint64_t>(pageCount);
    switch (mode) {
        case KORVELPDFProcessingMode::automatic: {
            // Matching totals plus no shared page means each page appears exactly once. For 3
            // pages, text 1,2 with image 2 has the right total, but the merge meets 2 in both
            // lists and refuses.
            if (textPageNumbers.size() + imagePageNumbers.size() != count) return false;
            // Both lists are ascending: a merge finds any page they share.
            std::size_t i = 0, j = 0;
            while (i < textPageNumbers.size() && j < imagePageNumbers.size()) {
                if (textPageNumbers[i] == imagePageNumbers[j]) return false;
                if (textPageNumbers[i] < imagePageNumbers[j]) ++i; else ++j;
            }
            return true;
        }
        case KORVELPDFProcessingMode::text:
            // Text mode may leave pages out, but not all of them.
            return imagePageNumbers.empty() && !textPageNumbers.empty();
        case KORVELPDFProcessingMode::visual:
            // A strictly ascending list within range that has pageCount entries must hold every
            // page. Text pages may overlap it.
            return imagePageNumbers.size() == count;
    }
    return false;
}

JSON toJSON(const KORVELPDFProcessingPlan& plan) {
    return JSONObjectWriter()
        .field("mode", plan.mode)
        .field("pageCount", plan.pageCount)
        .field("textPageNumbers", plan.textPageNumbers)
        .field("imagePageNumbers", plan.imagePageNumbers)
        .take();
}

void fromJSON(const JSON& json, KORVELPDFProcessingPlan& out) {
    const JSONObjectReader reader(json);
    KORVELPDFProcessingPlan value;
    reader.required("mode", value.mode);
    reader.required("pageCount", value.pageCount);
    reader.required("textPageNumbers", value.textPageNumbers);
    reader.required("imagePageNumbers", value.imagePageNumbers);
    out = std::move(value);
}

}  // namespace korvel

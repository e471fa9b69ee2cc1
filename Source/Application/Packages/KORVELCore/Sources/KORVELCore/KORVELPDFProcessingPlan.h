#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/JSONCoding.h"

namespace korvel {

// auto: pages with searchable text go as text, the others as page images; text: only searchable
// text; visual: every page as an image, with whatever searchable text there is.
enum class KORVELPDFProcessingMode { automatic, text, visual };

template <>
struct EnumCoding<KORVELPDFProcessingMode> {
    using M = KORVELPDFProcessingMode;
    static constexpr std::array<std::pair<M, std::string_view>, 3> cases{{
        {M::automatic, "auto"},
        {M::text, "text"},
        {M::visual, "visual"},
    }};
};

// Which pages of a PDF are sent as text and which as page images (1-based, ascending).
struct KORVELPDFProcessingPlan {
    KORVELPDFProcessingMode mode = KORVELPDFProcessingMode::automatic;
    std::int64_t pageCount = 0;
    std::vector<std::int64_t> textPageNumbers;
    std::vector<std::int64_t> imagePageNumbers;

    // Both lists strictly ascending within 1…pageCount, and covering the pages as the mode says.
    bool validate() const;

    friend bool operator==(const KORVELPDFProcessingPlan&, const KORVELPDFProcessingPlan&) = default;
};

// All four keys required.
JSON toJSON(const KORVELPDFProcessingPlan& plan);
void fromJSON(const JSON& json, KORVELPDFProcessingPlan& out);

}  // namespace korvel

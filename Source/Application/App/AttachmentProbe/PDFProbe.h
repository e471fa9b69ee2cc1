#pragma once

#include <cstdint>
#include <span>

#include "Attachments/AttachmentContentFacts.h"

namespace korvel::probe {

// The bound on the page texts the probe reports, counted as written in its JSON output (so that
// escapes count too and the whole output stays below the application's bound).
inline constexpr std::uint64_t maximumReportedTextBytes = 64ULL * 1024 * 1024;

// Opens the bytes as a PDF document and reads each page's text in order, stopping at the first
// page that cannot be obtained and once the texts pass `maximumReportedTextBytes` (then they are
// left out and the facts say so).
PDFFacts probePDF(std::span<const std::uint8_t> bytes, std::uint64_t maximumTextBytes = maximumReportedTextBytes);

}  // namespace korvel::probe

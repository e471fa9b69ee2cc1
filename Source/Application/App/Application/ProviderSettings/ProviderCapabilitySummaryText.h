#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderConnection.h"

namespace korvel {

// What the "Capability metadata" block of one model says, without widgets: one sentence when no
// record was discovered or the record belongs to other connection settings; otherwise a row per
// feature (label, state word, tool tip) and the lines below them. Plain value.
struct ProviderCapabilitySummaryText {
    struct Row {
        std::string label;    // "Text input", …
        std::string state;    // "Supported", "Unsupported" or "Unknown"
        std::string toolTip;  // the declaration's source, or that nothing was declared
    };

    static constexpr std::string_view noRecordText =
        "Unknown — no capability metadata has been checked for this model. Run Discover Capabilities; some providers publish model "
        "IDs only.";
    static constexpr std::string_view staleText = "Saved metadata is stale for these connection settings. Run Discover Capabilities again.";
    static constexpr std::string_view undeclaredToolTip = "The provider did not declare this capability.";
    static constexpr std::string_view transportText =
        "The Client sends text, extracted document text and images when Image input is enabled for this model. Audio, video, native "
        "PDF, tool and structured-output transport are unavailable here. Provider declarations are not successful inference tests.";

    std::optional<std::string> only;
    std::vector<Row> rows;
    std::vector<std::string> lines;

    // `formatDate` writes the check date in the user's date-and-time format.
    static ProviderCapabilitySummaryText make(const std::optional<ProviderCapabilities>& capabilities, const ProviderConnection& connection,
                                              const std::function<std::string(Date)>& formatDate);
};

}  // namespace korvel

/*
 * Builds the capability summary of a provider connection as text. Absent or outdated capabilities
 * end early with a single sentence in only and leave rows and lines unfilled; otherwise each
 * listed feature gets a row, and the lines give declared token limits, status, check date and
 * transport note.
 */
#include "Application/ProviderSettings/ProviderCapabilitySummaryText.h"

#include <array>
#include <utility>

namespace korvel {

ProviderCapabilitySummaryText ProviderCapabilitySummaryText::make(const std::optional<ProviderCapabilities>& capabilities,
                                                                  const ProviderConnection& connection,
                                                                  const std::function<std::string(Date)>& formatDate) {
    ProviderCapabilitySummaryText text;
    if (!capabilities) {
        text.only = std::string(noRecordText);
        return text;
    }
    // The record applies only to the connection it was made for; a binding that differs from the
    // one computed now makes it stale.
    if (capabilities->binding != ProviderCapabilities::bindingFor(connection)) {
        text.only = std::string(staleText);
        return text;
    }
    using Feature = ProviderCapabilities::Feature;
    using State = ProviderCapabilities::State;
    // The order here is the order of the rows. The second text is the key looked up in
    // declarations, so it has to match the stored key exactly, while the third is the visible
    // label. The array size must follow the entries: one too many does not compile.
    static constexpr std::array<std::tuple<Feature, std::string_view, std::string_view>, 7> features{{
        {Feature::text, "text", "Text input"},
        {Feature::images, "images", "Image input"},
        {Feature::audio, "audio", "Audio input"},
        {Feature::video, "video", "Video input"},
        {Feature::tools, "tools", "Tool calling"},
        {Feature::structuredOutput, "structuredOutput", "Structured output"},
        {Feature::streaming, "streaming", "Streaming"},
    }};
    for (const auto& [feature, raw, label] : features) {
        Row row;
        row.label = label;
        const State state = capabilities->state(feature);
        row.state = state == State::supported ? "Supported" : state == State::unsupported ? "Unsupported" : "Unknown";
        // State and tool tip are looked up separately, so a feature without a declaration still
        // gets a row, with undeclaredToolTip as its tool tip.
        const auto declared = capabilities->declarations.find(std::string(raw));
        row.toolTip = declared != capabilities->declarations.end() ? declared->second.source : std::string(undeclaredToolTip);
        text.rows.push_back(std::move(row));
    }
    if (capabilities->contextTokens) text.lines.push_back("Declared context: " + std::to_string(*capabilities->contextTokens) + " tokens");
    if (capabilities->outputTokens) text.lines.push_back("Declared output maximum: " + std::to_string(*capabilities->outputTokens) + " tokens");
    text.lines.push_back(capabilities->status);
    text.lines.push_back("Checked " + formatDate(capabilities->checkedAt) + ". Source: provider metadata, not an inference test.");
    text.lines.push_back(std::string(transportText));
    return text;
}

}  // namespace korvel

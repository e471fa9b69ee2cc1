#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashGenerationOptions.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"

namespace korvel::brightarc {

// One decoded BrightArc request: its sampling settings, generation options, tools and earlier
// conversation. A plain value, copied freely. The defaults are those of a request without a
// configuration.
struct KORVELFlashRequest {
    float temperature = 1.0f;
    float topP = 0.95f;
    std::int64_t topK = 64;
    std::optional<std::uint64_t> seed;
    // Always present once decoded; readers still take an absent one as every default.
    std::optional<KORVELFlashGenerationOptions> generation = KORVELFlashGenerationOptions{};
    // Absent without a "tools" key; possibly empty with one.
    std::optional<std::vector<KORVELFlashFunction>> tools;
    // Message objects as the chat template takes them: "role", "content", and where they apply
    // "tool_call_id", "tool_calls" and "reasoning_content".
    std::vector<JSON> history;

    // The conversation with the companion instructions merged into its system message (after
    // "\n\n"), or put first as a system message of their own; unchanged without instructions.
    std::vector<JSON> historyWithCompanionInstructions(const std::optional<std::string>& companionInstructions) const;
    // The tools the tool choice allows, in their order: all for "auto" and "required", the one
    // named by "function:<name>", none otherwise.
    std::vector<KORVELFlashFunction> activeTools() const;
    // The chat template's extra variables: "enable_thinking", "preserve_thinking" and, when set,
    // "reasoning_effort".
    JSON templateContext() const;

    friend bool operator==(const KORVELFlashRequest&, const KORVELFlashRequest&) = default;
};

// The tool choice of a request: the options' `toolChoice`, "none" without options.
std::string toolChoiceOf(const KORVELFlashRequest& request);
// The tools a tool choice allows among `tools`, in their order.
std::vector<KORVELFlashFunction> toolsAllowedBy(const std::vector<KORVELFlashFunction>& tools, std::string_view choice);

JSON toJSON(const KORVELFlashRequest& value);
void fromJSON(const JSON& json, KORVELFlashRequest& out);

}  // namespace korvel::brightarc

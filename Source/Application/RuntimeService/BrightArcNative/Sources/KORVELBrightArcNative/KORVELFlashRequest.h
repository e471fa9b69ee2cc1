#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashGenerationOptions.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELCore/StructuredOutput/KORVELFlashTools.h"
#include "KORVELPlatform/Cancellation.h"

namespace korvel::brightarc {

// A tree as the chat template takes it: objects keep their members in the order they were given.
using TemplateJSON = nlohmann::ordered_json;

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
    // Each tool's parameters as the caller wrote them, by tool name, so that the template shows
    // their members in the caller's order. How the tools were written, not what they are: left
    // out of equality and of the coding.
    std::map<std::string, std::string, std::less<>> toolParametersText;
    // Message objects as the chat template takes them: "role", "content", and where they apply
    // "tool_call_id", "tool_calls" and "reasoning_content". A call's "arguments" keep the members
    // in the order of the caller's text.
    std::vector<TemplateJSON> history;

    // Decodes a request's configuration strictly: the first unknown key, wrong type, value out of
    // range or inconsistent conversation ends it with a KORVELFlashError code, and nothing partial
    // is returned. Without a configuration: the defaults, with `enableThinking` = `thinking`
    // (false when absent); with one, `thinking` is not used. Before anything is parsed `guard` is
    // asked for 64 bytes per byte of the text, then the text must be in its canonical form
    // (RuntimeContractError invalidCommand otherwise). A response format's schema is compiled once
    // with `guard` as its allocation hook and thrown away, and the finished request must combine
    // its tools and response format (KORVELFlashConstrainedDecoder::schema). Errors of the guard,
    // cancellation, the JSON readers and the grammar pass through unchanged.
    // Pure; runs on the preparing request's task.
    static KORVELFlashRequest decode(const std::optional<RuntimeBrightArcRequest>& configuration,
                                     std::optional<bool> thinking, const std::stop_token& stop);
    static KORVELFlashRequest decode(const std::optional<RuntimeBrightArcRequest>& configuration,
                                     std::optional<bool> thinking, const std::stop_token& stop,
                                     const BeforeAllocation& guard);
    // The decoding of a configuration text from its parsing on, without the guard's request for
    // the text and without the canonical-form check: the checks the canonical form already makes
    // stay here as well, and this is where they are reached.
    static KORVELFlashRequest decodeConfiguration(std::string_view configurationJSON, const std::stop_token& stop,
                                                  const BeforeAllocation& guard);

    // The conversation with the companion instructions merged into its system message (after
    // "\n\n"), or put first as a system message of their own; unchanged without instructions.
    std::vector<TemplateJSON> historyWithCompanionInstructions(const std::optional<std::string>& companionInstructions) const;
    // The tools the tool choice allows, in their order: all for "auto" and "required", the one
    // named by "function:<name>", none otherwise.
    std::vector<KORVELFlashFunction> activeTools() const;
    // What the chat template receives for one of the tools: in the caller's key order when the
    // request holds the tool's text, else sorted.
    TemplateJSON toolTemplate(const KORVELFlashFunction& tool) const;
    // The chat template's extra variables: "enable_thinking", "preserve_thinking" and, when set,
    // "reasoning_effort".
    JSON templateContext() const;

    // Histories compare as values: the order of an object's members does not count.
    friend bool operator==(const KORVELFlashRequest& a, const KORVELFlashRequest& b);
};

// The tool choice of a request: the options' `toolChoice`, "none" without options.
std::string toolChoiceOf(const KORVELFlashRequest& request);
// The tools a tool choice allows among `tools`, in their order.
std::vector<KORVELFlashFunction> toolsAllowedBy(const std::vector<KORVELFlashFunction>& tools, std::string_view choice);

JSON toJSON(const KORVELFlashRequest& value);
void fromJSON(const JSON& json, KORVELFlashRequest& out);

}  // namespace korvel::brightarc

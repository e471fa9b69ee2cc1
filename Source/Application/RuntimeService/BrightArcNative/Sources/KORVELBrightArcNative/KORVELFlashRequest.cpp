/*
 * Derives from a decoded request what rendering and storage need: the conversation with extra
 * system text, the tools its choice leaves open, and the template's variables. Deriving these
 * leaves the request itself unchanged. Coding leaves out toolParametersText, so a request read
 * back by fromJSON has no caller's text and toolTemplate falls back to the tool's own form.
 */
#include "KORVELBrightArcNative/KORVELFlashRequest.h"

namespace korvel::brightarc {

std::vector<TemplateJSON> KORVELFlashRequest::historyWithCompanionInstructions(
    const std::optional<std::string>& companionInstructions) const {
    if (!companionInstructions) return history;
    std::vector<TemplateJSON> merged = history;
    if (!merged.empty() && merged.front().is_object()) {
        TemplateJSON& first = merged.front();
        const auto role = first.find("role");
        if (role != first.end() && role->is_string() && role->get_ref<const std::string&>() == "system") {
            const auto content = first.find("content");
            // Copied before the assignment below, which may add a member to the ordered object and
            // so invalidate content. Missing or non-string content counts as empty; "Be brief."
            // and "Use metres." give "Be brief.\n\nUse metres."
            std::string text = content != first.end() && content->is_string() ? content->get<std::string>() : std::string();
            first["content"] = text + "\n\n" + *companionInstructions;
            return merged;
        }
    }
    // Also reached for an empty history or one that opens with another role.
    merged.insert(merged.begin(), TemplateJSON{{"role", "system"}, {"content", *companionInstructions}});
    return merged;
}

bool operator==(const KORVELFlashRequest& a, const KORVELFlashRequest& b) {
    if (a.temperature != b.temperature || a.topP != b.topP || a.topK != b.topK || a.seed != b.seed ||
        a.generation != b.generation || a.tools != b.tools || a.history.size() != b.history.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.history.size(); ++i) {
        // Ordered objects compare their members in sequence, so both sides are converted first.
        // The sizes were found equal above, which keeps the index in range for b.
        if (JSON(a.history[i]) != JSON(b.history[i])) return false;
    }
    return true;
}

std::string toolChoiceOf(const KORVELFlashRequest& request) {
    return request.generation ? request.generation->toolChoice : std::string("none");
}

std::vector<KORVELFlashFunction> toolsAllowedBy(const std::vector<KORVELFlashFunction>& tools, std::string_view choice) {
    if (choice == "auto" || choice == "required") return tools;
    std::vector<KORVELFlashFunction> allowed;
    for (const auto& tool : tools) {
        // The prefix is 9 characters long, so "function:lookup" leaves "lookup". "none" and
        // unknown choices match no tool and give an empty list.
        if (choice.starts_with("function:") && choice.substr(9) == tool.name) allowed.push_back(tool);
    }
    return allowed;
}

std::vector<KORVELFlashFunction> KORVELFlashRequest::activeTools() const {
    if (!tools) return {};
    return toolsAllowedBy(*tools, toolChoiceOf(*this));
}

TemplateJSON KORVELFlashRequest::toolTemplate(const KORVELFlashFunction& tool) const {
    const auto text = toolParametersText.find(tool.name);
    return text == toolParametersText.end() ? tool.templateValue() : tool.templateValue(text->second);
}

JSON KORVELFlashRequest::templateContext() const {
    JSON context = JSON::object();
    context["enable_thinking"] = generation ? generation->enableThinking : false;
    context["preserve_thinking"] = generation ? generation->preserveThinking : true;
    if (generation && generation->reasoningEffort) context["reasoning_effort"] = *generation->reasoningEffort;
    return context;
}

JSON toJSON(const KORVELFlashRequest& value) {
    return JSONObjectWriter()
        .field("temperature", encodeFloat(value.temperature))
        .field("topP", encodeFloat(value.topP))
        .field("topK", value.topK)
        .optional("seed", value.seed)
        .optional("generation", value.generation)
        .optional("tools", value.tools)
        .field("history", JSON(value.history))
        .take();
}

// Fills a local first, so an exception from the reader leaves out untouched. The history passes
// through JSON, so object members come back in that type's order, not the caller's.
void fromJSON(const JSON& json, KORVELFlashRequest& out) {
    const JSONObjectReader reader(json);
    KORVELFlashRequest value;
    value.temperature = requiredFloat(reader, "temperature");
    value.topP = requiredFloat(reader, "topP");
    reader.required("topK", value.topK);
    reader.optional("seed", value.seed);
    reader.optional("generation", value.generation);
    reader.optional("tools", value.tools);
    std::vector<JSON> history;
    reader.required("history", history);
    value.history.assign(history.begin(), history.end());
    out = std::move(value);
}

}  // namespace korvel::brightarc

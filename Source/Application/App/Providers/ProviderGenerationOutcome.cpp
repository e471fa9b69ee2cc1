/*
 * Takes the reported model name and token counts from one parsed answer object. Each valid value
 * overwrites its field and an absent or invalid one leaves it alone, so calling it for several
 * objects of one answer keeps the last valid value of each.
 */
#include "Providers/ProviderGenerationOutcome.h"

namespace korvel {

namespace {

// The unsigned branch compares before it casts: 2^63 read as a signed integer would turn negative.
// 100,000,000 is accepted, 100,000,001 gives none.
std::optional<std::int64_t> tokenCount(const JSON& usage, const char* key) {
    const auto found = usage.find(key);
    if (found == usage.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(ProviderGenerationOutcome::mostTokens)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = found->get<std::int64_t>();
    if (value < 0 || value > ProviderGenerationOutcome::mostTokens) return std::nullopt;
    return value;
}

}  // namespace

void ProviderGenerationOutcome::read(const JSON& object) {
    if (!object.is_object()) return;
    if (const auto model = object.find("model"); model != object.end() && model->is_string()) {
        const auto& name = model->get_ref<const std::string&>();
        if (name.size() <= longestReportedModel) reportedModel = name;
    }
    const auto usage = object.find("usage");
    if (usage == object.end() || !usage->is_object()) return;
    if (const auto prompt = tokenCount(*usage, "prompt_tokens")) promptTokens = prompt;
    if (const auto completion = tokenCount(*usage, "completion_tokens")) completionTokens = completion;
}

}  // namespace korvel

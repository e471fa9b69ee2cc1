/*
 * Converts between ablation cases and their text names. rawValue() is the single source of names:
 * parsing, and the list of choices in the error, both go through it over qwen4ExpAllAblations. A
 * new case therefore needs both a switch branch and an array entry.
 */
#include "KORVELBrightArcNative/Qwen4ExpLayerBenchAblation.h"

namespace korvel::brightarc {

std::string_view rawValue(Qwen4ExpLayerBenchAblation ablation) {
    using A = Qwen4ExpLayerBenchAblation;
    // Without a default branch, compilers can warn about an unhandled case.
    switch (ablation) {
    case A::none: return "none";
    case A::moe: return "moe";
    case A::moeRouting: return "moe-routing";
    case A::moeSwitchMLP: return "moe-switch-mlp";
    case A::moeSharedExpert: return "moe-shared-expert";
    case A::gdnRecurrence: return "gdn-recurrence";
    case A::gdnProjections: return "gdn-projections";
    case A::qsaAttn: return "qsa-attn";
    case A::hyper: return "hyper";
    case A::norms: return "norms";
    }
    // Reached only by a value that is not one of the enumerators.
    return "";
}

std::optional<Qwen4ExpLayerBenchAblation> qwen4ExpAblationFromRaw(std::string_view text) {
    for (const auto ablation : qwen4ExpAllAblations) {
        if (rawValue(ablation) == text) return ablation;
    }
    return std::nullopt;
}

std::string Qwen4ExpAblationResolutionError::description() const {
    std::string joined;
    for (const auto& choice : choices_) {
        // Separator before every choice but the first: "none, moe, moe-routing".
        if (!joined.empty()) joined += ", ";
        joined += choice;
    }
    return "ablation doit être l'un de : " + joined + " ; reçu \"" + value_ + "\".";
}

Qwen4ExpLayerBenchAblation qwen4ExpResolveAblation(std::string_view text) {
    if (const auto ablation = qwen4ExpAblationFromRaw(text)) return *ablation;
    std::vector<std::string> choices;
    for (const auto ablation : qwen4ExpAllAblations) choices.emplace_back(rawValue(ablation));
    // The text is copied because the error may outlive the caller's view.
    throw Qwen4ExpAblationResolutionError(std::string(text), std::move(choices));
}

}  // namespace korvel::brightarc

#pragma once

// The bench switch that makes a decoder layer's sub-blocks bypass part of their computation, so
// the network can be measured and verified one component at a time. Normal loading uses `none`.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

enum class Qwen4ExpLayerBenchAblation {
    none,             // normal computation everywhere
    moe,              // the mixture of experts returns its input
    moeRouting,       // routed and shared experts give zeros
    moeSwitchMLP,     // routed experts give zeros; the shared expert runs
    moeSharedExpert,  // the shared expert gives zeros; routed experts run
    gdnRecurrence,    // the gated delta-net skips its recurrence
    gdnProjections,   // the gated delta-net skips its input projections and convolution
    qsaAttn,          // the sparse attention skips block selection and the attention product
    hyper,            // hyper-connections mix by the plain stream mean and inject with weight 1
    norms,            // hyper-connections, gated delta-net and sparse attention skip their norms
};

// Every case in declaration order.
inline constexpr std::array<Qwen4ExpLayerBenchAblation, 10> qwen4ExpAllAblations{
    Qwen4ExpLayerBenchAblation::none,          Qwen4ExpLayerBenchAblation::moe,
    Qwen4ExpLayerBenchAblation::moeRouting,    Qwen4ExpLayerBenchAblation::moeSwitchMLP,
    Qwen4ExpLayerBenchAblation::moeSharedExpert, Qwen4ExpLayerBenchAblation::gdnRecurrence,
    Qwen4ExpLayerBenchAblation::gdnProjections, Qwen4ExpLayerBenchAblation::qsaAttn,
    Qwen4ExpLayerBenchAblation::hyper,         Qwen4ExpLayerBenchAblation::norms,
};

// "none", "moe", "moe-routing", …
std::string_view rawValue(Qwen4ExpLayerBenchAblation ablation);
// Exact, case-sensitive match of a raw value; anything else gives nothing.
std::optional<Qwen4ExpLayerBenchAblation> qwen4ExpAblationFromRaw(std::string_view text);

// A text that names no ablation, with every raw value the caller could have given.
class Qwen4ExpAblationResolutionError final : public Error {
public:
    enum class Case { invalidValue };

    Qwen4ExpAblationResolutionError(std::string value, std::vector<std::string> choices)
        : value_(std::move(value)), choices_(std::move(choices)) {}
    std::string description() const override;
    Case kind() const { return Case::invalidValue; }
    const std::string& value() const { return value_; }
    const std::vector<std::string>& choices() const { return choices_; }

private:
    std::string value_;
    std::vector<std::string> choices_;
};

// The case whose raw value is `rawValue`. Throws Qwen4ExpAblationResolutionError.
Qwen4ExpLayerBenchAblation qwen4ExpResolveAblation(std::string_view rawValue);

}  // namespace korvel::brightarc

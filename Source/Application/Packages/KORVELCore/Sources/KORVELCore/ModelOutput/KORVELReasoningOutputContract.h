#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// How reasoning shows in a model's raw output.
enum class KORVELReasoningOutputFormat { unstructured, taggedText, structuredChannels };

// The engine-side adapter of a structuredChannels contract; its markers belong to the system, not
// to catalogue data.
enum class KORVELReasoningRuntimeAdapter { gptOSSHarmony, gemmaThoughtChannel, nemotronThinking, qwenFlashThinking };

template <>
struct EnumCoding<KORVELReasoningOutputFormat> {
    using F = KORVELReasoningOutputFormat;
    static constexpr std::array<std::pair<F, std::string_view>, 3> cases{{
        {F::unstructured, "unstructured"},
        {F::taggedText, "taggedText"},
        {F::structuredChannels, "structuredChannels"},
    }};
};

template <>
struct EnumCoding<KORVELReasoningRuntimeAdapter> {
    using A = KORVELReasoningRuntimeAdapter;
    static constexpr std::array<std::pair<A, std::string_view>, 4> cases{{
        {A::gptOSSHarmony, "gptOSSHarmony"},
        {A::gemmaThoughtChannel, "gemmaThoughtChannel"},
        {A::nemotronThinking, "nemotronThinking"},
        {A::qwenFlashThinking, "qwenFlashThinking"},
    }};
};

// States for one curated model whether and how its reasoning can be told apart from its answer.
// Plain data: decoding does not validate, so every user calls validate() before relying on it.
struct KORVELReasoningOutputContract {
    std::int64_t version = 0;
    KORVELReasoningOutputFormat format = KORVELReasoningOutputFormat::unstructured;
    std::optional<std::string> openingDelimiter;
    std::optional<std::string> closingDelimiter;
    std::optional<KORVELReasoningRuntimeAdapter> runtimeAdapter;

    // Whether the fields form a usable contract: a positive version, and exactly the optional
    // fields its format calls for (two distinct non-empty delimiters for taggedText, an adapter
    // for structuredChannels, nothing for unstructured).
    bool validate() const;
    // A valid contract of a format other than unstructured.
    bool supportsSeparation() const;

    friend bool operator==(const KORVELReasoningOutputContract& a, const KORVELReasoningOutputContract& b);
};

// Keys "version", "format", then "openingDelimiter", "closingDelimiter", "runtimeAdapter" when present.
JSON toJSON(const KORVELReasoningOutputContract& contract);
void fromJSON(const JSON& json, KORVELReasoningOutputContract& out);

// Texts hash by canonical equivalence, as they compare.
std::size_t hashValue(const KORVELReasoningOutputContract& contract);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELReasoningOutputContract> {
    std::size_t operator()(const korvel::KORVELReasoningOutputContract& c) const { return korvel::hashValue(c); }
};

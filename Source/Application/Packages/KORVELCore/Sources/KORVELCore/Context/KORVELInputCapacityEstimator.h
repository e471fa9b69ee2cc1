#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Context/KORVELContextBuildPolicy.h"
#include "KORVELCore/Context/KORVELContextStrategy.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The composer's advisory guess at whether a request fits the selected model. Not serialised.
struct KORVELInputCapacityEstimate {
    std::int64_t estimatedTransmittedCharacters = 0;  // user-perceived characters
    std::int64_t estimatedInputTokens = 0;            // text tokens plus media tokens
    std::int64_t estimatedMediaTokens = 0;
    std::int64_t outputReserveTokens = 0;
    std::int64_t contextWindowTokens = 0;
    bool isNearOrOverCapacity = false;  // the input reaches `warningThreshold` of the window
    std::optional<std::string> warning;  // present exactly when near or over

    friend bool operator==(const KORVELInputCapacityEstimate&, const KORVELInputCapacityEstimate&) = default;
};

// What the composer knows while the user writes. `session` is borrowed for the call.
struct KORVELInputCapacityArguments {
    const KORVELSession& session;
    std::string_view directPrompt{};
    KORVELContextStrategy strategy = KORVELContextStrategy::summaryPlusRecent;
    std::int64_t maxOutputTokens = 0;  // 0 = automatic
    std::span<const KORVELAcceptedAttachment> attachments{};
    std::string_view modelID{};  // accepted for the caller's convenience; does not change the result
    std::string_view modelDisplayName{};
    std::optional<std::int64_t> contextWindowTokens{};
    KORVELContextBuildPolicy policy = KORVELContextBuildPolicy::provisionalV1();
};

// Estimates, without a tokenizer, how much of a model's context window a request would take: the
// characters the context builder would transmit under the strategy, at a fixed characters-per-token
// ratio, plus fixed allowances for media. Advisory only; it never blocks sending, and the runtime's
// preflight count is the one that decides. Pure functions, safe on any thread.
//
// Stored counts (attachment character counts) may come from a restored backup, so every sum is
// checked: a negative count or a sum beyond 64 bits gives no estimate rather than a wrong one.
namespace KORVELInputCapacityEstimator {

inline constexpr std::int64_t approximateCharactersPerToken = 4;
inline constexpr double warningThreshold = 0.9;

// None without a positive context window, for an unusable stored count, or on overflow.
// Throws KORVELContextBuildError(invalidPolicy) when a policy limit is below 1.
std::optional<KORVELInputCapacityEstimate> estimate(const KORVELInputCapacityArguments& arguments);

// Characters of the attachment block the builder appends to the request for the non-media
// attachments; 0 when there are none. None for a negative stored count or on overflow.
std::optional<std::int64_t> renderedAttachmentCharacterCount(std::span<const KORVELAcceptedAttachment> attachments);

// Fixed token allowances for image, audio and video attachments that carry media metadata.
std::int64_t advisoryMediaTokenEstimate(std::span<const KORVELAcceptedAttachment> attachments);

// Decimal digits grouped in threes with "," whatever the process locale; negatives show as "0".
std::string formattedTokenCount(std::int64_t count);

}  // namespace KORVELInputCapacityEstimator

}  // namespace korvel

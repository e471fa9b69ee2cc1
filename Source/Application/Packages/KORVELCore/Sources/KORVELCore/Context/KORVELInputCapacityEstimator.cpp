/*
 * Predicts a request's token cost by adding up text lengths instead of building the text.
 * estimate() sizes the prompt with its attachment block, then passes that size to
 * transmittedCharacters(), which adds the headers and earlier turns that the strategy would send.
 * The sum is turned into text tokens, media allowances are added, and the total is compared with
 * the context window. An empty Count means the size is unknown and travels up through add() to the
 * caller. The header and frame constants must equal the lengths of the strings quoted beside them,
 * or the estimate drifts.
 */
#include "KORVELCore/Context/KORVELInputCapacityEstimator.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "KORVELCore/Context/KORVELContextBuildError.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::KORVELInputCapacityEstimator {

namespace {

using Count = std::optional<std::int64_t>;

// The builder's section headers, line breaks included.
constexpr std::int64_t sessionContextHeader = 18;  // "[Session context]\n"
constexpr std::int64_t sessionSummaryHeader = 18;  // "[Session summary]\n"
constexpr std::int64_t recentContextHeader = 19;   // "\n\n[Recent context]\n"
constexpr std::int64_t currentRequestHeader = 20;  // "\n\n[Current request]\n"

constexpr std::int64_t userPrefix = 6;       // "User: "
constexpr std::int64_t assistantPrefix = 8;  // "KORVEL: "

constexpr std::int64_t attachmentsHeader = 14;    // "[Attachments]\n"
constexpr std::int64_t attachmentSeparator = 2;   // blank line between attachments
// The fixed text around one attachment comes to 21 + 9 + 10 + 23 = 63 characters, before its name,
// format, hash and content.
constexpr std::int64_t attachmentNameFrame = 21;  // "--- Attachment: " + " ---\n"
constexpr std::int64_t attachmentFormatFrame = 9;  // "Format: " + "\n"
constexpr std::int64_t attachmentHashFrame = 10;   // "SHA-256: " + "\n"
constexpr std::int64_t attachmentEndMarker = 23;   // "\n--- End attachment ---"

constexpr std::int64_t imageTokens = 1120;
constexpr std::int64_t videoTokens = 2432;
// At 40 ms per token the cap of 750 is reached at 30,000 ms, so longer audio adds nothing more.
constexpr std::int64_t audioMillisecondsPerToken = 40;
constexpr std::int64_t audioTokenCap = 750;

// Counts grapheme clusters, not bytes, so an accented letter counts once however it is encoded.
std::int64_t characters(std::string_view text) { return static_cast<std::int64_t>(unicode::graphemeCount(text)); }

// An empty operand makes the result empty, so sums can be nested and tested once at the end.
Count add(Count a, Count b) {
    if (!a || !b) return std::nullopt;
    return checkedAdd(*a, *b);
}

bool isMedia(KORVELAttachmentFormat format) {
    return format == KORVELAttachmentFormat::image || format == KORVELAttachmentFormat::audio ||
           format == KORVELAttachmentFormat::video;
}

// Keeps the order of session.turns, whose back the later steps treat as newest. The pointers lead
// into the session, so it must outlive the result and stay unchanged meanwhile.
std::vector<const KORVELTurn*> completedTurns(const KORVELSession& session,
                                              const std::unordered_set<UUID>* excluded = nullptr) {
    std::vector<const KORVELTurn*> turns;
    for (const auto& turn : session.turns) {
        if (turn.state != KORVELTurnState::completed) continue;
        if (excluded && excluded->contains(turn.id)) continue;
        turns.push_back(&turn);
    }
    return turns;
}

// The limit must not be negative, or the erase range would run past the end; estimate() refuses
// limits below 1. With 5 turns and a limit of 3, the first 2 are dropped.
void keepNewest(std::vector<const KORVELTurn*>& turns, std::int64_t limit) {
    if (static_cast<std::int64_t>(turns.size()) > limit)
        turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(limit));
}

// Rendered size of the newest candidates that fit beside `fixed`: newest first, stopping at the
// first turn that would pass the ceiling even if an older one would still fit.
std::int64_t selectNewestTurns(const std::vector<const KORVELTurn*>& candidates, std::int64_t maximumCharacters,
                               std::int64_t fixed) {
    // Starting from `fixed` lets the headers, summary and request use up the ceiling first. If
    // they already exceed it, no turn is kept and the result is 0, not an error.
    std::int64_t total = fixed;
    std::int64_t kept = 0;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const auto& turn = **it;
        // A user turn "Hello" adds 6 + 5 + 1 = 12 to the total; if it is the only turn kept, the
        // function returns 11.
        const std::int64_t prefix = turn.role == KORVELTurnRole::user ? userPrefix : assistantPrefix;
        // A sum past 64 bits is certainly past the ceiling.
        const auto next = add(add(total, prefix), add(characters(turn.text), 1));
        if (!next || *next > maximumCharacters) break;
        total = *next;
        ++kept;
    }
    // Each kept turn added one separator; n turns have n - 1 between them.
    return kept == 0 ? 0 : total - fixed - 1;
}

// Transmitted characters around a turn selection: fixed part + selected turns.
Count withTurns(const std::vector<const KORVELTurn*>& candidates, const KORVELContextBuildPolicy& policy, Count fixed) {
    if (!fixed) return std::nullopt;
    return add(fixed, selectNewestTurns(candidates, policy.maximumTransmittedCharacters, *fixed));
}

Count transmittedCharacters(const KORVELInputCapacityArguments& arguments, std::int64_t request) {
    const auto& session = arguments.session;
    const auto& policy = arguments.policy;
    // The two headers add 18 + 20 = 38 characters to the request.
    const Count framed = add(add(sessionContextHeader, currentRequestHeader), request);
    switch (arguments.strategy) {
        // Without memory the request goes out bare, so no header is counted and the character
        // ceiling plays no part.
        case KORVELContextStrategy::noMemory:
            return request;
        case KORVELContextStrategy::fullContext:
            return withTurns(completedTurns(session), policy, framed);
        case KORVELContextStrategy::recentTurns: {
            auto candidates = completedTurns(session);
            keepNewest(candidates, policy.recentTurnLimit);
            return withTurns(candidates, policy, framed);
        }
        case KORVELContextStrategy::summaryPlusRecent: {
            const auto& summary = session.contextSummary;
            // A summary of nothing but whitespace counts as no summary and takes the fallback
            // below.
            if (summary && !unicode::trimmingWhitespace(summary->text).empty()) {
                // Turns the summary already covers are left out before the limit is applied, so
                // they are not counted twice and do not use up places among the recent turns.
                const std::unordered_set<UUID> summarised(summary->sourceTurnIDs.begin(), summary->sourceTurnIDs.end());
                auto candidates = completedTurns(session, &summarised);
                keepNewest(candidates, policy.recentTurnLimit);
                // The three headers add 18 + 19 + 20 = 57, so a 200-character summary and a
                // 50-character request give a fixed part of 307.
                const Count fixed = add(add(characters(summary->text), sessionSummaryHeader + recentContextHeader +
                                                                           currentRequestHeader),
                                        request);
                return withTurns(candidates, policy, fixed);
            }
            auto candidates = completedTurns(session);
            keepNewest(candidates, policy.recentTurnLimit);
            // With no completed turn there is no context to label, so the headers are not counted.
            // This differs from having turns of which none fits, where they are.
            if (candidates.empty()) return request;
            return withTurns(candidates, policy, framed);
        }
    }
    // Reached only if the strategy holds a value outside the enum.
    return std::nullopt;
}

}  // namespace

Count renderedAttachmentCharacterCount(std::span<const KORVELAcceptedAttachment> attachments) {
    Count total = 0;
    std::int64_t counted = 0;
    for (const auto& attachment : attachments) {
        // Media is skipped before its stored count is looked at, so a negative count there does
        // not spoil the estimate.
        if (isMedia(attachment.format)) continue;
        if (attachment.extractedCharacterCount < 0) return std::nullopt;
        const std::int64_t frame = attachmentNameFrame + characters(attachment.displayName) + attachmentFormatFrame +
                                   characters(rawValue(attachment.format)) + attachmentHashFrame +
                                   characters(attachment.contentSHA256) + attachmentEndMarker;
        total = add(total, add(frame, attachment.extractedCharacterCount));
        ++counted;
    }
    // Needed because the formula below would give 14 - 2 = 12 for an empty block. Two attachments
    // add 14 + 2 = 16.
    if (counted == 0) return 0;
    return add(total, attachmentsHeader + attachmentSeparator * (counted - 1));
}

std::int64_t advisoryMediaTokenEstimate(std::span<const KORVELAcceptedAttachment> attachments) {
    std::int64_t total = 0;  // at most 2432 per attachment: no span can hold enough to overflow
    for (const auto& attachment : attachments) {
        if (!attachment.mediaMetadata) continue;
        switch (attachment.format) {
            case KORVELAttachmentFormat::image:
                total += imageTokens;
                break;
            case KORVELAttachmentFormat::video:
                total += videoTokens;
                break;
            case KORVELAttachmentFormat::audio: {
                // A missing, zero or negative duration is taken as 1 ms and so costs one token.
                // Division rounds up: 100 ms gives 2 + 1 = 3.
                std::int64_t duration = attachment.mediaMetadata->durationMilliseconds.value_or(1);
                if (duration < 2) duration = 1;
                const std::int64_t tokens = duration / audioMillisecondsPerToken +
                                            (duration % audioMillisecondsPerToken != 0 ? 1 : 0);
                total += std::min(tokens, audioTokenCap);
                break;
            }
            default:
                break;
        }
    }
    return total;
}

std::optional<KORVELInputCapacityEstimate> estimate(const KORVELInputCapacityArguments& arguments) {
    // Tested before the policy, so an unknown window gives no estimate even when the policy is
    // invalid, and nothing is thrown.
    if (!arguments.contextWindowTokens || *arguments.contextWindowTokens < 1) return std::nullopt;
    const std::int64_t window = *arguments.contextWindowTokens;
    if (arguments.policy.maximumTransmittedCharacters < 1 || arguments.policy.recentTurnLimit < 1)
        throw KORVELContextBuildError(KORVELContextBuildError::Code::invalidPolicy);

    const auto block = renderedAttachmentCharacterCount(arguments.attachments);
    if (!block) return std::nullopt;
    Count request = characters(arguments.directPrompt);
    if (*block != 0) request = add(request, add(*block, 2));  // the blank line before the block
    if (!request) return std::nullopt;

    const auto transmitted = transmittedCharacters(arguments, *request);
    if (!transmitted) return std::nullopt;
    const std::int64_t x = *transmitted;

    KORVELInputCapacityEstimate result;
    result.estimatedTransmittedCharacters = x;
    // Rounds up without adding to x first, which could overflow: 10 characters give 2 + 1 = 3
    // tokens.
    const std::int64_t textTokens =
        x / approximateCharactersPerToken + (x % approximateCharactersPerToken != 0 ? 1 : 0);
    result.estimatedMediaTokens = advisoryMediaTokenEstimate(arguments.attachments);
    const auto input = checkedAdd(textTokens, result.estimatedMediaTokens);
    if (!input) return std::nullopt;
    result.estimatedInputTokens = *input;
    result.contextWindowTokens = window;
    // An explicit limit is held between 0 and the window; the automatic setting reserves whatever
    // the input leaves. The reserve is reported only and has no part in the warning test.
    result.outputReserveTokens = arguments.maxOutputTokens != 0
                                     ? std::min(window, std::max<std::int64_t>(arguments.maxOutputTokens, 0))
                                     : std::max<std::int64_t>(window - *input, 0);
    // The boundary is inclusive: with a window of 8,000 the warning starts at 7,200 input tokens.
    result.isNearOrOverCapacity =
        warningThreshold * static_cast<double>(window) <= static_cast<double>(result.estimatedInputTokens);
    if (result.isNearOrOverCapacity) {
        result.warning = "May exceed input capacity of current model. " + std::string(arguments.modelDisplayName) +
                         " has a context window of " + formattedTokenCount(window) + " tokens.";
    }
    return result;
}

std::string formattedTokenCount(std::int64_t count) {
    if (count <= 0) return "0";
    std::string digits;
    // Digits are stored lowest first, so index i is the power of ten and a comma follows each
    // digit whose index is a positive multiple of 3. For 1234567 that is after the 1 (i = 6) and
    // the 4 (i = 3), giving "1,234,567".
    for (auto value = static_cast<std::uint64_t>(count); value != 0; value /= 10)
        digits.push_back(static_cast<char>('0' + value % 10));
    std::string result;
    result.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = digits.size(); i-- > 0;) {
        result.push_back(digits[i]);
        if (i != 0 && i % 3 == 0) result.push_back(',');
    }
    return result;
}

}  // namespace korvel::KORVELInputCapacityEstimator

/*
 * Turns one chat request into prompt tokens and picture inputs. The constructor decodes the
 * request and builds the conversation, each appendAttachment call adds media to content_, and
 * finish closes the user message, renders the chat template and checks the result. A group of
 * pictures reaches the rendering as one marker token, which layOutPictures then expands within the
 * context space left. The steps share content_ and budget_, so attachments must be appended before
 * finish, in the order they are to appear.
 */
#include "KORVELBrightArcNative/KORVELFlashPreparation.h"

#include <algorithm>
#include <span>

#include "KORVELBrightArcNative/KORVELFlashMediaSteps.h"
#include "KORVELBrightArcNative/Qwen4ExpImageProcessor44.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::brightarc {

namespace {

using Executor = KORVELFlashNativeExecutor;

// Pixels each visual token stands for when a picture's cap is taken from its token share.
constexpr std::int64_t pixelsPerVisualToken = 1024;
// Bytes set aside per context token for the prompt's own arrays.
constexpr std::uint64_t promptReserveBytesPerToken = 64;

std::uint64_t promptReserveBytes(std::int64_t contextLimit) {
    // A negative limit counts as zero; cast directly, it would become a huge unsigned number. A
    // limit of 8192 reserves 8192 * 64 = 524288 bytes.
    return saturatingMultiply(static_cast<std::uint64_t>(std::max<std::int64_t>(contextLimit, 0)), promptReserveBytesPerToken);
}

// The user message's content: one string of the texts without pictures, else the items.
JSON userContent(const KORVELFlashMediaContent& content) {
    if (!content.visualGroups.empty()) return JSON(content.items);
    std::string joined;
    for (std::size_t i = 0; i < content.items.size(); ++i) {
        if (i > 0) joined += '\n';
        // An item without "text" adds an empty string but still gets its newline; "a" and "b" give
        // "a\nb".
        joined += content.items[i].value("text", std::string());
    }
    return joined;
}

}  // namespace

// context_ is declared before budget_, so it is already filled when budget_ is built from it; the
// parameter has been moved from by then. messages_ is a separate list, so finish can add the user
// message without changing the history in request_.
KORVELFlashPreparation::KORVELFlashPreparation(Context context, const std::optional<RuntimeBrightArcRequest>& configuration,
                                               std::optional<bool> thinking, const std::optional<std::string>& instructions)
    : context_(std::move(context)),
      budget_(KORVELFlashMediaBudget::requestLimit, context_.safetyCheck, context_.guard) {
    context_.safetyCheck();
    request_ = KORVELFlashRequest::decode(configuration, thinking, context_.stop, context_.guard);
    messages_ = request_.historyWithCompanionInstructions(instructions);
}

void KORVELFlashPreparation::refuseAudio(const std::vector<KORVELFlashMedia>& media) {
    for (const KORVELFlashMedia& attachment : media) {
        if (attachment.reference.kind == KORVELMediaKind::audio) refuseAudioAttachment();
    }
}

void KORVELFlashPreparation::appendAttachment(const KORVELFlashMedia& media) {
    appendAttachments({media}, budget_, content_, context_.contextLimit);
}

// Adds to content_ and messages_ for good, so a second call would render the first prompt as well.
std::shared_ptr<KORVELFlashPrepared> KORVELFlashPreparation::finish(std::string prompt) {
    const std::int64_t limit = context_.contextLimit;
    content_.appendText(std::move(prompt));
    messages_.push_back(TemplateJSON{{"role", "user"}, {"content", TemplateJSON(userContent(content_))}});

    TemplateJSON tools = nullptr;
    const std::vector<KORVELFlashFunction> active = request_.activeTools();
    if (!active.empty()) {
        tools = TemplateJSON::array();
        for (const KORVELFlashFunction& function : active) tools.push_back(request_.toolTemplate(function));
    }
    const std::vector<std::int32_t> rendered =
        context_.tokenizer->applyChatTemplate(TemplateJSON(messages_), tools, TemplateJSON(request_.templateContext()));
    // The rendering must leave at least one position free: with a limit of 4096, 4095 tokens pass
    // and 4096 fail.
    if (rendered.empty() || static_cast<std::int64_t>(rendered.size()) >= limit) throw KORVELFlashError("context_exceeded");

    auto prepared = std::make_shared<KORVELFlashPrepared>();
    prepared->request = request_;
    if (content_.visualGroups.empty()) {
        prepared->tokens = rendered;
    } else {
        layOutPictures(*prepared, std::vector<std::int64_t>(rendered.begin(), rendered.end()));
    }
    if (static_cast<std::int64_t>(prepared->tokens.size()) >= limit) throw KORVELFlashError("invalid_prompt_tokens");
    for (const std::int32_t token : prepared->tokens) {
        // The unsigned cast catches negative IDs in the same comparison: -1 becomes 4294967295.
        if (static_cast<std::uint32_t>(token) >= static_cast<std::uint32_t>(Executor::vocabularySize)) {
            throw KORVELFlashError("invalid_prompt_tokens");
        }
    }
    return prepared;
}

void KORVELFlashPreparation::layOutPictures(KORVELFlashPrepared& prepared, const std::vector<std::int64_t>& tokens) {
    const std::int64_t limit = context_.contextLimit;
    const auto groups = static_cast<std::int64_t>(content_.visualGroups.size());
    // Each group's marker is one token of the rendering; together the groups may end just below
    // the limit.
    std::int64_t budget = limit - static_cast<std::int64_t>(tokens.size()) + groups - 1;
    std::vector<BrightArcVisionInput44> inputs;
    inputs.reserve(content_.visualGroups.size());
    for (std::int64_t g = 0; g < groups; ++g) {
        context_.safetyCheck();
        const KORVELFlashVisualGroup& group = content_.visualGroups[static_cast<std::size_t>(g)];
        const BrightArcImageConfiguration44 configuration =
            context_.imageConfiguration(group.markerTokenID == KORVELFlashVisualGroup::videoMarkerTokenID);
        const std::int64_t remaining = groups - g;
        // With a limit of 4096, 100 rendered tokens and two groups, budget starts at 3997 and the
        // first share is 1998 tokens. If that group uses 500, the second may use all 3497 left.
        // Spending everything gives 98 + 3997 = 4095 tokens, one below the limit.
        const std::int64_t share = budget / remaining;
        if (share < 1) throw KORVELFlashError("media_context_exceeded");
        const std::int64_t budgetPixels = budget_.maximumPixels(remaining, promptReserveBytes(limit));
        // A product too large for 64 bits sets no bound of its own, so the other two limits
        // decide.
        const std::int64_t sharePixels = checkedMultiply(share, pixelsPerVisualToken).value_or(INT64_MAX);
        const std::int64_t cap = std::min({configuration.maximumPixels, budgetPixels, sharePixels});

        std::vector<std::span<const std::uint8_t>> frames;
        // The spans own nothing; they view the frames held in content_, which must stay unchanged
        // while they are in use.
        for (const auto& frame : group.frames) frames.emplace_back(frame);
        BrightArcVisionInput44 input =
            Qwen4ExpImageProcessor44::load(frames, configuration, cap, budget_.peakHook(), context_.safetyCheck, context_.stop);
        budget_.retainMedia(input.pixels.nbytes());
        // Subtracts what the group really took, not its share, so that later groups divide the
        // remainder.
        budget -= input.visualTokenCount();
        inputs.push_back(std::move(input));
    }
    budget_.mediaPeak(promptReserveBytes(limit));

    std::vector<BrightArcVisionSegment44> segments;
    segments.reserve(inputs.size());
    for (std::size_t g = 0; g < inputs.size(); ++g) segments.push_back({inputs[g].grid, content_.visualGroups[g].markerTokenID});
    BrightArcVisionPrompt44 layout =
        BrightArcVisionPrompt44::prepare(tokens, segments, limit - 1, Executor::imageTokenID, Executor::videoTokenID,
                                         Executor::visionStartTokenID, Executor::visionEndTokenID, Executor::spatialMergeSize);
    budget_.retainMedia(layout.positionIDs.nbytes());

    prepared.tokens.reserve(layout.tokenIDs.size());
    for (const std::int64_t token : layout.tokenIDs) {
        // Tested before narrowing: 4294967301 would otherwise turn into 5 and pass as a valid
        // token.
        if (static_cast<std::uint64_t>(token) >= static_cast<std::uint64_t>(Executor::vocabularySize)) {
            throw KORVELFlashError("invalid_prompt_tokens");
        }
        prepared.tokens.push_back(static_cast<std::int32_t>(token));
    }
    prepared.mediaInputs = std::move(inputs);
    prepared.mediaPrompt = std::move(layout);
}

}  // namespace korvel::brightarc

#pragma once

// One `prepare` call's work between its awaits: the request decoded with the conversation and a
// media budget of 1 GiB, the attachments appended one by one, then the chat template rendered
// and the context left after the text spread over the pictures. Runs on the preparing thread;
// keeps nothing after the call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELBrightArcNative/BrightArcImageConfiguration44.h"
#include "KORVELBrightArcNative/KORVELFlashMedia.h"
#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"
#include "KORVELBrightArcNative/KORVELFlashMediaContent.h"
#include "KORVELBrightArcNative/KORVELFlashNativeExecutor.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELModels/Tokenizer.h"

namespace korvel::brightarc {

class KORVELFlashPreparation final {
public:
    struct Context {
        std::shared_ptr<const models::Tokenizer> tokenizer;
        std::int64_t contextLimit = 0;
        // The preprocessor bounds for images (false) or video frames (true).
        std::function<BrightArcImageConfiguration44(bool video)> imageConfiguration;
        // The safety check between steps, and the guard's allocation hook.
        std::function<void()> safetyCheck;
        BeforeAllocation guard;
        std::stop_token stop;
    };

    // The safety check, the request decoded (its errors pass through), the conversation with the
    // companion instructions, and the media budget.
    KORVELFlashPreparation(Context context, const std::optional<RuntimeBrightArcRequest>& configuration,
                           std::optional<bool> thinking, const std::optional<std::string>& instructions);

    // KORVELFlashError "audio_unsupported" when any attachment is audio.
    static void refuseAudio(const std::vector<KORVELFlashMedia>& media);
    // The media step of one attachment's kind, after the safety check.
    void appendAttachment(const KORVELFlashMedia& media);

    // The prompt appended as the last text item, the user message built (one string of the texts
    // joined with "\n" without pictures), the template rendered with the active tools, and the
    // pictures laid out. Nothing of the call is kept.
    std::shared_ptr<KORVELFlashPrepared> finish(std::string prompt);

    const KORVELFlashRequest& request() const { return request_; }

private:
    // The visual budget: each group gets a pixel cap from its share of the context left, is
    // preprocessed and retained; then the prompt's markers are expanded.
    void layOutPictures(KORVELFlashPrepared& prepared, const std::vector<std::int64_t>& tokens);

    Context context_;
    KORVELFlashRequest request_;
    std::vector<TemplateJSON> messages_;
    KORVELFlashMediaBudget budget_;
    KORVELFlashMediaContent content_;
};

}  // namespace korvel::brightarc

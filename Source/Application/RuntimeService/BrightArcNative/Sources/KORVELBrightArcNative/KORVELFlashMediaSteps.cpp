/*
 * Dispatches each attachment to the step for its kind, all of them adding to one shared budget and
 * one content object, so the order of the attachments becomes the order of the prompt.
 */
#include "KORVELBrightArcNative/KORVELFlashMediaSteps.h"

#include "KORVELBrightArcNative/KORVELFlashAttachmentFile.h"
#include "KORVELBrightArcNative/KORVELFlashPDFMedia.h"
#include "KORVELBrightArcNative/KORVELFlashVideoMedia.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel::brightarc {

void appendAttachments(const std::vector<KORVELFlashMedia>& media, KORVELFlashMediaBudget& budget,
                       KORVELFlashMediaContent& content, std::int64_t contextLimit) {
    // A pass of its own, so that audio in last place is refused before any earlier file is read.
    for (const KORVELFlashMedia& attachment : media) {
        if (attachment.reference.kind == KORVELMediaKind::audio) refuseAudioAttachment();
    }
    for (const KORVELFlashMedia& attachment : media) {
        budget.safetyCheck();
        switch (attachment.reference.kind) {
        case KORVELMediaKind::image: appendImageAttachment(attachment, budget, content); break;
        // Does not return, so control cannot fall through into the video case.
        case KORVELMediaKind::audio: refuseAudioAttachment();
        case KORVELMediaKind::video: appendVideoAttachment(attachment, budget, content); break;
        case KORVELMediaKind::pdf: appendPDFAttachment(attachment, budget, content, contextLimit); break;
        }
    }
}

void appendImageAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content) {
    const std::uint64_t declared = media.reference.byteCount;
    // Tested before the declared size is doubled for the peak check.
    if (declared > maximumDeclaredAttachmentBytes) {
        throw KORVELFlashError("media_preparation_budget_exceeded_shorten_attachments");
    }
    budget.mediaPeak(2 * declared);
    std::vector<std::uint8_t> bytes = readDeclaredAttachment(media.url, declared);
    // Counted before the move below empties the vector. If the budget refuses, the content has
    // gained neither group nor item.
    budget.retainMedia(bytes.size());
    // Group and item are added together, so each image item has its matching group.
    content.visualGroups.push_back({{std::move(bytes)}, KORVELFlashVisualGroup::imageMarkerTokenID});
    content.appendImageItem();
}

void refuseAudioAttachment() { throw KORVELFlashError("audio_unsupported"); }

}  // namespace korvel::brightarc

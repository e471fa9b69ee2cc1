#pragma once

// The steps that turn a request's attachments into content items and visual groups, in the
// attachments' order: an image goes as it is, a PDF as page texts and page images, a video as
// labelled pairs of frames; audio is refused. Every step announces its memory to the request's
// media budget and runs its safety check between units of work. Run on the `prepare` task.

#include <cstdint>
#include <vector>

#include "KORVELBrightArcNative/KORVELFlashMedia.h"
#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"
#include "KORVELBrightArcNative/KORVELFlashMediaContent.h"

namespace korvel::brightarc {

// All attachments, after refusing the request when any is audio (KORVELFlashError
// "audio_unsupported"), whatever the others are. The safety check runs before each step.
void appendAttachments(const std::vector<KORVELFlashMedia>& media, KORVELFlashMediaBudget& budget,
                       KORVELFlashMediaContent& content, std::int64_t contextLimit);

// An image file: announced at twice its declared size, read (see readDeclaredAttachment),
// retained at the size read, then its group (the file bytes, image marker) and an image item.
void appendImageAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content);

// Throws KORVELFlashError "audio_unsupported".
[[noreturn]] void refuseAudioAttachment();

}  // namespace korvel::brightarc

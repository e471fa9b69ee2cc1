#pragma once

#include <vector>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The files of the message Session a voice chat starts with: the ones that Session would send,
// and how its PDFs are read.
struct CompanionVoiceAttachmentSelection {
    UUID sourceSessionID;
    std::vector<KORVELAcceptedAttachment> attachments;
    KORVELPDFProcessingMode pdfProcessingMode = KORVELPDFProcessingMode::automatic;
};

}  // namespace korvel

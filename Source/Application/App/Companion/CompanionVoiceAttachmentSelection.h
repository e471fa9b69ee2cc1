#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The files of the message Session a voice chat starts with: the ones that Session would send,
// in the order it would send them, and how its PDFs are read.
struct CompanionVoiceAttachmentSelection {
    UUID sourceSessionID;
    std::vector<KORVELAcceptedAttachment> attachments;
    KORVELPDFProcessingMode pdfProcessingMode = KORVELPDFProcessingMode::automatic;

    friend bool operator==(const CompanionVoiceAttachmentSelection&, const CompanionVoiceAttachmentSelection&) = default;
};

}  // namespace korvel

// The source Session, each attachment by its id and content digest, then the mode by its raw
// value ("auto", "text", "visual").
template <>
struct std::hash<korvel::CompanionVoiceAttachmentSelection> {
    std::size_t operator()(const korvel::CompanionVoiceAttachmentSelection& selection) const noexcept;
};

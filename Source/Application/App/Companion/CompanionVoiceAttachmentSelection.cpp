/*
 * Folds the source Session, each attachment in list order and the PDF mode into one seed. An
 * attachment counts only by id and content digest, so selections that differ in its other details
 * can share a hash and are left to `operator==`.
 */
#include "Companion/CompanionVoiceAttachmentSelection.h"

#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/HashCombine.h"

std::size_t std::hash<korvel::CompanionVoiceAttachmentSelection>::operator()(
    const korvel::CompanionVoiceAttachmentSelection& selection) const noexcept {
    using korvel::hashCombine;
    const std::hash<std::string> text;
    std::size_t seed = std::hash<korvel::UUID>()(selection.sourceSessionID);
    for (const korvel::KORVELAcceptedAttachment& attachment : selection.attachments) {
        seed = hashCombine(hashCombine(seed, std::hash<korvel::UUID>()(attachment.id)), text(attachment.contentSHA256));
    }
    return hashCombine(seed, std::hash<std::string_view>()(korvel::rawValue(selection.pdfProcessingMode)));
}

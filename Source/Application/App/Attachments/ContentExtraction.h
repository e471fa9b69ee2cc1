#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "Attachments/AttachmentContentFacts.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"

namespace korvel {

// One file's extraction: the accepted record, or its refusal.
template <class Kind>
struct ExtractionResult {
    std::variant<KORVELAcceptedAttachment, KORVELRejectedAttachment> outcome;

    const KORVELAcceptedAttachment* success() const { return std::get_if<KORVELAcceptedAttachment>(&outcome); }
    const KORVELRejectedAttachment* failure() const { return std::get_if<KORVELRejectedAttachment>(&outcome); }
};

struct PDFExtractionKind;
struct MediaExtractionKind;
using PDFExtractionResult = ExtractionResult<PDFExtractionKind>;
// Images, audio and video.
using MediaExtractionResult = ExtractionResult<MediaExtractionKind>;

// The refusal texts of the extractors.
namespace extraction_text {
inline constexpr std::string_view malformedPDF = "The selected PDF is malformed.";
inline constexpr std::string_view encryptedPDF = "Encrypted PDFs are not accepted.";
inline constexpr std::string_view noPDFPages = "The selected PDF contains no readable pages.";
inline constexpr std::string_view unreadablePDFPage = "The selected PDF contains an unreadable page.";
inline constexpr std::string_view noSearchablePDFText =
    "This PDF contains no searchable text. Select a model that supports scanned PDF input.";
inline constexpr std::string_view pdfOutsideSafetyLimits = "The selected PDF could not be read within KORVEL's safety limits.";
inline constexpr std::string_view extractedTextLimit = "Accepting this PDF would exceed the configured extracted-text limit.";
inline constexpr std::string_view undecodableImage = "The selected image could not be positively decoded by the image decoder.";
inline constexpr std::string_view imageDimensionsUnsafe = "The selected image dimensions exceed safe decode bounds.";
inline constexpr std::string_view imageDecodedSizeUnsafe = "The selected image exceeds KORVEL's 512 MiB decoded-image safety bound.";
inline constexpr std::string_view audioDecodePrefix = "The selected audio file could not be positively decoded by FFmpeg: ";
inline constexpr std::string_view audioTooLong = "Audio input is limited to 30 seconds.";
inline constexpr std::string_view videoDecodePrefix = "The selected video file could not be positively decoded by FFmpeg: ";
inline constexpr std::string_view videoOutOfBounds =
    "Video input is limited to a decodable track of at most 60 seconds and safe dimensions.";
// Appended to a decode prefix: the file is not a media file of its kind.
inline constexpr std::string_view corruptFile = "The file couldn’t be opened because it isn’t in the correct format.";
// Appended to a decode prefix: the probe that reads the file failed.
inline constexpr std::string_view outsideSafetyLimits = "The file could not be read within KORVEL's safety limits.";
}  // namespace extraction_text

// Whether one offered PDF, image, audio or video file is accepted, decided over the facts read
// from it. `facts` absent means the probe that reads it failed (for an image: the header gave
// none). Identity, byte count and digest come from the input's bytes. Pure; any thread.
struct ContentExtraction {
    static PDFExtractionResult pdf(const KORVELAttachmentInput& input, const std::optional<PDFFacts>& facts, bool allowScannedPDF);
    static MediaExtractionResult image(const KORVELAttachmentInput& input, const std::optional<ImageFacts>& facts);
    static MediaExtractionResult audio(const KORVELAttachmentInput& input, const std::optional<AudioFacts>& facts);
    static MediaExtractionResult video(const KORVELAttachmentInput& input, const std::optional<VideoFacts>& facts);
};

}  // namespace korvel

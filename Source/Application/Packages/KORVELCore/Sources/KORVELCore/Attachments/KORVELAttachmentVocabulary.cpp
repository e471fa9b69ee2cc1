/*
 * Holds the fixed facts about attachment formats, refusal reasons, limits and the extension
 * allow-list that admission consults. Formats map to a model input modality, and whether a format
 * is textual follows from that mapping alone. Limits can be decoded without being checked, so
 * their validity is a separate question that the user of them has to ask.
 */
#include "KORVELCore/Attachments/KORVELAttachmentVocabulary.h"

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

// Formats not named here fall to text, and isTextual then reports them as textual. A new format
// that is not text therefore needs its own case.
KORVELModelInputModality inputModality(KORVELAttachmentFormat format) {
    using F = KORVELAttachmentFormat;
    switch (format) {
        case F::searchablePDF:
        case F::scannedPDF: return KORVELModelInputModality::document;
        case F::image: return KORVELModelInputModality::image;
        case F::audio: return KORVELModelInputModality::audio;
        case F::video: return KORVELModelInputModality::video;
        default: return KORVELModelInputModality::text;
    }
}

// A PDF gives nothing here although it is not textual either, so an empty result does not mean
// text.
std::optional<KORVELMediaKind> mediaKind(KORVELAttachmentFormat format) {
    switch (format) {
        case KORVELAttachmentFormat::image: return KORVELMediaKind::image;
        case KORVELAttachmentFormat::audio: return KORVELMediaKind::audio;
        case KORVELAttachmentFormat::video: return KORVELMediaKind::video;
        default: return std::nullopt;
    }
}

bool isTextual(KORVELAttachmentFormat format) { return inputModality(format) == KORVELModelInputModality::text; }

// The views refer to string literals and stay valid for the life of the program.
std::optional<std::string_view> admissionMessage(KORVELAttachmentReason reason) {
    using R = KORVELAttachmentReason;
    switch (reason) {
        case R::unsupportedType:
            return "Unsupported file type. Supported: text, Markdown, JSON, YAML, XML, CSV, or searchable PDF.";
        case R::binaryContent: return "Binary content is not accepted.";
        case R::executableContent: return "Executable content is not accepted.";
        case R::archiveContent: return "Archive content is not accepted.";
        case R::typeMismatch: return "The declared MIME type does not match the allow-listed file type.";
        case R::malformedContent: return "The selected file is malformed for its declared format.";
        case R::unsupportedEncoding: return "KORVEL currently requires UTF-8 textual attachments.";
        case R::attachmentCountLimit: return "The configured attachment-count limit was reached.";
        case R::perFileBytesLimit: return "The file exceeds the configured per-file byte limit.";
        case R::aggregateBytesLimit: return "Accepting this file would exceed the configured aggregate byte limit.";
        case R::extractedCharacterLimit: return "Accepting this file would exceed the configured extracted-character limit.";
        case R::emptyContent: return "The selected file is empty.";
        default: return std::nullopt;
    }
}

// The aggregate limit needs no check against 1, because it must reach the per-file limit, which is
// at least 1. Per-file 10 with aggregate 10 is valid, with aggregate 5 it is not.
// Default-constructed limits, being all zero, are invalid.
bool KORVELAttachmentLimits::isValid() const {
    return maximumCount >= 1 && maximumPerFileBytes >= 1 && maximumAggregateBytes >= maximumPerFileBytes &&
           maximumExtractedCharacters >= 1;
}

JSON toJSON(const KORVELAttachmentLimits& limits) {
    return JSONObjectWriter()
        .field("maximumCount", limits.maximumCount)
        .field("maximumPerFileBytes", limits.maximumPerFileBytes)
        .field("maximumAggregateBytes", limits.maximumAggregateBytes)
        .field("maximumExtractedCharacters", limits.maximumExtractedCharacters)
        .take();
}

// Does not call isValid, so out-of-range numbers load without complaint and are caught when admit
// throws.
void fromJSON(const JSON& json, KORVELAttachmentLimits& out) {
    const JSONObjectReader reader(json);
    KORVELAttachmentLimits limits;
    reader.required("maximumCount", limits.maximumCount);
    reader.required("maximumPerFileBytes", limits.maximumPerFileBytes);
    reader.required("maximumAggregateBytes", limits.maximumAggregateBytes);
    reader.required("maximumExtractedCharacters", limits.maximumExtractedCharacters);
    out = limits;
}

KORVELAttachmentTypeRegistry::KORVELAttachmentTypeRegistry(const std::map<std::string, KORVELAttachmentFormat>& formats) {
    // The source map iterates in byte order, where ASCII capitals sort before small letters: "TXT"
    // is stored first and "txt" then overwrites it. Lookups use a lower-cased extension, so a key
    // with capitals would not be found.
    for (const auto& [extension, format] : formats) formatsByExtension[unicode::lowercased(extension)] = format;
}

const KORVELAttachmentTypeRegistry& KORVELAttachmentTypeRegistry::textualV1() {
    // Built on the first call and shared afterwards; initialisation of a local static is
    // thread-safe.
    static const KORVELAttachmentTypeRegistry registry = [] {
        using F = KORVELAttachmentFormat;
        std::map<std::string, F> formats{
            {"txt", F::plainText}, {"text", F::plainText}, {"md", F::markdown}, {"markdown", F::markdown},
            {"json", F::json},     {"yaml", F::yaml},      {"yml", F::yaml},    {"xml", F::xml},
            {"csv", F::csv},
        };
        for (const char* extension : {"swift", "c", "h", "m", "mm", "cpp", "hpp", "js", "ts", "py", "java", "kt", "rs", "go",
                                      "rb", "php", "sh", "sql", "css", "html"}) {
            // HTML is entered as source code rather than XML, so admission does not demand that it
            // be well-formed. emplace would leave an extension already in the map unchanged.
            formats.emplace(extension, F::sourceCode);
        }
        return KORVELAttachmentTypeRegistry(formats);
    }();
    return registry;
}

}  // namespace korvel

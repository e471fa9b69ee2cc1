#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel {

// The formats every attachment record uses. Only the first seven (textual) can pass admission.
enum class KORVELAttachmentFormat {
    plainText,
    sourceCode,
    markdown,
    json,
    yaml,
    xml,
    csv,
    searchablePDF,
    scannedPDF,
    image,
    audio,
    video,
};

template <>
struct EnumCoding<KORVELAttachmentFormat> {
    using F = KORVELAttachmentFormat;
    static constexpr std::array<std::pair<F, std::string_view>, 12> cases{{
        {F::plainText, "plainText"},
        {F::sourceCode, "sourceCode"},
        {F::markdown, "markdown"},
        {F::json, "json"},
        {F::yaml, "yaml"},
        {F::xml, "xml"},
        {F::csv, "csv"},
        {F::searchablePDF, "searchablePDF"},
        {F::scannedPDF, "scannedPDF"},
        {F::image, "image"},
        {F::audio, "audio"},
        {F::video, "video"},
    }};
};

KORVELModelInputModality inputModality(KORVELAttachmentFormat format);
std::optional<KORVELMediaKind> mediaKind(KORVELAttachmentFormat format);
bool isTextual(KORVELAttachmentFormat format);

// Why a file was refused. Admission produces the first twelve; the rest are set by import,
// storage and request paths.
enum class KORVELAttachmentReason {
    unsupportedType,
    binaryContent,
    executableContent,
    archiveContent,
    typeMismatch,
    malformedContent,
    unsupportedEncoding,
    attachmentCountLimit,
    perFileBytesLimit,
    aggregateBytesLimit,
    extractedCharacterLimit,
    emptyContent,
    unreadableContent,
    encryptedPDF,
    noSearchablePDFText,
    managedCopyFailed,
    invalidPolicy,
    modelModalityUnsupported,
    mediaDecodeFailed,
    mediaReferenceInvalid,
    mediaIntegrityMismatch,
};

template <>
struct EnumCoding<KORVELAttachmentReason> {
    using R = KORVELAttachmentReason;
    static constexpr std::array<std::pair<R, std::string_view>, 21> cases{{
        {R::unsupportedType, "UNSUPPORTED_TYPE"},
        {R::binaryContent, "BINARY_CONTENT"},
        {R::executableContent, "EXECUTABLE_CONTENT"},
        {R::archiveContent, "ARCHIVE_CONTENT"},
        {R::typeMismatch, "TYPE_MISMATCH"},
        {R::malformedContent, "MALFORMED_CONTENT"},
        {R::unsupportedEncoding, "UNSUPPORTED_ENCODING"},
        {R::attachmentCountLimit, "ATTACHMENT_COUNT_LIMIT"},
        {R::perFileBytesLimit, "PER_FILE_BYTES_LIMIT"},
        {R::aggregateBytesLimit, "AGGREGATE_BYTES_LIMIT"},
        {R::extractedCharacterLimit, "EXTRACTED_CHARACTER_LIMIT"},
        {R::emptyContent, "EMPTY_CONTENT"},
        {R::unreadableContent, "UNREADABLE_CONTENT"},
        {R::encryptedPDF, "ENCRYPTED_PDF"},
        {R::noSearchablePDFText, "NO_SEARCHABLE_PDF_TEXT"},
        {R::managedCopyFailed, "MANAGED_COPY_FAILED"},
        {R::invalidPolicy, "INVALID_POLICY"},
        {R::modelModalityUnsupported, "MODEL_MODALITY_UNSUPPORTED"},
        {R::mediaDecodeFailed, "MEDIA_DECODE_FAILED"},
        {R::mediaReferenceInvalid, "MEDIA_REFERENCE_INVALID"},
        {R::mediaIntegrityMismatch, "MEDIA_INTEGRITY_MISMATCH"},
    }};
};

// The message admission gives with each of its reasons; nothing for the others.
std::optional<std::string_view> admissionMessage(KORVELAttachmentReason reason);

// Limits for one batch of offered files.
struct KORVELAttachmentLimits {
    std::int64_t maximumCount = 0;
    std::int64_t maximumPerFileBytes = 0;
    std::int64_t maximumAggregateBytes = 0;
    std::int64_t maximumExtractedCharacters = 0;

    bool isValid() const;

    friend bool operator==(const KORVELAttachmentLimits&, const KORVELAttachmentLimits&) = default;
};

JSON toJSON(const KORVELAttachmentLimits& limits);
void fromJSON(const JSON& json, KORVELAttachmentLimits& out);

// The allow-list of file extensions (lower-case, without the dot).
struct KORVELAttachmentTypeRegistry {
    std::map<std::string, KORVELAttachmentFormat> formatsByExtension;

    // Keys are stored lower-cased; where two keys differ only in case the later one wins.
    explicit KORVELAttachmentTypeRegistry(const std::map<std::string, KORVELAttachmentFormat>& formats = {});
    // The built-in textual registry with 29 extensions.
    static const KORVELAttachmentTypeRegistry& textualV1();

    friend bool operator==(const KORVELAttachmentTypeRegistry&, const KORVELAttachmentTypeRegistry&) = default;
};

}  // namespace korvel

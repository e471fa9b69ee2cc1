/*
 * Decides from facts already read out of a PDF, image, audio or video file whether it is accepted,
 * and builds the record or the refusal. The methods run their checks in a fixed order and return
 * at the first that fails, so the order decides which reason and text the user sees. Once the
 * checks have passed, accepted() copies the identity and hashes the bytes, and the method adds
 * what it measured. No state is kept between calls.
 */
#include "Attachments/ContentExtraction.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

using Reason = KORVELAttachmentReason;
namespace text = extraction_text;

constexpr std::int64_t maximumImageSide = 32768;
// At 4 bytes a pixel this allows 134,217,728 pixels: 16384 × 8192 lands exactly on the bound and
// passes, 16384 × 8193 does not.
constexpr std::int64_t maximumDecodedImageBytes = 512LL * 1024 * 1024;
constexpr double maximumAudioSeconds = 30;
constexpr double maximumVideoSeconds = 60;
constexpr double maximumVideoSide = 32768;

// Fills the fields common to the four kinds. It hashes the whole input, so it is called after the
// last check; page, text and media fields are left to the caller.
KORVELAcceptedAttachment accepted(const KORVELAttachmentInput& input, KORVELAttachmentFormat format) {
    KORVELAcceptedAttachment record;
    record.id = input.id;
    record.displayName = input.displayName;
    record.format = format;
    record.declaredMIMEType = input.declaredMIMEType;
    record.byteCount = static_cast<std::int64_t>(input.data.size());
    record.contentSHA256 = SHA256::hex(input.data);
    return record;
}

KORVELRejectedAttachment rejected(const KORVELAttachmentInput& input, Reason reason, std::string_view message) {
    return KORVELRejectedAttachment{input.id, input.displayName, reason, std::string(message)};
}

template <class Result>
Result refuse(const KORVELAttachmentInput& input, Reason reason, std::string_view message) {
    return Result{rejected(input, reason, message)};
}

MediaExtractionResult undecodable(const KORVELAttachmentInput& input, std::string_view prefix, std::string_view detail) {
    return refuse<MediaExtractionResult>(input, Reason::mediaDecodeFailed, std::string(prefix) + std::string(detail));
}

// Halves away from zero.
std::int64_t roundedMilliseconds(double seconds) { return static_cast<std::int64_t>(std::round(seconds * 1000)); }

// |value| rounded with halves away from zero, when it is a finite side within 1 … maximum.
std::optional<std::int64_t> boundedSide(double value) {
    // NaN must be turned away first: it compares false with both bounds below, so it would pass
    // the range test and reach the cast.
    if (!std::isfinite(value)) return std::nullopt;
    // Rounded before the range test, so 0.5 becomes 1 and passes, 0.4 becomes 0 and is refused,
    // and 32768.4 still fits.
    const double side = std::round(std::fabs(value));
    if (side < 1 || side > maximumVideoSide) return std::nullopt;
    return static_cast<std::int64_t>(side);
}

}  // namespace

PDFExtractionResult ContentExtraction::pdf(const KORVELAttachmentInput& input, const std::optional<PDFFacts>& facts,
                                           bool allowScannedPDF) {
    using Result = PDFExtractionResult;
    if (!facts) return refuse<Result>(input, Reason::malformedContent, text::pdfOutsideSafetyLimits);
    if (!facts->opened) return refuse<Result>(input, Reason::malformedContent, text::malformedPDF);
    if (facts->encrypted) return refuse<Result>(input, Reason::encryptedPDF, text::encryptedPDF);
    if (facts->pageCount <= 0) return refuse<Result>(input, Reason::malformedContent, text::noPDFPages);
    if (facts->textLimitExceeded) return refuse<Result>(input, Reason::extractedCharacterLimit, text::extractedTextLimit);

    // The parts in page order, two line feeds between them.
    std::string extracted;
    std::vector<std::int64_t> pagesWithoutText;
    std::int64_t searchablePages = 0;
    for (std::int64_t index = 0; index < facts->pageCount; ++index) {
        const std::int64_t number = index + 1;
        // An absent text, or a list shorter than pageCount, refuses the whole PDF; a text that is
        // present but blank is just a page without searchable text. Texts beyond pageCount are
        // ignored.
        if (index >= static_cast<std::int64_t>(facts->pageTexts.size()) || !facts->pageTexts[index]) {
            return refuse<Result>(input, Reason::malformedContent, text::unreadablePDFPage);
        }
        // Two pages, one holding "Hello" and one blank, give "[Page 1]", a line feed, "Hello", two
        // line feeds and "[Page 2: no searchable text]".
        if (index > 0) extracted += "\n\n";
        const std::string_view trimmed = unicode::trimmingWhitespace(*facts->pageTexts[index]);
        if (!trimmed.empty()) {
            ++searchablePages;
            extracted += "[Page " + std::to_string(number) + "]\n";
            extracted += trimmed;
        } else {
            pagesWithoutText.push_back(number);
            extracted += "[Page " + std::to_string(number) + ": no searchable text]";
        }
    }

    // With three pages of which one is blank, the PDF is scannedPDF when allowScannedPDF is set
    // and searchablePDF otherwise, with the blank page listed either way. With three blank pages
    // it is scannedPDF or refused. A PDF with text on every page is searchablePDF whatever the
    // flag says.
    KORVELAttachmentFormat format = KORVELAttachmentFormat::searchablePDF;
    if (searchablePages > 0) {
        if (allowScannedPDF && !pagesWithoutText.empty()) format = KORVELAttachmentFormat::scannedPDF;
    } else if (!allowScannedPDF) {
        return refuse<Result>(input, Reason::noSearchablePDFText, text::noSearchablePDFText);
    } else {
        // Only markers: nothing of them is kept.
        format = KORVELAttachmentFormat::scannedPDF;
        extracted.clear();
    }

    KORVELAcceptedAttachment record = accepted(input, format);
    record.pageCount = facts->pageCount;
    record.searchablePageCount = searchablePages;
    record.pagesWithoutSearchableText = std::move(pagesWithoutText);
    // Counted before the next line moves the string away. Page markers and separators count too; a
    // PDF without any text counts 0 because its markers were cleared.
    record.extractedCharacterCount = static_cast<std::int64_t>(unicode::graphemeCount(extracted));
    record.extractedText = std::move(extracted);
    return Result{std::move(record)};
}

MediaExtractionResult ContentExtraction::image(const KORVELAttachmentInput& input, const std::optional<ImageFacts>& facts) {
    using Result = MediaExtractionResult;
    if (!facts || facts->pixelWidth <= 0 || facts->pixelHeight <= 0) {
        return refuse<Result>(input, Reason::mediaDecodeFailed, text::undecodableImage);
    }
    // Both sides are positive here. A product beyond 64 bits gets its own refusal text; the check
    // after it covers the sides and the decoded size.
    const auto pixels = checkedMultiply(facts->pixelWidth, facts->pixelHeight);
    if (!pixels) return refuse<Result>(input, Reason::mediaDecodeFailed, text::imageDimensionsUnsafe);
    const auto decodedBytes = checkedMultiply(*pixels, std::int64_t{4});
    // The side limit holds by itself: 40000 × 10 is small once decoded and still refused.
    if (facts->pixelWidth > maximumImageSide || facts->pixelHeight > maximumImageSide || !decodedBytes ||
        *decodedBytes > maximumDecodedImageBytes) {
        return refuse<Result>(input, Reason::mediaDecodeFailed, text::imageDecodedSizeUnsafe);
    }
    KORVELAcceptedAttachment record = accepted(input, KORVELAttachmentFormat::image);
    KORVELMediaMetadata metadata;
    metadata.pixelWidth = facts->pixelWidth;
    metadata.pixelHeight = facts->pixelHeight;
    record.mediaMetadata = metadata;
    return Result{std::move(record)};
}

MediaExtractionResult ContentExtraction::audio(const KORVELAttachmentInput& input, const std::optional<AudioFacts>& facts) {
    if (!facts) return undecodable(input, text::audioDecodePrefix, text::outsideSafetyLimits);
    if (facts->decodeError) return undecodable(input, text::audioDecodePrefix, *facts->decodeError);
    const double rate = facts->sampleRateHz;
    if (!std::isfinite(rate) || rate <= 0 || facts->channelCount <= 0) {
        return undecodable(input, text::audioDecodePrefix, text::corruptFile);
    }
    // Frames over rate: 1,440,000 frames at 48,000 Hz are exactly 30 seconds and pass, one frame
    // more is refused. A missing length becomes NaN and gets the same refusal; a length of 0
    // passes.
    const double seconds =
        facts->lengthInFrames ? static_cast<double>(*facts->lengthInFrames) / rate : std::numeric_limits<double>::quiet_NaN();
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maximumAudioSeconds) {
        return refuse<MediaExtractionResult>(input, Reason::mediaDecodeFailed, text::audioTooLong);
    }
    KORVELAcceptedAttachment record = accepted(input, KORVELAttachmentFormat::audio);
    KORVELMediaMetadata metadata;
    // The range test above keeps the cast to an integer in bounds; 0.0625 s is 62.5 ms and is
    // stored as 63.
    metadata.durationMilliseconds = roundedMilliseconds(seconds);
    metadata.sampleRateHz = rate;
    metadata.channelCount = facts->channelCount;
    record.mediaMetadata = metadata;
    return MediaExtractionResult{std::move(record)};
}

MediaExtractionResult ContentExtraction::video(const KORVELAttachmentInput& input, const std::optional<VideoFacts>& facts) {
    if (!facts) return undecodable(input, text::videoDecodePrefix, text::outsideSafetyLimits);
    if (facts->decodeError) return undecodable(input, text::videoDecodePrefix, *facts->decodeError);
    if (!facts->hasVideoTrack) return undecodable(input, text::videoDecodePrefix, text::corruptFile);

    // The stored size through the display transform: a turned track is measured as shown.
    const auto width = static_cast<double>(facts->pixelWidth);
    const auto height = static_cast<double>(facts->pixelHeight);
    // A quarter turn (A 0, B 1, C -1, D 0) of a 1920 × 1080 track gives -1080 and 1920, which
    // boundedSide makes 1080 × 1920.
    const auto shownWidth = boundedSide(facts->transformA * width + facts->transformC * height);
    const auto shownHeight = boundedSide(facts->transformB * width + facts->transformD * height);
    const double seconds = facts->durationSeconds.value_or(std::numeric_limits<double>::quiet_NaN());
    const double rate = facts->nominalFrameRate;
    const bool durationWithinBounds = std::isfinite(seconds) && seconds >= 0 && seconds <= maximumVideoSeconds;
    const bool rateWithinBounds = std::isfinite(rate) && rate > 0;
    // The values are measured first and judged together, so one text covers a bad or missing
    // duration, size or frame rate.
    if (!durationWithinBounds || !shownWidth || !shownHeight || !rateWithinBounds) {
        return refuse<MediaExtractionResult>(input, Reason::mediaDecodeFailed, text::videoOutOfBounds);
    }
    KORVELAcceptedAttachment record = accepted(input, KORVELAttachmentFormat::video);
    KORVELMediaMetadata metadata;
    metadata.pixelWidth = *shownWidth;
    metadata.pixelHeight = *shownHeight;
    metadata.durationMilliseconds = roundedMilliseconds(seconds);
    metadata.nominalFrameRate = rate;
    record.mediaMetadata = metadata;
    return MediaExtractionResult{std::move(record)};
}

}  // namespace korvel

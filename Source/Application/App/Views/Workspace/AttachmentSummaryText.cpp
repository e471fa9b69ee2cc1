/*
 * Builds the one-line description of an accepted attachment and picks the symbol for its format.
 * The summary starts with format name and size; media details follow when there is metadata for a
 * video, audio or image, and a character count otherwise. The small helpers turn absent or
 * unusable numbers into a printable value, so the line keeps its shape.
 */
#include "Views/Workspace/AttachmentSummaryText.h"

#include <charconv>
#include <cmath>

#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// Fixed-point with a full stop whatever the process locale says (Qt adopts the user's
// LC_NUMERIC, where printf would write "1,5").
std::string fixed(double value, int decimals) {
    // Room for any finite double at the one or two decimals used here: the largest has 309 digits
    // before the point.
    char buffer[400];
    const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return written.ec == std::errc() ? std::string(buffer, written.ptr) : std::string("0");
}

std::string whole(const std::optional<std::int64_t>& value) { return std::to_string(value.value_or(0)); }

// 1500 milliseconds give "1.50 s"; an absent value is named as unknown, not shown as zero.
std::string duration(const std::optional<std::int64_t>& milliseconds) {
    if (!milliseconds) return "Unknown duration";
    return fixed(static_cast<double>(*milliseconds) / 1000.0, 2) + " s";
}

// Truncated towards zero; 0 when the rate is absent, not finite or outside 64 bits.
std::int64_t sampleRate(const std::optional<double>& hertz) {
    if (!hertz || !std::isfinite(*hertz)) return 0;
    const double truncated = std::trunc(*hertz);
    // The bounds are minus and plus 2^63, both exact as doubles. The upper one is excluded because
    // the largest 64-bit integer is one less, and converting a value out of range is undefined.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(truncated);
}

double frameRate(const std::optional<double>& rate) { return rate && std::isfinite(*rate) ? *rate : 0.0; }

}  // namespace

// The unit is chosen before rounding: 1536 bytes give "1.5 KiB", 1,048,575 give "1024.0 KiB" and
// 1,048,576 give "1.00 MiB".
std::string binaryAttachmentSize(std::int64_t byteCount) {
    const double bytes = static_cast<double>(byteCount);
    if (byteCount < 1'048'576) return fixed(bytes / 1024.0, 1) + " KiB";
    return fixed(bytes / 1'048'576.0, 2) + " MiB";
}

std::string attachmentSummaryText(const KORVELAcceptedAttachment& attachment) {
    std::string text = displayName(attachment.format) + " \u00B7 " + binaryAttachmentSize(attachment.byteCount);
    const auto characters = [&] { return " \u00B7 " + std::to_string(attachment.extractedCharacterCount) + " characters"; };
    if (!attachment.mediaMetadata) return text + characters();
    const KORVELMediaMetadata& media = *attachment.mediaMetadata;
    switch (attachment.format) {
        case KORVELAttachmentFormat::video:
            return text + " \u00B7 " + duration(media.durationMilliseconds) + " \u00B7 " + whole(media.pixelWidth) + "\u00D7" +
                   whole(media.pixelHeight) + " \u00B7 " + fixed(frameRate(media.nominalFrameRate), 2) + " fps";
        // 1500 milliseconds at 44100.7 Hz with 2 channels end in "1.50 s", "44100 Hz" and "2
        // channel(s)".
        case KORVELAttachmentFormat::audio:
            return text + " \u00B7 " + duration(media.durationMilliseconds) + " \u00B7 " + std::to_string(sampleRate(media.sampleRateHz)) +
                   " Hz \u00B7 " + whole(media.channelCount) + " channel(s)";
        case KORVELAttachmentFormat::image:
            return text + " \u00B7 " + whole(media.pixelWidth) + "\u00D7" + whole(media.pixelHeight);
        // Metadata on any other format is ignored in favour of the character count.
        default:
            return text + characters();
    }
}

// The views point at string literals, so callers may keep them. Formats not named here share the
// plain document symbol.
std::string_view attachmentFormatSymbol(KORVELAttachmentFormat format) {
    switch (format) {
        case KORVELAttachmentFormat::searchablePDF:
        case KORVELAttachmentFormat::scannedPDF:
            return "doc.richtext";
        case KORVELAttachmentFormat::image:
            return "photo";
        case KORVELAttachmentFormat::audio:
            return "waveform";
        case KORVELAttachmentFormat::video:
            return "film";
        default:
            return "doc.text";
    }
}

}  // namespace korvel

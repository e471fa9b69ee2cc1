#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"

namespace korvel {

// A byte count as the attachment rows write it: below 1 MiB in KiB with one decimal ("2.0 KiB",
// negative counts too), else in MiB with two ("3.00 MiB", also past a GiB); a full stop as the
// separator whatever the locale. Pure.
std::string binaryAttachmentSize(std::int64_t byteCount);

// "<format> · <size>", then by the media metadata: a video's duration, size and frame rate, an
// audio file's duration, sample rate and channels, an image's size; otherwise (and without
// metadata) the extracted character count ("Markdown · 3.2 KiB · 3127 characters"). Absent
// values read 0 ("Unknown duration" for the duration); a sample rate that is not finite or does
// not fit 64 bits reads 0, a frame rate that is not finite 0.00. Pure.
std::string attachmentSummaryText(const KORVELAcceptedAttachment& attachment);

// The symbol of a file row: "doc.richtext" for PDFs, "photo", "waveform", "film", else "doc.text".
std::string_view attachmentFormatSymbol(KORVELAttachmentFormat format);

}  // namespace korvel

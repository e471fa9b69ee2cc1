#pragma once

// A video attachment as the model reads it: frames sampled twice a second (at most 60 seconds),
// in pairs, each pair preceded by a text item with its mean time ("<1.2 seconds>") and a video
// item, and sent as JPEG frames behind the video marker. Frames are decoded one at a time, shown
// upright and scaled down to fit 4096 × 4096; only their JPEG bytes are retained. Run on the
// `prepare` task.

#include <cstdint>
#include <optional>
#include <string>

#include "KORVELBrightArcNative/KORVELFlashMedia.h"
#include "KORVELBrightArcNative/KORVELFlashMediaBudget.h"
#include "KORVELBrightArcNative/KORVELFlashMediaContent.h"
#include "KORVELMediaDecoding/MediaTime.h"

namespace korvel::brightarc {

// ⌈2 × duration⌉ frames. Throws KORVELFlashError "invalid_video_duration" unless the duration is
// finite, above 0 and at most 60 seconds.
std::int64_t videoSampleCount(double duration);

// The decoded frame's time in seconds. Throws KORVELFlashError "invalid_video_frame_time" unless
// the duration is finite and positive and the time is finite, not negative, below the duration
// and not before `previous`.
double videoTimestamp(media::MediaTime actual, double duration, std::optional<double> previous);

// "<%.1f seconds>" in the C locale.
std::string videoGroupLabel(double seconds);

// Appends the video's groups. Before each frame: the safety check, then a peak check of 512 MiB.
// Throws "invalid_video_duration", "invalid_video_frame_time", "video_frame_encoding", the
// video reader's MediaDecodingError (a file it cannot open, or a time with no frame), and what
// the budget's checks throw.
void appendVideoAttachment(const KORVELFlashMedia& media, KORVELFlashMediaBudget& budget, KORVELFlashMediaContent& content);

}  // namespace korvel::brightarc

#pragma once

#include <string>

#include "Attachments/AttachmentContentFacts.h"

// The media facts of a file open on a descriptor, read through the media library's demuxer,
// which reads that file only and opens nothing else. `nameHint` helps recognise the format by
// its extension. A file that cannot be opened gives facts that carry the library's description.
namespace korvel::probe {

// The first audio stream: the rate and channel count of its first decoded frame (at most 64
// packets are decoded), and its length in sample frames.
AudioFacts probeAudio(int descriptor, const std::string& nameHint);

// The first video stream that is not a cover picture: its stored size, display matrix, frame
// rate, and the file's duration. No frame is decoded.
VideoFacts probeVideo(int descriptor, const std::string& nameHint);

}  // namespace korvel::probe

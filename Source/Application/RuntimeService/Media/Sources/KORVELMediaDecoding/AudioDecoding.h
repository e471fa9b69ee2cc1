#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "KORVELArray/Array.h"

namespace korvel::media {

// Decodes the first audio stream of a file to mono: the channels are averaged, resampled to
// `sampleRate` Hz and the resampler flushed, giving float32 samples [N]. Decoding stops once
// `maximumSamples` + 1 samples exist (by default ten minutes at `sampleRate`), so a caller that
// limits the length sees the excess without the rest being decoded. Packets the decoder refuses
// are skipped; a file without decodable audio gives an empty array.
//
// Memory stays bounded by the limit whatever the file declares: the resampler is fed slices whose
// output fits what is left, and audio declared at a rate outside 1,000…768,000 Hz is refused.
//
// Throws MediaDecodingError (unreadableFile, unsupportedFormat — also for an input rate outside
// 1,000…768,000 Hz —, noAudioStream, and invalidOperation for a requested rate outside
// 1…768,000 Hz) and the allocator's MemoryLimitError. Keeps
// no state; any thread.
mx::Array decodeAudio(const std::filesystem::path& path, int sampleRate,
                      std::optional<std::int64_t> maximumSamples = std::nullopt);

}  // namespace korvel::media

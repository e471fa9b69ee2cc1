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
// Throws MediaDecodingError (unreadableFile, unsupportedFormat, noAudioStream, and
// invalidOperation for a rate outside 1…768,000 Hz) and the allocator's MemoryLimitError. Keeps
// no state; any thread.
mx::Array decodeAudio(const std::filesystem::path& path, int sampleRate,
                      std::optional<std::int64_t> maximumSamples = std::nullopt);

}  // namespace korvel::media

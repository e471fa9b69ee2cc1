#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "KORVELMediaDecoding/Image.h"
#include "KORVELMediaDecoding/MediaTime.h"

namespace korvel::media {

// One frame as shown: upright (the stream's display rotation applied) and its presentation time
// on the asset's timeline, which starts at 0.
struct VideoFrame {
    Image image;
    MediaTime time;
};

// The first video stream of a file, opened for reading frames at chosen times. Owned by one
// caller and used from one thread at a time; keeps the file open until destroyed. Frames asked
// for in increasing time order are decoded onward without seeking again.
class VideoAsset final {
public:
    // Throws MediaDecodingError: unreadableFile, unsupportedFormat, noVideoStream, or tooLarge
    // when the stream's frames exceed 8,192 pixels a side.
    explicit VideoAsset(const std::filesystem::path& path);
    ~VideoAsset();
    VideoAsset(VideoAsset&&) noexcept;
    VideoAsset& operator=(VideoAsset&&) noexcept;

    // The container's duration, else the stream's; zero when neither is known.
    MediaTime duration() const;

    // The frame shown at `time`: the last frame whose presentation time is at most `time` (the
    // first frame for a time before it, the last frame for a time at or past the end). Reached by
    // seeking to the key frame before `time` and decoding forward. Nothing when no frame can be
    // decoded there, or when reaching it would take more than 1,000 decoded frames. Throws the
    // allocator's MemoryLimitError.
    std::optional<VideoFrame> frame(MediaTime time);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::media

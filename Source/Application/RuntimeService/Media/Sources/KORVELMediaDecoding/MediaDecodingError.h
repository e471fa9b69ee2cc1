#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel::media {

// Why an image, video or audio file could not be read, or why an image operation was refused.
// Every failure of this library is one of these; the allocator's MemoryLimitError is the only
// other error that passes through (a refused pixel buffer is the memory policy's answer, not a
// fault of the file).
class MediaDecodingError final : public Error {
public:
    enum class Kind {
        // The file could not be opened or read; `detail` says which file and why.
        unreadableFile,
        // Not an image format, container or codec this library reads.
        unsupportedFormat,
        // The data is damaged or ends early; `detail` is the decoder's account.
        invalidData,
        // The picture is larger than the bounds below; `detail` gives its size.
        tooLarge,
        // The file holds no video stream.
        noVideoStream,
        // The file holds no audio stream.
        noAudioStream,
        // An image operation or conversion that cannot be carried out (a scale that is not a
        // positive finite number, rendering an infinite image, an array of the wrong shape).
        invalidOperation,
    };

    MediaDecodingError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace korvel::media

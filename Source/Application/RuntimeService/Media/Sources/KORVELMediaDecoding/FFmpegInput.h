#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// The shared FFmpeg plumbing of the video and audio readers.
namespace korvel::media::detail {

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPointer = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePointer = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPointer = std::unique_ptr<AVPacket, PacketDeleter>;

FramePointer allocateFrame();
PacketPointer allocatePacket();

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int code);

// One media file opened for demuxing. The file is read through our own reader, not FFmpeg's
// protocols, and every nested open is refused: playlists and concatenation scripts (which name
// other files or URLs) cannot make the demuxer read anything but this file. Stream information
// has been read. One thread at a time.
class MediaInput final {
public:
    // Throws MediaDecodingError (unreadableFile, unsupportedFormat).
    explicit MediaInput(const std::filesystem::path& path);
    // The same over an open regular file, read from its start through a copy of `descriptor`
    // (the caller keeps its own). `nameHint`, a file name or empty, only helps probing by
    // extension; nothing is opened by that name.
    MediaInput(int descriptor, std::string_view nameHint);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    AVFormatContext* format() const { return format_; }

    // The first stream of `type`, or −1.
    int firstStream(AVMediaType type) const;

    // A decoder opened for stream `index`, refusing pictures above `maximumPixels`. Throws
    // MediaDecodingError (unsupportedFormat) when there is no decoder for the codec.
    CodecContextPointer openDecoder(int index, std::int64_t maximumPixels, int threads) const;

private:
    struct FileSource {
        int descriptor = -1;
        std::int64_t size = 0;
        std::int64_t position = 0;
    };

    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    FileSource file_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;

    void open(const char* name, const std::string& unreadableDetail);
    void release();
};

}  // namespace korvel::media::detail

/*
 * Opens a local regular file for FFmpeg through its own read and seek callbacks, and hands out
 * decoders for its streams. Both constructors obtain a descriptor and pass it to open, which
 * builds the I/O context, then the format context on top of it, and probes the streams. release
 * undoes this in reverse and serves both the destructor and the failure paths. Nested inputs are
 * refused, so demuxing stays with the one file.
 */
#include "KORVELMediaDecoding/FFmpegInput.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media::detail {

namespace {

using Kind = MediaDecodingError::Kind;

constexpr int ioBufferSize = 64 * 1024;

// Installed as io_open, which demuxers call to open further resources named inside a file, such as
// playlist entries.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

void quietLogs() {
    // FFmpeg writes every damaged packet to stderr by default; a worker's stderr is its log.
    static const bool once = [] {
        // The level is global to the process, so this also silences FFmpeg use outside this class.
        // The static initialiser runs once, even with several threads.
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)once;
}

}  // namespace

FramePointer allocateFrame() {
    FramePointer frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

PacketPointer allocatePacket() {
    PacketPointer packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    return packet;
}

std::string ffmpegErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

MediaInput::MediaInput(const std::filesystem::path& path) {
    file_.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_.descriptor < 0) {
        throw MediaDecodingError(Kind::unreadableFile, path.string() + " (" + std::strerror(errno) + ")");
    }
    open(path.c_str(), path.string());
}

MediaInput::MediaInput(int descriptor, std::string_view nameHint) {
    const std::string name(nameHint);
    // Works on a duplicate, so release closes that one and the caller's descriptor stays open. The
    // two share a file offset, but read uses pread and leaves it alone.
    file_.descriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (file_.descriptor < 0) throw MediaDecodingError(Kind::unreadableFile, "descriptor " + std::to_string(descriptor) + " (" + std::strerror(errno) + ")");
    open(name.c_str(), "descriptor " + std::to_string(descriptor));
}

// With `file_.descriptor` open; takes care of it on failure.
void MediaInput::open(const char* name, const std::string& unreadableDetail) {
    quietLogs();
    const auto unreadable = [&](int error) {
        return MediaDecodingError(Kind::unreadableFile, unreadableDetail + " (" + std::strerror(error) + ")");
    };
    struct stat status {};
    if (::fstat(file_.descriptor, &status) != 0) {
        // Saved first, because the close in release may overwrite errno.
        const int error = errno;
        release();
        throw unreadable(error);
    }
    // Pipes and devices have no fixed size and may not support pread at a position, which read and
    // seek depend on.
    if (!S_ISREG(status.st_mode)) {
        release();
        throw unreadable(EINVAL);
    }
    file_.size = status.st_size;

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
    if (buffer) io_ = avio_alloc_context(buffer, ioBufferSize, 0, &file_, &MediaInput::read, nullptr, &MediaInput::seek);
    if (!io_) {
        // Without an I/O context nothing else owns the buffer, so release would not free it.
        av_free(buffer);
        release();
        throw std::bad_alloc();
    }
    format_ = avformat_alloc_context();
    if (!format_) {
        release();
        throw std::bad_alloc();
    }
    format_->pb = io_;
    // Tells FFmpeg that `pb` belongs to the caller, so closing the format context leaves `io_` for
    // release to free.
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = refuseNestedOpen;
    // Demuxers that open their nested inputs themselves inherit this list, which names no protocol.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name only helps probing by extension; the bytes come from `io_`.
    int result = avformat_open_input(&format_, name, nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        // avformat_open_input has freed the context.
        format_ = nullptr;
        release();
        throw MediaDecodingError(Kind::unsupportedFormat, ffmpegErrorText(result));
    }
    result = avformat_find_stream_info(format_, nullptr);
    if (result < 0) {
        // The destructor does not run when a constructor throws, so each failure in here has to
        // release by hand.
        release();
        throw MediaDecodingError(Kind::invalidData, ffmpegErrorText(result));
    }
}

MediaInput::~MediaInput() { release(); }

// The format context goes first, since it still refers to `io_`. The buffer is freed through `io_`
// because FFmpeg may have replaced the one allocated in open. Handles are reset as they go, so a
// second call does nothing.
void MediaInput::release() {
    if (format_) avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (file_.descriptor >= 0) {
        ::close(file_.descriptor);
        file_.descriptor = -1;
    }
}

// May return fewer bytes than asked for. The end of the file must be reported as AVERROR_EOF, not
// 0, and an interrupted read is retried.
int MediaInput::read(void* opaque, std::uint8_t* buffer, int size) {
    auto* file = static_cast<FileSource*>(opaque);
    for (;;) {
        const ssize_t count = ::pread(file->descriptor, buffer, static_cast<std::size_t>(size), file->position);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return AVERROR(errno);
        if (count == 0) return AVERROR_EOF;
        file->position += count;
        return static_cast<int>(count);
    }
}

std::int64_t MediaInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* file = static_cast<FileSource*>(opaque);
    // FORCE is a flag mixed into `whence`; left in, it would match no case.
    whence &= ~AVSEEK_FORCE;
    std::int64_t target = 0;
    switch (whence) {
    // A question about the size, which must not move the position; the answer is the size measured
    // in open.
    case AVSEEK_SIZE: return file->size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = file->position + offset; break;
    case SEEK_END: target = file->size + offset; break;
    default: return AVERROR(EINVAL);
    }
    // Positions past the end are accepted; the next read there reports the end of the file.
    if (target < 0) return AVERROR(EINVAL);
    file->position = target;
    return target;
}

int MediaInput::firstStream(AVMediaType type) const {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (format_->streams[i]->codecpar->codec_type == type) return static_cast<int>(i);
    }
    return -1;
}

// `index` is not checked, so a -1 from firstStream must be caught by the caller.
CodecContextPointer MediaInput::openDecoder(int index, std::int64_t maximumPixels, int threads) const {
    const AVStream* stream = format_->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw MediaDecodingError(Kind::unsupportedFormat, std::string("no decoder for ") + avcodec_get_name(stream->codecpar->codec_id));
    CodecContextPointer context(avcodec_alloc_context3(codec));
    if (!context) throw std::bad_alloc();
    int result = avcodec_parameters_to_context(context.get(), stream->codecpar);
    if (result < 0) throw MediaDecodingError(Kind::invalidData, ffmpegErrorText(result));
    context->pkt_timebase = stream->time_base;
    // These limits must be set before avcodec_open2, which sets up the decoder and its threads
    // from them.
    context->max_pixels = maximumPixels;
    context->thread_count = threads;
    result = avcodec_open2(context.get(), codec, nullptr);
    if (result < 0) throw MediaDecodingError(Kind::unsupportedFormat, ffmpegErrorText(result));
    return context;
}

}  // namespace korvel::media::detail

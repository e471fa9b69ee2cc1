#include "KORVELMediaDecoding/VideoAsset.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/display.h>
#include <libswscale/swscale.h>
}

#include "KORVELMediaDecoding/FFmpegInput.h"
#include "KORVELMediaDecoding/MediaBounds.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaDecoding/PixelOrientation.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

// Decoding threads per asset: enough for large frames, few enough to share the machine with
// the model that waits for them.
constexpr int decoderThreads = 4;

// Without an index to find key frames, jumping further than this ahead seeks rather than
// decodes every frame in between.
constexpr double seekAheadSeconds = 2.0;

struct ScalerDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// The clockwise rotation, in degrees, that shows the stream upright.
int displayRotation(const AVStream* stream) {
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(std::int32_t)) return 0;
    const double anticlockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(data));
    if (!std::isfinite(anticlockwise)) return 0;
    const long quarter = std::lround(-anticlockwise / 90.0);
    return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

std::int64_t presentationTime(const AVFrame* frame) {
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) return frame->best_effort_timestamp;
    return frame->pts;
}

}  // namespace

struct VideoAsset::State {
    detail::MediaInput input;
    int streamIndex = -1;
    AVStream* stream = nullptr;
    detail::CodecContextPointer decoder;
    detail::PacketPointer packet = detail::allocatePacket();
    std::unique_ptr<SwsContext, ScalerDeleter> scaler;
    int rotation = 0;
    std::int64_t startTime = 0;  // in the stream's time base

    // Decoding position. `shown` is the latest decoded frame at or before the last requested time;
    // `ahead` the first one after it, kept for the next request.
    bool positioned = false;
    bool inputEnded = false;
    bool packetPending = false;
    std::int64_t lastDecodedTime = AV_NOPTS_VALUE;
    detail::FramePointer shown;
    detail::FramePointer ahead;

    explicit State(const std::filesystem::path& path) : input(path) {}

    enum class Outcome {
        shown,      // `shown` is the frame for the target
        onlyLater,  // only `ahead`, shown after the target, was found
        none,       // nothing decodable, or the target lies beyond the decoding bound
    };
    // Decodes onward from the current position until the frame after `target`.
    Outcome advance(std::int64_t target);

    bool receiveFrame(AVFrame* frame);
    bool seekBefore(std::int64_t target);
    bool shouldSeek(std::int64_t target);
    std::optional<VideoFrame> converted(const AVFrame* frame);
};

VideoAsset::VideoAsset(const std::filesystem::path& path) : state_(std::make_unique<State>(path)) {
    State& s = *state_;
    s.streamIndex = s.input.firstStream(AVMEDIA_TYPE_VIDEO);
    // Attached pictures (cover art) are single images, not video.
    while (s.streamIndex >= 0 && (s.input.format()->streams[s.streamIndex]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        int next = -1;
        for (unsigned i = static_cast<unsigned>(s.streamIndex) + 1; i < s.input.format()->nb_streams; ++i) {
            const AVStream* candidate = s.input.format()->streams[i];
            if (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                next = static_cast<int>(i);
                break;
            }
        }
        s.streamIndex = next;
    }
    if (s.streamIndex < 0) throw MediaDecodingError(Kind::noVideoStream);
    s.stream = s.input.format()->streams[s.streamIndex];
    const AVCodecParameters* parameters = s.stream->codecpar;
    if (parameters->width > maximumVideoFrameSide || parameters->height > maximumVideoFrameSide) {
        throw MediaDecodingError(Kind::tooLarge, "the video is " + std::to_string(parameters->width) + " × " +
                                                     std::to_string(parameters->height) +
                                                     " pixels, and video frames are limited to 8,192 pixels a side");
    }
    s.decoder = s.input.openDecoder(s.streamIndex, maximumVideoFrameSide * maximumVideoFrameSide, decoderThreads);
    s.rotation = displayRotation(s.stream);
    s.startTime = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
    // Only this stream's packets are wanted.
    for (unsigned i = 0; i < s.input.format()->nb_streams; ++i) {
        if (static_cast<int>(i) != s.streamIndex) s.input.format()->streams[i]->discard = AVDISCARD_ALL;
    }
}

VideoAsset::~VideoAsset() = default;
VideoAsset::VideoAsset(VideoAsset&&) noexcept = default;
VideoAsset& VideoAsset::operator=(VideoAsset&&) noexcept = default;

MediaTime VideoAsset::duration() const {
    const AVFormatContext* format = state_->input.format();
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) return {format->duration, AV_TIME_BASE};
    const AVStream* stream = state_->stream;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
        std::int64_t value = 0;
        if (!__builtin_mul_overflow(stream->duration, static_cast<std::int64_t>(stream->time_base.num), &value)) {
            return {value, stream->time_base.den};
        }
    }
    return {0, 1};
}

bool VideoAsset::State::receiveFrame(AVFrame* frame) {
    for (;;) {
        const int received = avcodec_receive_frame(decoder.get(), frame);
        if (received == 0) return true;
        if (received != AVERROR(EAGAIN)) return false;  // drained, or the decoder gave up
        if (!packetPending) {
            if (inputEnded) return false;
            const int read = av_read_frame(input.format(), packet.get());
            if (read < 0) {
                inputEnded = true;
                avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet.get());
                continue;
            }
            packetPending = true;
        }
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        if (sent == AVERROR(EAGAIN)) continue;  // take frames out first, then send it again
        // A packet the decoder refuses is skipped; the frames it would have made are lost.
        av_packet_unref(packet.get());
        packetPending = false;
    }
}

bool VideoAsset::State::seekBefore(std::int64_t target) {
    shown.reset();
    ahead.reset();
    av_packet_unref(packet.get());
    packetPending = false;
    inputEnded = false;
    lastDecodedTime = AV_NOPTS_VALUE;
    positioned = false;
    if (av_seek_frame(input.format(), streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(input.format(), streamIndex, startTime, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
        return false;
    }
    avcodec_flush_buffers(decoder.get());
    positioned = true;
    return true;
}

bool VideoAsset::State::shouldSeek(std::int64_t target) {
    if (!positioned) return true;
    if (shown && presentationTime(shown.get()) > target) return true;  // backwards
    if (lastDecodedTime == AV_NOPTS_VALUE || inputEnded) return false;
    if (avformat_index_get_entries_count(stream) > 0) {
        const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
        return key && key->timestamp > lastDecodedTime;
    }
    return (target - lastDecodedTime) * av_q2d(stream->time_base) > seekAheadSeconds;
}

std::optional<VideoFrame> VideoAsset::frame(MediaTime time) {
    State& s = *state_;
    if (time.timescale <= 0) throw MediaDecodingError(Kind::invalidOperation, "a media time needs a positive time scale");
    std::int64_t target = av_rescale_q(time.value, AVRational{1, time.timescale}, s.stream->time_base);
    if (__builtin_add_overflow(target, s.startTime, &target)) {
        target = time.value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }

    std::int64_t seekTarget = target;
    for (int attempt = 0;; ++attempt) {
        const bool seeking = attempt > 0 || s.shouldSeek(target);
        if (seeking && !s.seekBefore(seekTarget)) return std::nullopt;
        switch (s.advance(target)) {
        case State::Outcome::shown: return s.converted(s.shown.get());
        case State::Outcome::none: return std::nullopt;
        case State::Outcome::onlyLater: break;
        }
        // Every frame from the key frame on is shown after `target`. With reordered frames a key
        // frame is decoded before the frames shown just ahead of it, so an index (which counts in
        // decoding order) can name one that is shown too late: start again from the key frame
        // before it.
        const AVIndexEntry* key = seeking && attempt < 3 && avformat_index_get_entries_count(s.stream) > 0
                                      ? avformat_index_get_entry_from_timestamp(s.stream, seekTarget, AVSEEK_FLAG_BACKWARD)
                                      : nullptr;
        const AVIndexEntry* earlier =
            key ? avformat_index_get_entry_from_timestamp(s.stream, key->timestamp - 1, AVSEEK_FLAG_BACKWARD) : nullptr;
        if (!earlier) return s.converted(s.ahead.get());  // nothing is shown before it
        seekTarget = key->timestamp - 1;
    }
}

VideoAsset::State::Outcome VideoAsset::State::advance(std::int64_t target) {
    if (ahead) {
        if (presentationTime(ahead.get()) > target) return shown ? Outcome::shown : Outcome::onlyLater;
        shown = std::move(ahead);
    }
    for (std::int64_t decoded = 0; decoded < maximumFramesDecodedPerSample; ++decoded) {
        detail::FramePointer next = detail::allocateFrame();
        if (!receiveFrame(next.get())) {
            // The end: the last frame is shown from here on.
            return shown ? Outcome::shown : Outcome::none;
        }
        std::int64_t when = presentationTime(next.get());
        if (when == AV_NOPTS_VALUE) when = lastDecodedTime != AV_NOPTS_VALUE ? lastDecodedTime : startTime;
        next->best_effort_timestamp = when;
        lastDecodedTime = when;
        if (when <= target) {
            shown = std::move(next);
            continue;
        }
        ahead = std::move(next);
        return shown ? Outcome::shown : Outcome::onlyLater;
    }
    return Outcome::none;
}

std::optional<VideoFrame> VideoAsset::State::converted(const AVFrame* frame) {
    const int width = frame->width;
    const int height = frame->height;
    if (width < 1 || height < 1 || width > maximumVideoFrameSide || height > maximumVideoFrameSide) return std::nullopt;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, format, width, height, AV_PIX_FMT_RGBA,
                                      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!scaler) return std::nullopt;
    // The stream's own colour matrix and range (601 where it names none), to full-range RGB.
    const int colorspace = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
    const int sourceFullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    int* inverseTable = nullptr;
    int* table = nullptr;
    int sourceRange = 0, destinationRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler.get(), &inverseTable, &sourceRange, &table, &destinationRange, &brightness,
                                 &contrast, &saturation) >= 0) {
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colorspace), sourceFullRange || sourceRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, brightness, contrast, saturation);
    }
    mx::Array pixels = mx::Array::empty({height, width, 4}, mx::uint8);
    std::uint8_t* planes[4] = {static_cast<std::uint8_t*>(pixels.mutable_data()), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 4, 0, 0, 0};
    if (sws_scale(scaler.get(), frame->data, frame->linesize, 0, height, planes, strides) != height) return std::nullopt;

    VideoFrame result;
    result.image = Image::fromPixels(detail::orientedPixels(pixels, detail::orientationForClockwiseRotation(rotation)));
    const std::int64_t relative = std::max<std::int64_t>(0, presentationTime(frame) - startTime);
    std::int64_t value = 0;
    if (__builtin_mul_overflow(relative, static_cast<std::int64_t>(stream->time_base.num), &value)) return std::nullopt;
    result.time = {value, stream->time_base.den};
    return result;
}

}  // namespace korvel::media

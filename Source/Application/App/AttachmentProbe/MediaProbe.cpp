/*
 * Both probes open the descriptor through a `MediaInput`, choose one stream and copy what they
 * find into a plain facts record. The audio probe goes on to decode until a first frame comes out,
 * since rate and channel count are taken from that frame, while the video probe reads stream and
 * container fields alone. A `MediaDecodingError` thrown on the way is caught inside the probe,
 * which resets the record before storing the description, so an error never travels with
 * half-filled fields.
 */
#include "MediaProbe.h"

#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/display.h>
}

#include "KORVELMediaDecoding/FFmpegInput.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::probe {

namespace {

using media::MediaDecodingError;
using Kind = MediaDecodingError::Kind;

constexpr int maximumPacketsToFirstFrame = 64;

// Plain PCM, whose packets are samples only: its length is its data bytes ÷ the block size.
bool isPlainPCM(const AVCodecParameters* parameters) {
    // The two comparisons rely on FFmpeg numbering its PCM codecs in one block that ends before
    // the first ADPCM id. The bits test then drops ids of that block for which FFmpeg gives no
    // exact sample size.
    return parameters->codec_id >= AV_CODEC_ID_PCM_S16LE && parameters->codec_id < AV_CODEC_ID_ADPCM_IMA_QT &&
           av_get_exact_bits_per_sample(parameters->codec_id) > 0;
}

// Bytes of one sample frame over all channels. Without a block size, 16-bit stereo gives 2 × 16 /
// 8 = 4. The result can be 0, so the caller tests it before dividing.
std::int64_t pcmBlockBytes(const AVCodecParameters* parameters) {
    if (parameters->block_align > 0) return parameters->block_align;
    return static_cast<std::int64_t>(parameters->ch_layout.nb_channels) * av_get_exact_bits_per_sample(parameters->codec_id) / 8;
}

// Also applied to frame rates. An unset rational such as 0/1 fails here, and a zero denominator
// never reaches the division in `av_q2d`.
bool validTimeBase(AVRational base) { return base.num > 0 && base.den > 0; }

// The duration counts ticks of the stream's own time base: 441000 ticks of 1/44100 s are 10 s.
std::optional<double> streamSeconds(const AVStream* stream) {
    if (stream->duration == AV_NOPTS_VALUE || !validTimeBase(stream->time_base)) return std::nullopt;
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
}

// The container counts in microseconds, whatever its streams use: 2500000 is 2.5 s.
std::optional<double> containerSeconds(const AVFormatContext* format) {
    if (format->duration == AV_NOPTS_VALUE) return std::nullopt;
    return static_cast<double>(format->duration) / AV_TIME_BASE;
}

std::optional<double> firstKnown(std::optional<double> first, std::optional<double> second) { return first ? first : second; }

void discardOtherStreams(AVFormatContext* format, int kept) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != kept) format->streams[i]->discard = AVDISCARD_ALL;
    }
}

// Feeds one packet (or, with nullptr, the end) and takes a frame when one is ready.
bool decodedFrame(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame) {
    const int sent = avcodec_send_packet(decoder, packet);
    // EAGAIN on sending means that output is waiting to be taken, so a frame is still asked for.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
    return avcodec_receive_frame(decoder, frame) == 0;
}

}  // namespace

AudioFacts probeAudio(int descriptor, const std::string& nameHint) {
    AudioFacts facts;
    try {
        media::detail::MediaInput input(descriptor, nameHint);
        AVFormatContext* format = input.format();
        const int index = input.firstStream(AVMEDIA_TYPE_AUDIO);
        if (index < 0) throw MediaDecodingError(Kind::noAudioStream);
        discardOtherStreams(format, index);
        const AVStream* stream = format->streams[index];
        const bool pcm = isPlainPCM(stream->codecpar);
        media::detail::CodecContextPointer decoder = input.openDecoder(index, 0, 1);
        media::detail::PacketPointer packet = media::detail::allocatePacket();
        media::detail::FramePointer frame = media::detail::allocateFrame();

        bool haveFrame = false;
        int packetsDecoded = 0;
        std::int64_t dataBytes = 0;
        // PCM reads every packet for its length; anything else stops at the first frame.
        while (pcm || (!haveFrame && packetsDecoded < maximumPacketsToFirstFrame)) {
            if (av_read_frame(format, packet.get()) < 0) {
                // Codecs may hold frames back, so when the input ends early the decoder is drained
                // once before giving up.
                if (!haveFrame && packetsDecoded < maximumPacketsToFirstFrame) haveFrame = decodedFrame(decoder.get(), nullptr, frame.get());
                break;
            }
            if (packet->stream_index == index) {
                dataBytes += packet->size;
                // Once a frame is out or the packet bound is reached, PCM packets are still
                // counted but no longer decoded.
                if (!haveFrame && packetsDecoded < maximumPacketsToFirstFrame) {
                    ++packetsDecoded;
                    haveFrame = decodedFrame(decoder.get(), packet.get(), frame.get());
                }
            }
            // Each read hands over a reference to packet data, which must be dropped before the
            // next one.
            av_packet_unref(packet.get());
        }
        // No frame is not an error: the rate and channel count stay 0 and the length absent.
        if (!haveFrame) return facts;
        facts.sampleRateHz = frame->sample_rate;
        facts.channelCount = frame->ch_layout.nb_channels;
        if (pcm && pcmBlockBytes(stream->codecpar) > 0) {
            // Integer division drops a trailing partial block: 1003 bytes at 4 per block are 250
            // frames.
            facts.lengthInFrames = dataBytes / pcmBlockBytes(stream->codecpar);
        } else if (const auto seconds = firstKnown(streamSeconds(stream), containerSeconds(format))) {
            const double frames = std::round(*seconds * facts.sampleRateHz);
            // 9.0e18 lies just below the largest 64-bit integer, so the cast stays defined.
            if (std::isfinite(frames) && std::fabs(frames) < 9.0e18) facts.lengthInFrames = static_cast<std::int64_t>(frames);
        }
    } catch (const MediaDecodingError& error) {
        facts = AudioFacts{};
        facts.decodeError = error.description();
    }
    return facts;
}

VideoFacts probeVideo(int descriptor, const std::string& nameHint) {
    VideoFacts facts;
    try {
        media::detail::MediaInput input(descriptor, nameHint);
        const AVFormatContext* format = input.format();
        const AVStream* stream = nullptr;
        for (unsigned i = 0; i < format->nb_streams && !stream; ++i) {
            const AVStream* candidate = format->streams[i];
            // Cover art is listed as a video stream too and is told apart by its disposition flag.
            if (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                stream = candidate;
            }
        }
        if (!stream) return facts;
        facts.hasVideoTrack = true;
        facts.pixelWidth = stream->codecpar->width;
        facts.pixelHeight = stream->codecpar->height;
        std::size_t size = 0;
        const std::uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (data && size >= 9 * sizeof(std::int32_t)) {
            // 16.16 fixed point; a b at 0 and 1, c d at 3 and 4.
            const auto* matrix = reinterpret_cast<const std::int32_t*>(data);
            // In 16.16, 65536 is 1.0. Stored values 0, 65536, -65536, 0 at these four places give
            // a=0, b=1, c=-1, d=0, a quarter turn.
            facts.transformA = matrix[0] / 65536.0;
            facts.transformB = matrix[1] / 65536.0;
            facts.transformC = matrix[3] / 65536.0;
            facts.transformD = matrix[4] / 65536.0;
        }
        if (validTimeBase(stream->avg_frame_rate)) {
            facts.nominalFrameRate = av_q2d(stream->avg_frame_rate);
        } else if (validTimeBase(stream->r_frame_rate)) {
            facts.nominalFrameRate = av_q2d(stream->r_frame_rate);
        }
        // The container comes first here, the reverse of the audio probe's order.
        facts.durationSeconds = firstKnown(containerSeconds(format), streamSeconds(stream));
    } catch (const MediaDecodingError& error) {
        facts = VideoFacts{};
        facts.decodeError = error.description();
    }
    return facts;
}

}  // namespace korvel::probe

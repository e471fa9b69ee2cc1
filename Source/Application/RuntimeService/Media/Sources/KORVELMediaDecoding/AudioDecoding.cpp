#include "KORVELMediaDecoding/AudioDecoding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "KORVELMediaDecoding/FFmpegInput.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"

namespace korvel::media {

namespace {

using Kind = MediaDecodingError::Kind;

constexpr int maximumSampleRate = 768'000;
// The rates a file may declare for its audio; below, a few bytes of input would resample into
// an unbounded number of output samples.
constexpr int minimumInputRate = 1'000;
// Output samples the resampler may produce per call: the input is fed in slices this small.
constexpr int outputChunkSamples = 4096;

void requireInputRate(int rate) {
    if (rate < minimumInputRate || rate > maximumSampleRate) {
        throw MediaDecodingError(Kind::unsupportedFormat,
                                 "the audio is declared at " + std::to_string(rate) + " Hz, outside 1,000 to 768,000 Hz");
    }
}

struct ResamplerDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// Averages the channels of decoded frames and resamples them to mono float at the output rate,
// appending to `samples` until it holds `capacity` samples: the input goes in slices whose output
// fits a small chunk, so no call ever makes room for more than the limit leaves plus one chunk.
// Set up from the first frame and again whenever the input format changes (the old one flushed
// first).
class MonoResampler final {
public:
    MonoResampler(int outputRate, std::vector<float>& samples, std::size_t capacity)
        : outputRate_(outputRate), samples_(samples), capacity_(capacity) {}

    void add(const AVFrame* frame) {
        if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return;
        requireInputRate(frame->sample_rate);
        if (!matches(frame)) {
            flush();
            configure(frame);
        }
        if (!context_) return;
        convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    }

    void flush() {
        if (context_) convert(nullptr, 0);
        context_.reset();
    }

private:
    int outputRate_;
    std::vector<float>& samples_;
    std::size_t capacity_;
    std::unique_ptr<SwrContext, ResamplerDeleter> context_;
    int inputRate_ = 0;
    int inputFormat_ = -1;
    int inputChannels_ = 0;

    bool matches(const AVFrame* frame) const {
        return context_ && frame->sample_rate == inputRate_ && frame->format == inputFormat_ &&
               frame->ch_layout.nb_channels == inputChannels_;
    }

    void configure(const AVFrame* frame) {
        inputRate_ = frame->sample_rate;
        inputFormat_ = frame->format;
        inputChannels_ = frame->ch_layout.nb_channels;
        AVChannelLayout input{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&input, inputChannels_);
        } else if (av_channel_layout_copy(&input, &frame->ch_layout) < 0) {
            return;
        }
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        const int allocated = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outputRate_, &input,
                                                  static_cast<AVSampleFormat>(inputFormat_), inputRate_, 0, nullptr);
        av_channel_layout_uninit(&input);
        std::unique_ptr<SwrContext, ResamplerDeleter> context(raw);
        if (allocated < 0 || !context) return;
        // Every channel weighs the same; the default downmix would favour the centre.
        std::vector<double> matrix(static_cast<std::size_t>(inputChannels_), 1.0 / inputChannels_);
        if (swr_set_matrix(context.get(), matrix.data(), inputChannels_) < 0) return;
        if (swr_init(context.get()) < 0) return;
        context_ = std::move(context);
    }

    // Runs the resampler once on `count` input samples (none to flush) into room for at most its
    // bounded output; returns how many samples came out.
    int step(const std::uint8_t** input, int count) {
        const int room = std::max(swr_get_out_samples(context_.get(), count), 1);
        const std::size_t start = samples_.size();
        samples_.resize(start + static_cast<std::size_t>(room));
        auto* out = reinterpret_cast<std::uint8_t*>(samples_.data() + start);
        const int produced = swr_convert(context_.get(), &out, room, input, count);
        samples_.resize(start + static_cast<std::size_t>(std::max(produced, 0)));
        return produced;
    }

    void convert(const std::uint8_t** input, int count) {
        if (!input) {
            while (samples_.size() < capacity_ && step(nullptr, 0) > 0) {
            }
            return;
        }
        // Input samples per slice whose output stays within one chunk (the rates are bounded, so
        // this is at least one).
        const auto perSlice = static_cast<int>(std::max<std::int64_t>(
            1, static_cast<std::int64_t>(outputChunkSamples) * inputRate_ / std::max(outputRate_, 1)));
        const auto format = static_cast<AVSampleFormat>(inputFormat_);
        const int sampleBytes = av_get_bytes_per_sample(format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const int planes = planar ? inputChannels_ : 1;
        const int stride = planar ? sampleBytes : sampleBytes * inputChannels_;
        slicePlanes_.resize(static_cast<std::size_t>(planes));
        for (int offset = 0; offset < count && samples_.size() < capacity_;) {
            const int slice = std::min(perSlice, count - offset);
            for (int plane = 0; plane < planes; ++plane) {
                slicePlanes_[static_cast<std::size_t>(plane)] = input[plane] + static_cast<std::ptrdiff_t>(offset) * stride;
            }
            step(slicePlanes_.data(), slice);
            offset += slice;
        }
    }

    std::vector<const std::uint8_t*> slicePlanes_;
};

}  // namespace

mx::Array decodeAudio(const std::filesystem::path& path, int sampleRate, std::optional<std::int64_t> maximumSamples) {
    if (sampleRate < 1 || sampleRate > maximumSampleRate) {
        throw MediaDecodingError(Kind::invalidOperation, "an audio sample rate must lie between 1 and 768,000 Hz");
    }
    const std::int64_t limit = std::max<std::int64_t>(0, maximumSamples.value_or(std::int64_t{600} * sampleRate));
    const auto wanted = static_cast<std::size_t>(limit) + 1;

    detail::MediaInput input(path);
    const int streamIndex = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (streamIndex < 0) throw MediaDecodingError(Kind::noAudioStream);
    for (unsigned i = 0; i < input.format()->nb_streams; ++i) {
        if (static_cast<int>(i) != streamIndex) input.format()->streams[i]->discard = AVDISCARD_ALL;
    }
    detail::CodecContextPointer decoder = input.openDecoder(streamIndex, 0, 1);
    if (decoder->sample_rate != 0) requireInputRate(decoder->sample_rate);
    detail::PacketPointer packet = detail::allocatePacket();
    detail::FramePointer frame = detail::allocateFrame();

    std::vector<float> samples;
    MonoResampler resampler(sampleRate, samples, wanted);
    const auto drainDecoder = [&] {
        while (samples.size() < wanted && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            resampler.add(frame.get());
            av_frame_unref(frame.get());
        }
    };
    while (samples.size() < wanted && av_read_frame(input.format(), packet.get()) >= 0) {
        if (packet->stream_index == streamIndex) {
            // A packet the decoder refuses is skipped.
            if (avcodec_send_packet(decoder.get(), packet.get()) >= 0) drainDecoder();
        }
        av_packet_unref(packet.get());
    }
    if (samples.size() < wanted) {
        avcodec_send_packet(decoder.get(), nullptr);
        drainDecoder();
        if (samples.size() < wanted) resampler.flush();
    }
    if (samples.size() > wanted) samples.resize(wanted);

    mx::Array result = mx::Array::empty({static_cast<std::int64_t>(samples.size())}, mx::float32);
    if (!samples.empty()) std::memcpy(result.mutable_data(), samples.data(), samples.size() * sizeof(float));
    return result;
}

}  // namespace korvel::media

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

struct ResamplerDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// Averages the channels of decoded frames and resamples them to mono float at the output rate,
// appending to `samples`. Set up from the first frame and again whenever the input format
// changes (the old one flushed first).
class MonoResampler final {
public:
    MonoResampler(int outputRate, std::vector<float>& samples) : outputRate_(outputRate), samples_(samples) {}

    void add(const AVFrame* frame) {
        if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0) return;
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

    void convert(const std::uint8_t** input, int count) {
        for (;;) {
            const int capacity = std::max(swr_get_out_samples(context_.get(), count), 256);
            const std::size_t start = samples_.size();
            samples_.resize(start + static_cast<std::size_t>(capacity));
            auto* out = reinterpret_cast<std::uint8_t*>(samples_.data() + start);
            const int produced = swr_convert(context_.get(), &out, capacity, input, count);
            samples_.resize(start + static_cast<std::size_t>(std::max(produced, 0)));
            // Input is taken whole by the first call; flushing repeats until nothing is left.
            if (input || produced <= 0) return;
        }
    }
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
    detail::PacketPointer packet = detail::allocatePacket();
    detail::FramePointer frame = detail::allocateFrame();

    std::vector<float> samples;
    MonoResampler resampler(sampleRate, samples);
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

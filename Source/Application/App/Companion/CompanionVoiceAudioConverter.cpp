/*
 * Resamples a run's audio through FFmpeg, or hands buffers on unchanged when no resampler is set.
 * `convert` sizes an output buffer from the rate ratio, lets the resampler fill it and trims it to
 * the frames produced. The resampler delays some samples between calls, so buffers must arrive in
 * stream order and `flush` comes after the last one. Failures surface as the one `audioConversion`
 * error.
 */
#include "Companion/CompanionVoiceAudioConverter.h"

#include <cmath>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "Companion/CompanionVoiceInputError.h"

namespace korvel {

namespace {

constexpr int flushFrames = 1'024;
// Bounds `flush`: the pass that finds nothing counts too, so at most 31 full buffers, 31 × 1,024 =
// 31,744 frames, can be drained before it throws.
constexpr int maximumFlushPasses = 32;
// Room for frames the resampler held back earlier, which can come out on top of what the rate
// ratio predicts for the current buffer.
constexpr std::uint32_t outputHeadroomFrames = 64;

[[noreturn]] void conversionFailed() { throw CompanionVoiceInputError(CompanionVoiceInputError::Kind::audioConversion); }

AVSampleFormat sampleFormat(const PcmFormat& format) {
    // One channel has the same memory layout either way, so mono always uses the packed format.
    const bool planar = !format.interleaved && format.channelCount > 1;
    switch (format.sampleFormat) {
        case PcmSampleFormat::uint8: return planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
        case PcmSampleFormat::int16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
        case PcmSampleFormat::int32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
        case PcmSampleFormat::float32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
        case PcmSampleFormat::float64: return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    }
    return AV_SAMPLE_FMT_NONE;
}

// A whole, positive sample rate as the resampler takes it.
int wholeRate(double rate) {
    // The range test comes before the cast, so the value fits an int. 44,100 passes; 44,100.5
    // throws rather than being rounded, which would make the stream drift.
    if (!std::isfinite(rate) || rate < 1 || rate > 1'000'000 || std::floor(rate) != rate) conversionFailed();
    return static_cast<int>(rate);
}

class FFmpegResampling final : public CompanionVoiceResampling {
public:
    FFmpegResampling(const PcmFormat& input, const PcmFormat& output) {
        if (input.channelCount < 1 || output.channelCount < 1) conversionFailed();
        AVChannelLayout inputLayout;
        AVChannelLayout outputLayout;
        av_channel_layout_default(&inputLayout, static_cast<int>(input.channelCount));
        av_channel_layout_default(&outputLayout, static_cast<int>(output.channelCount));
        // This FFmpeg call takes the output's layout, format and rate before the input's. It
        // copies the layouts, so both can be released right after.
        const int allocated = swr_alloc_set_opts2(&context_, &outputLayout, sampleFormat(output), wholeRate(output.sampleRate), &inputLayout,
                                                  sampleFormat(input), wholeRate(input.sampleRate), 0, nullptr);
        av_channel_layout_uninit(&inputLayout);
        av_channel_layout_uninit(&outputLayout);
        if (allocated < 0 || context_ == nullptr || swr_init(context_) < 0) {
            // The destructor does not run when a constructor throws, so the context has to be
            // freed here.
            swr_free(&context_);
            conversionFailed();
        }
    }
    ~FFmpegResampling() override { swr_free(&context_); }

    int convert(std::uint8_t* const* output, int outputCapacity, const std::uint8_t* const* input, int inputFrames) override {
        // A null input with 0 frames makes swr_convert drain its delayed samples, which `flush`
        // relies on.
        return swr_convert(context_, const_cast<std::uint8_t**>(output), outputCapacity, const_cast<const std::uint8_t**>(input), inputFrames);
    }

private:
    SwrContext* context_ = nullptr;
};

// The pointers are borrowed from the buffer and are valid only while it lives.
std::vector<std::uint8_t*> planePointers(PcmBuffer& buffer) {
    std::vector<std::uint8_t*> pointers;
    for (PcmBuffer::Plane& plane : buffer.planes()) {
        if (plane.data == nullptr) conversionFailed();
        pointers.push_back(plane.data);
    }
    return pointers;
}

}  // namespace

CompanionVoiceAudioConverter::CompanionVoiceAudioConverter(const PcmFormat& input, const PcmFormat& output) : outputFormat_(output) {
    if (input == output) return;
    resampling_ = std::make_unique<FFmpegResampling>(input, output);
}

// `resampling` must not be null: null means pass-through to `convert` and `flush`.
CompanionVoiceAudioConverter::CompanionVoiceAudioConverter(const PcmFormat& output, std::unique_ptr<CompanionVoiceResampling> resampling)
    : outputFormat_(output), resampling_(std::move(resampling)) {}

CompanionVoiceAudioConverter::~CompanionVoiceAudioConverter() = default;

// Buffers must be in the input format the resampler was built for, since their planes are handed
// over as they are.
std::shared_ptr<const PcmBuffer> CompanionVoiceAudioConverter::convert(const std::shared_ptr<const PcmBuffer>& buffer) {
    if (!resampling_) return buffer;
    if (!buffer) conversionFailed();
    const double inputRate = buffer->format().sampleRate;
    if (!std::isfinite(inputRate) || inputRate <= 0) conversionFailed();
    // For example, 1,024 frames from 44,100 to 16,000 Hz give 371.5, rounded up to 372; with the
    // headroom the capacity is 436 frames.
    const double scaled = std::ceil(static_cast<double>(buffer->frameLength()) * outputFormat_.sampleRate / inputRate);
    // The limit keeps the capacity within both the unsigned cast here and the int the resampler
    // takes.
    if (!std::isfinite(scaled) || scaled < 0 || scaled > 16'000'000) conversionFailed();
    const auto capacity = static_cast<std::uint32_t>(scaled) + outputHeadroomFrames;
    std::shared_ptr<PcmBuffer> output = PcmBuffer::make(outputFormat_, capacity);
    if (!output) conversionFailed();

    std::vector<const std::uint8_t*> input;
    for (const PcmBuffer::Plane& plane : buffer->planes()) {
        if (plane.data == nullptr) conversionFailed();
        input.push_back(plane.data);
    }
    const std::vector<std::uint8_t*> outputPlanes = planePointers(*output);
    const int produced = resampling_->convert(outputPlanes.data(), static_cast<int>(capacity), input.data(), static_cast<int>(buffer->frameLength()));
    if (produced < 0 || static_cast<std::uint32_t>(produced) > capacity) conversionFailed();
    // Not a failure: the resampler kept the input and gives it out in a later call or in `flush`.
    if (produced == 0) return nullptr;
    output->setFrameLength(static_cast<std::uint32_t>(produced));
    return output;
}

std::vector<std::shared_ptr<const PcmBuffer>> CompanionVoiceAudioConverter::flush() {
    std::vector<std::shared_ptr<const PcmBuffer>> drained;
    if (!resampling_) return drained;
    for (int pass = 0; pass < maximumFlushPasses; ++pass) {
        std::shared_ptr<PcmBuffer> output = PcmBuffer::make(outputFormat_, flushFrames);
        if (!output) conversionFailed();
        const std::vector<std::uint8_t*> outputPlanes = planePointers(*output);
        const int produced = resampling_->convert(outputPlanes.data(), flushFrames, nullptr, 0);
        if (produced < 0 || produced > flushFrames) conversionFailed();
        // A pass that gives nothing is the end of the stream.
        if (produced == 0) return drained;
        output->setFrameLength(static_cast<std::uint32_t>(produced));
        drained.push_back(std::move(output));
    }
    conversionFailed();
}

}  // namespace korvel

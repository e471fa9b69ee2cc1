/*
 * Feeds synthetic PCM buffers to the stages of voice capture and checks what each returns or how
 * it fails. Tap tests push buffers through a callback into a bounded raw stream and then drain it
 * on a test executor. Meter and converter tests call those classes directly, and the gate test
 * runs its callback's jobs by hand. Failures are compared by error kind, so most refusals are
 * written as a small table of cases. No microphone is used: the input is constant values, ramps or
 * a generated tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "Companion/CompanionVoiceAudioActivityMeter.h"
#include "Companion/CompanionVoiceAudioCallbacks.h"
#include "Companion/CompanionVoiceAudioConverter.h"
#include "Companion/CompanionVoiceInputError.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"

namespace korvel {
namespace {

using Kind = CompanionVoiceInputError::Kind;
using Sample = PcmSampleFormat;

PcmFormat format(double rate, std::uint32_t channels, Sample sample = Sample::float32, bool interleaved = true) {
    return {rate, channels, sample, interleaved};
}

// A buffer of `frames` frames whose every sample is `value` (in the format's own units).
template <class T>
std::shared_ptr<PcmBuffer> filled(const PcmFormat& f, std::uint32_t frames, T value) {
    // T has to match the sample type in the format, since nothing here checks it. A float written
    // to an int16 plane would fill it with wrong values.
    std::shared_ptr<PcmBuffer> buffer = PcmBuffer::make(f, frames);
    buffer->setFrameLength(frames);
    for (PcmBuffer::Plane& plane : buffer->planes()) {
        // The count comes from the plane's byte size, so an interleaved plane gets all its
        // channels filled in one pass and a planar buffer gets each plane filled. Copying with
        // memcpy avoids treating raw bytes as a T.
        for (std::size_t i = 0; i < plane.byteSize / sizeof(T); ++i) std::memcpy(plane.data + i * sizeof(T), &value, sizeof(T));
    }
    return buffer;
}

// Returns nullopt when the work finishes normally, which lets a table list accepted input beside
// refused input. An exception of another type is not caught and fails the test.
std::optional<Kind> failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const CompanionVoiceInputError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Every chunk of the raw stream, and how it ended.
struct Drained {
    std::size_t chunks = 0;
    std::optional<Kind> error;
};
// The stream must already have ended, because nothing feeds it while this runs. Chunks queued
// before the failure are counted first and the error is met after them.
Drained drain(CompanionVoiceAudioCallbacks::RawStream& stream) {
    TestExecutor main;
    // The closure is kept in a named variable because a coroutine lambda reads its captures from
    // the closure object, which has to outlive the suspended task.
    const auto read = [&stream]() -> Task<Drained> {
        Drained drained;
        try {
            while (co_await stream.next()) ++drained.chunks;
        } catch (const CompanionVoiceInputError& error) {
            drained.error = error.kind();
        }
        co_return drained;
    };
    const auto outcome = start(main, read());
    main.runUntilIdle();
    return outcome.wait();
}

TEST(CompanionVoiceAudioTapTests, BuffersThatCannotBeCopiedOrAFullStreamEndTheRecording) {
    struct Case {
        const char* name;
        std::uint32_t frames;
        bool extraPlane;
        Kind expected;
    };
    for (const Case& c : {Case{"no frames", 0, false, Kind::audioUnavailable}, Case{"over 16,384 frames", 16'385, false, Kind::audioUnavailable},
                          Case{"a plane the format does not have", 16, true, Kind::audioConversion}}) {
        auto [stream, continuation] = CompanionVoiceAudioCallbacks::RawStream::make(StreamBuffering::keepingOldest(16));
        const auto tap = CompanionVoiceAudioCallbacks::makeTap(continuation);
        // A buffer of exactly 16,384 frames goes first. It shows that the limit itself is
        // accepted, and it is the one chunk that must survive the failure that follows.
        tap(*filled<float>(format(16'000, 1), 16'384, 0.25F));
        // The capacity is at least 1, so the "no frames" case is an ordinary buffer whose frame
        // length is 0.
        std::shared_ptr<PcmBuffer> bad = PcmBuffer::make(format(16'000, 1), std::max<std::uint32_t>(c.frames, 1));
        bad->setFrameLength(c.frames);
        // Mono has one plane. Repeating it gives two, which no longer fits the format.
        if (c.extraPlane) bad->planes().push_back(bad->planes().front());
        tap(*bad);
        const Drained drained = drain(stream);
        EXPECT_EQ(drained.chunks, 1u) << c.name;
        EXPECT_EQ(drained.error, c.expected) << c.name;
    }

    auto [stream, continuation] = CompanionVoiceAudioCallbacks::RawStream::make(StreamBuffering::keepingOldest(16));
    const auto tap = CompanionVoiceAudioCallbacks::makeTap(continuation);
    const auto source = filled<float>(format(48'000, 2, Sample::float32, false), 480, 0.5F);
    // Twenty buffers meet a queue of 16. The first 16 stay readable, the 17th ends the stream with
    // an overflow, and the rest add nothing.
    for (int i = 0; i < 20; ++i) tap(*source);
    const Drained drained = drain(stream);
    EXPECT_EQ(drained.chunks, 16u);
    EXPECT_EQ(drained.error, Kind::audioOverflow);
}

TEST(CompanionVoiceAudioTapTests, AChunkIsAPrivateCopyOfTheTapBuffer) {
    const auto source = filled<std::int16_t>(format(44'100, 2, Sample::int16, false), 100, std::int16_t{1234});
    const std::shared_ptr<PcmBuffer> copied = CompanionVoiceAudioCallbacks::copy(*source);
    // Clearing the source after the copy tells the two apart: a copy that shared the plane would
    // read 0 below, not 1234.
    std::memset(source->planes()[1].data, 0, source->planes()[1].byteSize);
    ASSERT_EQ(copied->frameLength(), 100u);
    EXPECT_EQ(copied->format(), source->format());
    ASSERT_EQ(copied->planes().size(), 2u);
    std::int16_t last = 0;
    // The last of 100 frames is at index 99, so byte 198 of the second channel's plane at 2 bytes
    // a sample.
    std::memcpy(&last, copied->planes()[1].data + 99 * 2, 2);
    EXPECT_EQ(last, 1234);
    source->planes()[0].data = nullptr;
    EXPECT_EQ(failureOf([&] { (void)CompanionVoiceAudioCallbacks::copy(*source); }), Kind::audioConversion);
}

TEST(CompanionVoiceAudioActivityMeterTests, SamplesAreDurationWeightedRMSOverAtLeastATenthOfASecond) {
    CompanionVoiceAudioActivityMeter meter;
    // 1,600 frames at 16,000 Hz are exactly 0.1 s, enough for a reading from a single buffer.
    const auto whole = meter.consume(*filled<float>(format(16'000, 1), 1'600, 0.5F));
    ASSERT_TRUE(whole);
    EXPECT_FLOAT_EQ(whole->rms, 0.5F);
    EXPECT_DOUBLE_EQ(whole->duration, 0.1);

    // 800 frames are 0.05 s, so the meter holds them back. The next 800 complete the tenth of a
    // second.
    EXPECT_FALSE(meter.consume(*filled<float>(format(16'000, 1), 800, 0.5F)));
    const auto halves = meter.consume(*filled<float>(format(16'000, 1), 800, 0.5F));
    ASSERT_TRUE(halves);
    EXPECT_FLOAT_EQ(halves->rms, 0.5F);

    // Loud then silent halves: the energy is weighted by time.
    (void)meter.consume(*filled<double>(format(16'000, 1, Sample::float64), 800, 1.7));
    // The sample format changes within one reading, so energy has to be gathered in normalised
    // units. With 1.7 limited to 1, the mean is (1 × 0.05 + 0 × 0.05) / 0.1 = 0.5 and the RMS is
    // about 0.707. Without the limit it would be about 1.2.
    const auto mixed = meter.consume(*filled<std::int32_t>(format(16'000, 1, Sample::int32), 800, 0));
    ASSERT_TRUE(mixed);
    EXPECT_NEAR(mixed->rms, std::sqrt(0.5), 1e-6);  // 1.7 counts as 1

    // Interleaved and planar stereo of the same samples weigh alike.
    CompanionVoiceAudioActivityMeter interleavedMeter;
    CompanionVoiceAudioActivityMeter planarMeter;
    auto interleaved = PcmBuffer::make(format(16'000, 2, Sample::int16, true), 1'600);
    auto planar = PcmBuffer::make(format(16'000, 2, Sample::int16, false), 1'600);
    interleaved->setFrameLength(1'600);
    planar->setFrameLength(1'600);
    for (std::size_t frame = 0; frame < 1'600; ++frame) {
        // Left climbs to 11,193 while right falls to -4,797. Since the channels differ, skipping
        // or repeating one of them in just one layout would change its RMS.
        const std::int16_t left = static_cast<std::int16_t>(frame * 7 % 20'000);
        const std::int16_t right = static_cast<std::int16_t>(-(static_cast<int>(frame) * 3 % 9'000));
        // An interleaved frame takes 4 bytes, left then right. In the planar buffer each channel
        // advances by 2 bytes in its own plane.
        std::memcpy(interleaved->planes()[0].data + frame * 4, &left, 2);
        std::memcpy(interleaved->planes()[0].data + frame * 4 + 2, &right, 2);
        std::memcpy(planar->planes()[0].data + frame * 2, &left, 2);
        std::memcpy(planar->planes()[1].data + frame * 2, &right, 2);
    }
    const auto a = interleavedMeter.consume(*interleaved);
    const auto b = planarMeter.consume(*planar);
    ASSERT_TRUE(a && b);
    EXPECT_FLOAT_EQ(a->rms, b->rms);
    // Rules out the two meters agreeing only because both read near silence.
    EXPECT_GT(a->rms, 0.1F);
}

TEST(CompanionVoiceAudioActivityMeterTests, BuffersOutsideTheLimitsOrWithBadSamplesFail) {
    struct Case {
        const char* name;
        std::shared_ptr<PcmBuffer> buffer;
        std::optional<Kind> expected;
    };
    auto shortPlane = filled<float>(format(16'000, 1), 160, 0.1F);
    // Takes one float off the declared size while the frame length stays at 160, so the last
    // sample would lie outside the plane.
    shortPlane->planes()[0].byteSize -= 4;
    auto missingPlane = filled<float>(format(16'000, 2, Sample::float32, false), 160, 0.1F);
    missingPlane->planes().pop_back();
    // The limits are tested from both sides: 8,000 Hz, 192,000 Hz, 8 channels and 393,280 frames
    // pass, while one step beyond each is refused.
    const std::vector<Case> cases = {
        {"7,999 Hz", filled<float>(format(7'999, 1), 160, 0.1F), Kind::audioUnavailable},
        {"192,001 Hz", filled<float>(format(192'001, 1), 160, 0.1F), Kind::audioUnavailable},
        {"nine channels", filled<float>(format(16'000, 9), 160, 0.1F), Kind::audioUnavailable},
        {"393,281 frames", filled<float>(format(192'000, 1), 393'281, 0.1F), Kind::audioUnavailable},
        {"393,280 frames", filled<float>(format(192'000, 1), 393'280, 0.1F), std::nullopt},
        {"8,000 Hz and 8 channels", filled<float>(format(8'000, 8), 160, 0.1F), std::nullopt},
        {"not a number", filled<float>(format(16'000, 1), 160, std::numeric_limits<float>::quiet_NaN()), Kind::audioConversion},
        {"unsigned bytes", filled<std::uint8_t>(format(16'000, 1, Sample::uint8), 160, std::uint8_t{128}), Kind::audioConversion},
        {"a plane shorter than its samples", shortPlane, Kind::audioConversion},
        {"a channel's plane missing", missingPlane, Kind::audioConversion},
    };
    for (const Case& c : cases) {
        // A new meter for each case keeps held-back samples from reaching the next one. Most
        // buffers here last at most 20 ms, so bad input must be refused before a reading is due.
        CompanionVoiceAudioActivityMeter meter;
        EXPECT_EQ(failureOf([&] { (void)meter.consume(*c.buffer); }), c.expected) << c.name;
    }
}

// A resampler that gives `perCall` frames on every call, drain calls counted.
class ScriptedResampling final : public CompanionVoiceResampling {
public:
    explicit ScriptedResampling(int perCall, int* drains) : perCall_(perCall), drains_(drains) {}
    int convert(std::uint8_t* const*, int outputCapacity, const std::uint8_t* const* input, int) override {
        // A null input marks a drain call, made by flush when there is no more audio to give.
        if (input == nullptr) ++*drains_;
        return std::min(perCall_, outputCapacity);
    }

private:
    int perCall_;
    // Borrowed from the test, whose counter must outlive the converter that owns this object.
    int* drains_;
};

TEST(CompanionVoiceAudioConverterTests, EqualFormatsPassTheVeryBufferThrough) {
    const PcmFormat mono = format(16'000, 1, Sample::int16);
    CompanionVoiceAudioConverter converter(mono, mono);
    const std::shared_ptr<const PcmBuffer> buffer = filled<std::int16_t>(mono, 320, std::int16_t{7});
    // Compares pointers, not contents, so a converter that made an equal copy would fail.
    EXPECT_EQ(converter.convert(buffer), buffer);
    EXPECT_TRUE(converter.flush().empty());
}

TEST(CompanionVoiceAudioConverterTests, MicrophoneAudioBecomesTheRecognisersFormatAsOneStream) {
    const PcmFormat microphone = format(48'000, 2, Sample::float32, true);
    const PcmFormat recogniser = format(16'000, 1, Sample::int16, true);
    // One converter serves all blocks. 4,096 frames at a ratio of 3 give 1,365.33, so rounding
    // each block down would yield 136,500 frames in all, not about 136,533, and miss the tolerance
    // of 2.
    CompanionVoiceAudioConverter converter(microphone, recogniser);
    std::vector<std::int16_t> output;
    const auto take = [&](const std::shared_ptr<const PcmBuffer>& buffer) {
        ASSERT_EQ(buffer->format(), recogniser);
        const auto* samples = reinterpret_cast<const std::int16_t*>(buffer->planes()[0].data);
        output.insert(output.end(), samples, samples + buffer->frameLength());
    };
    std::size_t frame = 0;
    for (int block = 0; block < 100; ++block) {
        auto buffer = PcmBuffer::make(microphone, 4'096);
        buffer->setFrameLength(4'096);
        auto* samples = reinterpret_cast<float*>(buffer->planes()[0].data);
        // The frame index runs on across blocks, which keeps the tone continuous. Restarting it
        // would put a jump at each block edge.
        for (std::size_t i = 0; i < 4'096; ++i, ++frame) {
            const float value = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 1'000.0 * static_cast<double>(frame) / 48'000.0));
            samples[2 * i] = value;
            samples[2 * i + 1] = value;
        }
        if (const auto converted = converter.convert(buffer)) take(converted);
    }
    // Adds what the converter still held, so that the total can be compared with the whole input.
    for (const auto& rest : converter.flush()) take(rest);
    EXPECT_NEAR(static_cast<double>(output.size()), 409'600.0 / 3.0, 2.0);

    // Zero crossings of a 1 kHz tone: 2,000 a second, past the first few milliseconds.
    std::size_t crossings = 0;
    // Starting at 161 leaves out the first 160 samples, which are 10 ms at 16,000 Hz.
    for (std::size_t i = 161; i < output.size(); ++i) crossings += (output[i - 1] < 0) != (output[i] < 0);
    const double seconds = static_cast<double>(output.size() - 161) / 16'000.0;
    EXPECT_NEAR(static_cast<double>(crossings) / seconds, 2'000.0, 20.0);
}

TEST(CompanionVoiceAudioConverterTests, NoFramesIsNoBufferAndAFlushThatNeverEndsFails) {
    const PcmFormat recogniser = format(16'000, 1, Sample::int16);
    int drains = 0;
    CompanionVoiceAudioConverter quiet(recogniser, std::make_unique<ScriptedResampling>(0, &drains));
    // Input that yields no output gives a null pointer, not an empty buffer, so callers have to
    // test the result.
    EXPECT_EQ(quiet.convert(filled<float>(format(48'000, 1), 16, 0.1F)), nullptr);
    EXPECT_TRUE(quiet.flush().empty());
    EXPECT_EQ(drains, 1);

    drains = 0;
    CompanionVoiceAudioConverter endless(recogniser, std::make_unique<ScriptedResampling>(1, &drains));
    EXPECT_EQ(failureOf([&] { (void)endless.flush(); }), Kind::audioConversion);
    // This resampler returns a frame on each drain and so never reports that it is empty. The
    // flush gives up after 32 calls.
    EXPECT_EQ(drains, 32);

    // A fractional sample rate is refused by the constructor, before any audio arrives.
    EXPECT_EQ(failureOf([] { CompanionVoiceAudioConverter(format(44'100.5, 1), format(16'000, 1)); }), Kind::audioConversion);
}

TEST(CompanionVoiceCaptureGateTests, ChangesReachTheMainThreadOnlyWhileTheGateStaysOpen) {
    TestExecutor main;
    auto gate = std::make_shared<CompanionVoiceCaptureGate>();
    int changes = 0;
    const auto notify = CompanionVoiceAudioCallbacks::makeConfigurationObserver(gate, main, [&] { ++changes; });
    notify();
    // The gate starts closed, and a notification then does not even queue a job.
    EXPECT_FALSE(main.hasWaitingJobs());

    gate->setActive(true);
    notify();
    // The gate closes after the job was queued but before it runs, so the state at the time of the
    // notification is not enough to let the change through.
    gate->setActive(false);
    main.runUntilIdle();
    EXPECT_EQ(changes, 0);

    gate->setActive(true);
    notify();
    main.runUntilIdle();
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace korvel

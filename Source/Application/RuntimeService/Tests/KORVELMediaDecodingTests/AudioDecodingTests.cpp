/*
 * Writes small audio files into a temporary folder, decodes them and checks the resulting
 * one-dimensional float samples, the error kinds and the memory used. Some WAV files have their
 * declared sample rate patched after writing, which makes a short file claim a very long duration.
 * Memory is measured through Linux's `/proc/self` files, so those tests depend on that platform
 * and see the growth of the whole process. The sample limit and the accepted range of rates
 * together keep such files from expanding into huge buffers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "KORVELMediaDecoding/AudioDecoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELMediaFixtures/MediaFixtures.h"

namespace korvel::media::test {
namespace {

using Kind = MediaDecodingError::Kind;

class AudioDecoding : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests can reuse a file name such as
    // `sine.wav` without sharing a folder object.
    korvel::test::TemporaryFolder folder;
};

TEST_F(AudioDecoding, AveragesAStereoSineToMonoAtTheRequestedRate) {
    writeAudio(folder / "sine.wav", {.sampleRate = 44'100, .channels = 2, .seconds = 1, .frequency = 440, .amplitude = 0.5});
    // One rate lies below the stored 44,100 Hz and one above it, so resampling is exercised in
    // both directions.
    for (const int rate : {16'000, 48'000}) {
        SCOPED_TRACE(rate);
        const mx::Array samples = decodeAudio(folder / "sine.wav", rate);
        EXPECT_EQ(samples.dtype(), mx::float32);
        ASSERT_EQ(samples.ndim(), 1);
        EXPECT_NEAR(static_cast<double>(samples.size()), rate, 1);
        const std::vector<float> values = samples.toVector<float>();
        int crossings = 0;
        float peak = 0;
        for (std::size_t i = 1; i < values.size(); ++i) {
            // Zero counts as non-negative, so a sample landing exactly on zero is not counted as
            // two sign changes.
            if ((values[i - 1] < 0) != (values[i] < 0)) ++crossings;
            peak = std::max(peak, std::abs(values[i]));
        }
        // A 440 Hz sine changes sign twice per cycle, giving 880 changes in one second at either
        // output rate. The margin of 4 allows for the ends of the signal.
        EXPECT_NEAR(crossings, 880, 4);
        EXPECT_NEAR(peak, 0.5, 0.5 * 0.02);
    }
}

TEST_F(AudioDecoding, StopsOneSampleAfterTheMaximum) {
    writeAudio(folder / "long.wav", {.sampleRate = 8'000, .channels = 1, .seconds = 600, .frequency = 100});
    // The full 600 s would give 9,600,000 samples at 16 kHz. The one sample beyond the limit of
    // 480,000 lets a caller tell a file that was cut from one that ends exactly at the limit.
    const mx::Array samples = decodeAudio(folder / "long.wav", 16'000, 480'000);
    EXPECT_EQ(samples.size(), 480'001);
}

TEST_F(AudioDecoding, RefusesFilesWithoutAudio) {
    writeVideo(folder / "silent.mp4", {.frameCount = 2});
    const auto error = korvel::test::thrownError<MediaDecodingError>([&] { decodeAudio(folder / "silent.mp4", 16'000); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::noAudioStream);
    EXPECT_EQ(error->description(), "The media file contains no audio.");
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([&] { decodeAudio(folder / "missing.wav", 16'000); })->kind(),
              Kind::unreadableFile);
    // The file is readable here, so the rate of 0 is the only reason left for a refusal.
    writeAudio(folder / "sine.wav", {});
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([&] { decodeAudio(folder / "sine.wav", 0); })->kind(),
              Kind::invalidOperation);
}

// The peak resident growth of `work`, in KiB.
template <class Work>
std::uint64_t peakGrowthKiB(Work work) {
    // Reads one line such as `VmRSS:     1234 kB`. `stoull` skips the leading blanks and stops at
    // the unit; a field that is not listed gives 0.
    const auto field = [](const std::string& name) -> std::uint64_t {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
        }
        return 0;
    };
    // Writing 5 resets the kernel's peak (`VmHWM`) to the current resident size, so an earlier
    // test's peak does not count. The temporary stream is closed at the end of this statement,
    // which flushes the write before `work` runs.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = field("VmRSS");
    work();
    const std::uint64_t peak = field("VmHWM");
    // The values are unsigned, so a peak below the starting size must become 0 rather than wrap
    // around.
    return peak > before ? peak - before : 0;
}

// Rewrites the sample rate (and byte rate) a WAV file of 16-bit mono declares.
void relabelWAV(const std::filesystem::path& path, std::uint32_t rate) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    // One 16-bit mono sample takes two bytes; the byte rate must agree with the new sample rate.
    const std::uint32_t byteRate = rate * 2;
    unsigned char fields[8];
    for (int i = 0; i < 4; ++i) {
        // WAV numbers are little-endian: 1,000 is 0x03E8 and is stored as E8 03 00 00.
        fields[i] = static_cast<unsigned char>(rate >> (8 * i));
        fields[4 + i] = static_cast<unsigned char>(byteRate >> (8 * i));
    }
    // In a WAV file whose format chunk comes first, the sample rate is at byte 24 and the byte
    // rate at byte 28, so a single write of eight bytes replaces both.
    file.seekp(24);
    file.write(reinterpret_cast<const char*>(fields), 8);
}

TEST_F(AudioDecoding, AudioDeclaredAtAbsurdlyLowRatesIsRefusedWithoutFillingMemory) {
    // 60,000 s at 8 Hz is only 480,000 stored samples, but at 16 kHz it would become 960,000,000.
    // The FLAC files really are encoded at these rates, while the WAV files below are only
    // relabelled.
    writeAudio(folder / "low.flac", {.sampleRate = 8, .channels = 1, .seconds = 60'000, .frequency = 1, .flac = true});
    writeAudio(folder / "lowest.flac", {.sampleRate = 1, .channels = 1, .seconds = 200'000, .frequency = 0.1, .flac = true});
    writeAudio(folder / "relabelled.wav", {.sampleRate = 8'000, .channels = 1, .seconds = 5, .frequency = 100});
    relabelWAV(folder / "relabelled.wav", 8);
    writeAudio(folder / "relabelled-1.wav", {.sampleRate = 8'000, .channels = 1, .seconds = 5, .frequency = 100});
    relabelWAV(folder / "relabelled-1.wav", 1);
    for (const char* name : {"low.flac", "lowest.flac", "relabelled.wav", "relabelled-1.wav"}) {
        SCOPED_TRACE(name);
        std::optional<MediaDecodingError> error;
        const std::uint64_t growth = peakGrowthKiB(
            [&] { error = korvel::test::thrownError<MediaDecodingError>([&] { decodeAudio(folder / name, 16'000, 480'000); }); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), Kind::unsupportedFormat);
        // The message must name the accepted range, which shows that the rate was the reason and
        // not some other unsupported property.
        EXPECT_NE(error->description().find("outside 1,000 to 768,000 Hz"), std::string::npos) << error->description();
        EXPECT_LT(growth, 64u * 1024);
    }
}

TEST_F(AudioDecoding, AFileLongerThanItsLimitStopsThereHoldingNoMoreThanTheLimit) {
    // 40 s at 8 kHz relabelled as 1 kHz: 320 s of audio, each input sample sixteen output ones.
    writeAudio(folder / "slow.wav", {.sampleRate = 8'000, .channels = 1, .seconds = 40, .frequency = 100});
    relabelWAV(folder / "slow.wav", 1'000);
    std::int64_t count = 0;
    // The relabelled file holds 320,000 samples and would expand to 5,120,000 floats, about 19.5
    // MiB. That alone exceeds the 16 MiB allowed below, so decoding everything and cutting
    // afterwards would fail the test.
    const std::uint64_t growth = peakGrowthKiB([&] { count = decodeAudio(folder / "slow.wav", 16'000, 480'000).size(); });
    EXPECT_EQ(count, 480'001);
    EXPECT_LT(growth, 16u * 1024) << "the samples themselves take under 2 MiB";
}

}  // namespace
}  // namespace korvel::media::test

#include <gtest/gtest.h>

#include <cmath>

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
    korvel::test::TemporaryFolder folder;
};

TEST_F(AudioDecoding, AveragesAStereoSineToMonoAtTheRequestedRate) {
    writeAudio(folder / "sine.wav", {.sampleRate = 44'100, .channels = 2, .seconds = 1, .frequency = 440, .amplitude = 0.5});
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
            if ((values[i - 1] < 0) != (values[i] < 0)) ++crossings;
            peak = std::max(peak, std::abs(values[i]));
        }
        EXPECT_NEAR(crossings, 880, 4);
        EXPECT_NEAR(peak, 0.5, 0.5 * 0.02);
    }
}

TEST_F(AudioDecoding, StopsOneSampleAfterTheMaximum) {
    writeAudio(folder / "long.wav", {.sampleRate = 8'000, .channels = 1, .seconds = 600, .frequency = 100});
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
    writeAudio(folder / "sine.wav", {});
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([&] { decodeAudio(folder / "sine.wav", 0); })->kind(),
              Kind::invalidOperation);
}

}  // namespace
}  // namespace korvel::media::test

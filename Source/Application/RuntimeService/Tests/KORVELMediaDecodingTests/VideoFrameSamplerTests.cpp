/*
 * Checks how many frames are sampled from a video, which ones, and how files without usable video
 * are handled. Most tests write a small clip whose frames carry their index as a colour, then read
 * that index back from a pixel, so a wrong frame is told from a right one by number. Other tests
 * cover rotation, seeking in any order, the limit on decoded frames, and a script that names
 * another file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ImageTestSupport.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELMediaDecoding/VideoFrameSampler.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::media::test {
namespace {

using Kind = MediaDecodingError::Kind;

// The test-clip frame a sampled float frame shows, read from its centre pixel.
int shownFrame(const mx::Array& frame) {
    // A sampled frame has the shape 1, height, width, 3, so height is at index 1. For 32 × 32 the
    // centre starts at value (16 × 32 + 16) × 3 = 1584.
    const std::int64_t height = frame.shape(1);
    const std::int64_t width = frame.shape(2);
    const auto* values = frame.data<float>() + ((height / 2) * width + width / 2) * 3;
    // Sampled values run from 0 to 1; rounding restores the byte, where a plain cast could land
    // one below.
    const auto byte = [&](int c) { return static_cast<std::uint8_t>(std::lround(values[c] * 255)); };
    return frameIndex(byte(0), byte(1), byte(2));
}

// The same for a shown image.
int shownFrame(const Image& image) {
    const Bytes pixels = pixelBytes(image);
    const auto pixel = pixelAt(pixels, pixelWidth(image), pixelWidth(image) / 2, pixelHeight(image) / 2);
    return frameIndex(pixel[0], pixel[1], pixel[2]);
}

std::optional<Kind> errorKind(const std::function<void()>& operation) {
    const auto error = korvel::test::thrownError<MediaDecodingError>(operation);
    // Empty when the operation threw no MediaDecodingError.
    return error ? std::optional(error->kind()) : std::nullopt;
}

std::function<double(double)> constantRate(double rate) {
    // Ignores its argument, so the rate is the same for any clip.
    return [rate](double) { return rate; };
}

// GoogleTest builds a new fixture for each test, so every test writes into a folder of its own.
class VideoFrameSampler : public ::testing::Test {
protected:
    korvel::test::TemporaryFolder folder;
};

TEST(VideoFrameSampling, CountIsTheRoundedProductWithinOneAndTheMaximum) {
    struct Case {
        double seconds, rate;
        std::int64_t maximum, expected;
    };
    // The product is rounded and then held between 1 and the maximum: 2.5 s at 1 gives 3, 0.2 s
    // gives 0 and is raised to 1, and 300 s is cut to 60. A duration that is not a number also
    // gives 1.
    const Case cases[] = {{600, 32.0 / 600, 32, 32}, {45, 1, 60, 45}, {1.0 / 60, 960, 32, 16}, {0.2, 1, 60, 1},
                          {0, 30, 60, 1},         {300, 1, 60, 60}, {2.5, 1, 60, 3},        {NAN, 1, 10, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(sampledFrameCount(c.seconds, c.rate, c.maximum), c.expected) << c.seconds << " s at " << c.rate;
    }
}

TEST_F(VideoFrameSampler, SpreadsSamplesOverALongClipEndingOnItsLastFrame) {
    writeVideo(folder / "long.mp4", {.frameCount = 600});
    VideoAsset asset(folder / "long.mp4");
    EXPECT_NEAR(asset.duration().seconds(), 600, 1e-6);
    const auto frames = sampleVideoFrames(asset, constantRate(32.0 / 600), 32);
    ASSERT_EQ(frames.size(), 32u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].frame.shape(), (mx::Shape{1, 32, 32, 3}));
        EXPECT_EQ(frames[i].frame.dtype(), mx::float32);
        // Requested at i × 600/31 s; one frame a second, so the shown frame is its whole part.
        const int expected = std::min(599, static_cast<int>(std::floor(i * 600.0 / 31 + 1e-9)));
        EXPECT_EQ(shownFrame(frames[i].frame), expected);
        // The time reported is the start of the frame shown, not the time asked for: 19 rather
        // than 19.35.
        EXPECT_NEAR(frames[i].time.seconds(), expected, 1e-9);
        if (i > 0) {
            EXPECT_GE(frames[i].time.seconds(), frames[i - 1].time.seconds());
        }
    }
}

TEST_F(VideoFrameSampler, TakesOneFrameASecondFromAClipWithReorderedFrames) {
    writeVideo(folder / "clip.mp4", {.frameCount = 45, .keyFrameInterval = 12, .bFrames = 2});
    const auto frames = sampleVideoFrames(folder / "clip.mp4", constantRate(1), 60);
    ASSERT_EQ(frames.size(), 45u);
    // The 45 samples lie 45/44 s apart, so sample i falls within second i up to 43, and the last
    // one, at 45 s, shows frame 44.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(shownFrame(frames[i].frame), static_cast<int>(i)) << i;
}

TEST_F(VideoFrameSampler, RepeatsTheOnlyFrameOfAVeryShortClip) {
    writeVideo(folder / "short.mp4", {.frameCount = 1, .framesPerSecond = 60});
    VideoAsset asset(folder / "short.mp4");
    EXPECT_NEAR(asset.duration().seconds(), 1.0 / 60, 1e-3);  // the movie header counts milliseconds
    const auto frames = sampleVideoFrames(asset, constantRate(960), 32);
    // 1/60 s at 960 a second makes 16 samples, though the clip has a single frame to show for
    // them.
    ASSERT_EQ(frames.size(), 16u);
    for (const auto& frame : frames) {
        EXPECT_EQ(shownFrame(frame.frame), 0);
        EXPECT_EQ(frame.time.value, 0);
    }
}

TEST_F(VideoFrameSampler, TurnsFramesByTheDisplayMatrix) {
    // Stored 48 wide and 32 high, top half coloured; shown turned a quarter clockwise (as a phone
    // held upright records), so the coloured half is on the right.
    writeVideo(folder / "turned.mp4", {.width = 48, .height = 32, .frameCount = 3, .rotation = 90, .splitFrames = true});
    const auto frames = sampleVideoFrames(folder / "turned.mp4", constantRate(1), 60);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frame.shape(), (mx::Shape{1, 48, 32, 3}));
    const auto* values = frames[1].frame.data<float>();
    // Rows are 32 pixels long here, the stored height, because the turn swaps the sides.
    const auto red = [&](int x, int y) { return values[(y * 32 + x) * 3]; };
    // A red of 43 is about 0.17 on the float scale, well above this bound even after lossy coding.
    EXPECT_GT(red(28, 24), 0.05f);  // frame 1 is (43, 20, 20): coloured
    EXPECT_LT(red(3, 24), 0.02f);   // black
}

TEST_F(VideoFrameSampler, FindsTheFrameShownAtAnyTimeInAnyOrder) {
    writeVideo(folder / "clip.mp4", {.frameCount = 30, .framesPerSecond = 10, .keyFrameInterval = 8, .bFrames = 1});
    VideoAsset asset(folder / "clip.mp4");
    struct Case {
        double seconds;
        int frame;
    };
    // Backwards, forwards across key frames, between frames, just before a key frame (which is
    // decoded before the reordered frame shown ahead of it), and past the end.
    const Case cases[] = {{2.05, 20}, {0.35, 3}, {0, 0},      {0.99, 9},  {1.0, 10}, {1.65, 16},
                          {0.75, 7},  {1.55, 15}, {2.35, 23}, {2.95, 29}, {100, 29}, {0.1, 1}};
    for (const auto& c : cases) {
        const auto frame = asset.frame({static_cast<std::int64_t>(std::llround(c.seconds * 1000)), 1000});
        ASSERT_TRUE(frame.has_value()) << c.seconds;
        EXPECT_EQ(shownFrame(frame->image), c.frame) << c.seconds;
        EXPECT_NEAR(frame->time.seconds(), c.frame / 10.0, 1e-9) << c.seconds;
    }
}

TEST_F(VideoFrameSampler, SkipsATimeThatNeedsMoreThanAThousandDecodedFrames) {
    // The key frame interval exceeds the clip's length, so only frame 0 is a key frame and each
    // seek has to decode from there.
    writeVideo(folder / "one-key.mkv", {.width = 16, .height = 16, .frameCount = 1100, .framesPerSecond = 100,
                                        .encoder = "ffv1", .container = "matroska", .keyFrameInterval = 2000});
    VideoAsset asset(folder / "one-key.mkv");
    // Frame 1050 would take 1051 decoded frames, over the limit; frame 500 takes 501. The second
    // request also shows that the asset still works after a skip.
    EXPECT_FALSE(asset.frame({1050, 100}).has_value());
    const auto reachable = asset.frame({500, 100});
    ASSERT_TRUE(reachable.has_value());
    EXPECT_NEAR(reachable->time.seconds(), 5.0, 1e-9);
}

TEST_F(VideoFrameSampler, AFileWithoutDecodableFramesGivesNone) {
    writeUndecodableVideo(folder / "junk.mkv");
    // Undecodable frames give an empty result, not an error.
    EXPECT_TRUE(sampleVideoFrames(folder / "junk.mkv", constantRate(1), 10).empty());
}

TEST_F(VideoFrameSampler, RefusesFilesWithoutUsableVideo) {
    writeAudio(folder / "sound.wav", {});
    // A sound file opens as media but has no video stream, which is told apart from an
    // unrecognised format and from a missing file.
    EXPECT_EQ(errorKind([&] { VideoAsset(folder / "sound.wav"); }), Kind::noVideoStream);
    korvel::test::writeFile(folder / "text.mp4", "no video here");
    EXPECT_EQ(errorKind([&] { VideoAsset(folder / "text.mp4"); }), Kind::unsupportedFormat);
    EXPECT_EQ(errorKind([&] { VideoAsset(folder / "missing.mp4"); }), Kind::unreadableFile);
    // The frame has just 16'400 pixels, so it is the width of 8'200 that makes it too large.
    writeVideo(folder / "wide.mkv", {.width = 8'200, .height = 2, .frameCount = 1, .encoder = "rawvideo", .container = "matroska"});
    EXPECT_EQ(errorKind([&] { VideoAsset(folder / "wide.mkv"); }), Kind::tooLarge);
}

TEST_F(VideoFrameSampler, AScriptNamingAnotherFileReadsNothingButItself) {
    // A concatenation script that lists a real clip beside it: the demuxer must not open the clip.
    writeVideo(folder / "clip.mp4", {.frameCount = 3});
    korvel::test::writeFile(folder / "list.ffconcat", "ffconcat version 1.0\nfile 'clip.mp4'\n");
    std::vector<SampledVideoFrame> frames;
    // Either outcome will do, a refusal or an empty result. The clip itself is playable, so any
    // frame that arrives must have come from it.
    try {
        frames = sampleVideoFrames(folder / "list.ffconcat", constantRate(1), 10);
    } catch (const MediaDecodingError&) {
    }
    EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace korvel::media::test

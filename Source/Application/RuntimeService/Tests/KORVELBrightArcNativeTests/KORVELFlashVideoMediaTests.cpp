/*
 * Checks how a video becomes labelled pairs of JPEG frames. The first tests take the sample count,
 * frame times and labels alone; the others write short clips into a temporary folder and run the
 * whole attachment on them. The duration sets how many frames are taken, and each pair follows a
 * text item with its label. Memory requests go through a budget that Recorder logs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KORVELBrightArcNative/KORVELFlashVideoMedia.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;

constexpr std::uint64_t MiB = 1048576;

template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

TEST(KORVELFlashVideoMediaTests, SamplesTwiceASecondForAtMostAMinute) {
    // Samples fall at 0, 0.5, 1.0 and so on, strictly before the end, so the count is twice the
    // duration rounded up: 3.2 gives 6.4 and so 7. At 0.5 the second sample would fall on the end
    // and is left out, while 0.51 has room for it.
    const std::pair<double, std::int64_t> counts[] = {{3.2, 7}, {60, 120}, {0.2, 1}, {0.5, 1}, {0.51, 2}};
    for (const auto& [duration, count] : counts) EXPECT_EQ(videoSampleCount(duration), count) << duration;
    for (const double duration : std::vector<double>{60.5, 0.0, -1.0, NAN, INFINITY}) {
        EXPECT_EQ(refusal([&] { videoSampleCount(duration); }), "invalid_video_duration") << duration;
    }
}

TEST(KORVELFlashVideoMediaTests, FrameTimesNeverGoBackNorReachTheEnd) {
    // A media time is a value over a timescale: 600/600 is 1 second, and 1920/600 below is 3.2.
    const media::MediaTime oneSecond{600, 600};
    EXPECT_EQ(videoTimestamp(oneSecond, 3.2, std::nullopt), 1.0);
    // The last argument is the previous frame's time. Repeating it is allowed, and only going back
    // is refused.
    EXPECT_EQ(videoTimestamp(oneSecond, 3.2, 1.0), 1.0);
    EXPECT_EQ(videoTimestamp({0, 600}, 3.2, std::nullopt), 0.0);
    const std::string code = "invalid_video_frame_time";
    EXPECT_EQ(refusal([&] { videoTimestamp(oneSecond, 3.2, 1.5); }), code);
    EXPECT_EQ(refusal([&] { videoTimestamp({1920, 600}, 3.2, std::nullopt); }), code);  // at the duration
    EXPECT_EQ(refusal([&] { videoTimestamp({-1, 600}, 3.2, std::nullopt); }), code);
    EXPECT_EQ(refusal([&] { videoTimestamp(oneSecond, 0, std::nullopt); }), code);
    EXPECT_EQ(refusal([&] { videoTimestamp(oneSecond, NAN, std::nullopt); }), code);
    // 0.25 lies exactly between two tenths and goes to the even one, 0.2. 59.96 rounds up to a
    // full minute although it is less.
    EXPECT_EQ(videoGroupLabel(0.25), "<0.2 seconds>");
    EXPECT_EQ(videoGroupLabel(59.96), "<60.0 seconds>");
}

struct Recorder {
    std::vector<std::uint64_t> asked;
    // The callback captures this, so a Recorder must stay where it was made: in a copy it would
    // still write to the first one's list.
    KORVELFlashMediaBudget budget{1024 * MiB, {}, [this](std::uint64_t bytes) { asked.push_back(bytes); }};
};

TEST(KORVELFlashVideoMediaTests, PairsOfFramesFollowTheirLabels) {
    korvel::test::TemporaryFolder folder;
    // 32 frames at 10 a second last 3.2 seconds, which gives 7 samples.
    media::test::writeVideo(folder.path() / "clip.mp4", {.frameCount = 32, .framesPerSecond = 10});
    KORVELFlashMedia media;
    media.reference.kind = KORVELMediaKind::video;
    media.url = folder.path() / "clip.mp4";
    Recorder recorder;
    KORVELFlashMediaContent content;
    appendVideoAttachment(media, recorder.budget, content);

    // Each label is the mean time of its pair: 0.0 and 0.5 give 0.25, shown as 0.2. The seventh
    // frame has no partner and keeps its own time, 3.0.
    const std::vector<std::string> labels = {"<0.2 seconds>", "<1.2 seconds>", "<2.2 seconds>", "<3.0 seconds>"};
    // Four groups, the last with a single frame, each add a label and a video item.
    ASSERT_EQ(content.items.size(), 8u);
    ASSERT_EQ(content.visualGroups.size(), 4u);
    std::vector<int> shown;
    std::uint64_t retained = 0;
    for (std::size_t g = 0; g < 4; ++g) {
        EXPECT_EQ(content.items[2 * g], (JSON{{"type", "text"}, {"text", labels[g]}}));
        EXPECT_EQ(content.items[2 * g + 1], (JSON{{"type", "video"}}));
        EXPECT_EQ(content.visualGroups[g].markerTokenID, 248057);
        for (const auto& jpeg : content.visualGroups[g].frames) {
            retained += jpeg.size();
            const media::Image frame = media::decodeImage(jpeg);
            EXPECT_EQ(media::readImageHeader(jpeg).format, media::ImageFormat::jpeg);
            const mx::Array pixels = frame.pixels();
            // Reads the pixel at row 16, column 16. The offset relies on frames 32 pixels wide
            // with four bytes a pixel. Its colour tells which frame of the clip this is.
            const auto* p = pixels.data<std::uint8_t>() + (16 * 32 + 16) * 4;
            shown.push_back(media::test::frameIndex(p[0], p[1], p[2]));
        }
    }
    // Frames asked at 0.0, 0.5, …, 3.0 seconds of a 10-frame-a-second clip.
    EXPECT_EQ(shown, (std::vector<int>{0, 5, 10, 15, 20, 25, 30}));
    // A 512 MiB peak before each frame, then its JPEG retained.
    ASSERT_EQ(recorder.asked.size(), 14u);
    for (std::size_t i = 0; i < 14; i += 2) EXPECT_EQ(recorder.asked[i], 536870912u);
    // Only the JPEG bytes remain counted; the peaks asked for before each frame are not added to
    // them.
    EXPECT_EQ(recorder.budget.retainedBytes(), retained);
}

TEST(KORVELFlashVideoMediaTests, ATurnedClipGivesUprightFrames) {
    korvel::test::TemporaryFolder folder;
    media::test::writeVideo(folder.path() / "turned.mp4", {.width = 48, .height = 32, .frameCount = 2, .rotation = 90});
    KORVELFlashMedia media;
    media.reference.kind = KORVELMediaKind::video;
    media.url = folder.path() / "turned.mp4";
    Recorder recorder;
    KORVELFlashMediaContent content;
    appendVideoAttachment(media, recorder.budget, content);
    ASSERT_FALSE(content.visualGroups.empty());
    const media::ImageHeader header = media::readImageHeader(content.visualGroups[0].frames[0]);
    // Width and height are swapped against the 48 by 32 clip, so the quarter turn is already
    // applied to the JPEG's own size.
    EXPECT_EQ(header.storedWidth, 32);
    EXPECT_EQ(header.storedHeight, 48);

    // Too long, and not a video at all.
    media::test::writeVideo(folder.path() / "long.mp4", {.width = 16, .height = 16, .frameCount = 61});
    media.url = folder.path() / "long.mp4";
    EXPECT_EQ(refusal([&] { appendVideoAttachment(media, recorder.budget, content); }), "invalid_video_duration");
}

}  // namespace
}  // namespace korvel::brightarc

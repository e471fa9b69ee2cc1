/*
 * Checks that KORVELGemma4FrameVideoProcessor turns the videos and images of an input into one
 * contact sheet and hands that to the processor it wraps. The clips encode each frame's index in
 * its colour, so a test finds out which frame landed in which cell by reading one pixel at the
 * cell's centre. A processor that records its input shows what gets through the wrapper, and the
 * last test compares the wrapper's answer with that of a real processor. The processors under test
 * are built with a limit of 60, which images and video frames share.
 */
#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELMediaDecoding/ImageArrays.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELModelAdapters/KORVELGemma4FrameVideoProcessor.h"
#include "KORVELModelFixtures/Gemma4Fixtures.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELModels/Gemma4Processor.h"
#include "KORVELModels/InputMedia.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

using Processor = KORVELGemma4FrameVideoProcessor;
using ProcessorError = KORVELGemma4FrameVideoProcessor::ProcessorError;

// Clips whose frame i shows `media::test::frameColor(i)`, one frame a second unless said otherwise,
// made once per test program.
class Clips {
public:
    // The static object is made on the first call and shared by the tests of the program, so a
    // clip of the same length and rate is encoded once. std::map does not move its entries, so a
    // returned reference stays valid when later calls add clips.
    static const std::filesystem::path& seconds(int count, int framesPerSecond = 1) {
        static Clips clips;
        const auto key = std::pair{count, framesPerSecond};
        auto found = clips.paths_.find(key);
        if (found == clips.paths_.end()) {
            const std::filesystem::path path = clips.folder_ / ("clip-" + std::to_string(count) + "-" + std::to_string(framesPerSecond) + ".mp4");
            media::test::writeVideo(path, {.width = 32, .height = 32, .frameCount = count, .framesPerSecond = framesPerSecond});
            // The path is stored only after writeVideo has returned, so a clip that could not be
            // written is not remembered as present.
            found = clips.paths_.emplace(key, path).first;
        }
        return found->second;
    }

private:
    test::TemporaryFolder folder_;
    std::map<std::pair<int, int>, std::filesystem::path> paths_;
};

// Records what it is given; its answer is the number of images.
class RecordingProcessor final : public models::UserInputProcessor {
public:
    // Mutable because `prepare` is const and still has to record. A test keeps its own shared
    // pointer to the recorder in order to read this afterwards.
    mutable std::vector<models::UserInput> inputs;
    Task<models::LMInput> prepare(models::UserInput input) const override {
        inputs.push_back(input);
        models::LMInput result;
        result.text.tokens = mx::Array(std::vector<std::int32_t>{static_cast<std::int32_t>(input.images.size())}, {1});
        co_return result;
    }
};

// Runs the coroutine on a pool of one thread and blocks until the result is there. The lambda is a
// named local because a coroutine lambda reaches its captures through the lambda object, which has
// to live until the coroutine ends; waiting before the return ensures that. `input` is a copy, so
// moving it leaves the caller's untouched.
models::LMInput prepared(const models::UserInputProcessor& processor, models::UserInput input) {
    ThreadPool pool(1);
    Strand strand(pool);
    auto body = [&]() -> Task<models::LMInput> { co_return co_await processor.prepare(std::move(input)); };
    return start(strand, body()).wait();
}

// The frame shown by a picture: the frame index of its centre's colour.
int frameOf(const media::Image& image) {
    // The array is laid out as height, width, channel. For a 32 × 32 clip the sampled pixel is
    // (16, 16), well away from the edges.
    const mx::Array pixels = media::rgbArray(image);
    const std::int64_t y = pixels.shape(0) / 2;
    const std::int64_t x = pixels.shape(1) / 2;
    const std::vector<std::uint8_t> values = mx::slice(pixels, {y, x, 0}, {y + 1, x + 1, 3}).toVector<std::uint8_t>();
    return media::test::frameIndex(values[0], values[1], values[2]);
}

std::vector<int> framesOf(const std::vector<media::Image>& images) {
    std::vector<int> frames;
    for (const media::Image& image : images) frames.push_back(frameOf(image));
    return frames;
}

// The colour at the centre of cell `index` of a sheet with `columns` columns, as [r, g, b].
std::vector<std::uint8_t> cellColor(const mx::Array& sheet, std::int64_t columns, std::int64_t index) {
    // Sheets are 1024 pixels square and filled row by row. With 8 columns a cell is 128 wide, so
    // cell 59 is column 59 % 8 = 3 in row 59 / 8 = 7, read at x = 448 and y = 960. The side stays
    // a double because 1024 / 7 is not whole, and cutting it off would shift the sample further
    // with each column.
    const double side = 1024.0 / static_cast<double>(columns);
    const auto x = static_cast<std::int64_t>((static_cast<double>(index % columns) + 0.5) * side);
    const auto y = static_cast<std::int64_t>((static_cast<double>(index / columns) + 0.5) * side);
    return mx::slice(sheet, {y, x, 0}, {y + 1, x + 1, 3}).toVector<std::uint8_t>();
}

// Width comes first in the arguments, while the array's shape starts with the height.
media::Image solid(std::int64_t width, std::int64_t height, std::uint8_t value) {
    return media::imageFromArray(mx::full({height, width, 3}, value, mx::uint8));
}

models::InputImage solidInput(std::uint8_t value) { return models::DecodedImage{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, value)}; }

TEST(KORVELGemma4FrameVideoProcessorTest, VideosShareTheSlotsLeftAfterTheImages) {
    const Processor processor(std::make_shared<RecordingProcessor>(), 60);
    // One frame a second over the whole clip, or an even spread of the budget.
    EXPECT_EQ(processor.frameImages({Clips::seconds(45)}, 60).size(), 45u);
    const std::vector<media::Image> fiveMinuteFrames = processor.frameImages({Clips::seconds(300)}, 60);
    const std::vector<int> fiveMinutes = framesOf(fiveMinuteFrames);
    // Sixty of 300 frames lie about five seconds apart, and the spread has to reach both ends of
    // the clip: frame 0 and frame 299.
    ASSERT_EQ(fiveMinutes.size(), 60u);
    EXPECT_EQ(fiveMinutes.front(), 0);
    EXPECT_EQ(fiveMinutes.back(), 299);
    EXPECT_TRUE(std::is_sorted(fiveMinutes.begin(), fiveMinutes.end()));
    // Their sheet has 8 columns: the last frame in row 7, column 3, and black after it.
    const mx::Array eight = media::rgbArray(processor.contactSheet(fiveMinuteFrames));
    // Sixty tiles do not fit on 7 × 7 = 49 cells, hence 8 columns with 64 cells, of which 60 to 63
    // stay empty.
    const std::vector<std::uint8_t> lastCell = cellColor(eight, 8, 59);
    EXPECT_EQ(media::test::frameIndex(lastCell[0], lastCell[1], lastCell[2]), 299);
    EXPECT_EQ(cellColor(eight, 8, 60), (std::vector<std::uint8_t>{0, 0, 0}));
    // Two long videos split the slots; a short first one leaves the rest to the second.
    const std::vector<int> halves = framesOf(processor.frameImages({Clips::seconds(100), Clips::seconds(100)}, 60));
    EXPECT_EQ(halves.size(), 60u);
    EXPECT_EQ(std::count(halves.begin(), halves.end(), 0), 2);  // each video starts at its frame 0
    // Frame 0 at position 30 shows that the split is even: the first video has positions 0 to 29
    // and the second starts over after it.
    EXPECT_EQ(halves[30], 0);
    // The short clip uses 5 of the 60 slots and the other 55 go to the long one, whose frame 0
    // therefore stands at position 5.
    EXPECT_EQ(processor.frameImages({Clips::seconds(5), Clips::seconds(100)}, 60).size(), 60u);
    EXPECT_EQ(framesOf(processor.frameImages({Clips::seconds(5), Clips::seconds(100)}, 60))[5], 0);
    // A clip shorter than a second gives one frame; no slots read nothing.
    EXPECT_EQ(processor.frameImages({Clips::seconds(1, 2)}, 60).size(), 1u);
    EXPECT_TRUE(processor.frameImages({std::filesystem::path("/nonexistent/clip.mp4")}, 0).empty());
}

TEST(KORVELGemma4FrameVideoProcessorTest, TextPromptsGetOneChronologicalSheetAndNoNote) {
    auto recorder = std::make_shared<RecordingProcessor>();
    const Processor processor(recorder, 60);

    // 2 images and a 100 s video: the images, then 58 frames, on 8 × 8 cells.
    models::UserInput input(std::string("What happens?"), {solidInput(255), solidInput(0)}, {Clips::seconds(100)});
    // The tools have no part in the sheet. They are set to check that the rest of the input is
    // carried over.
    input.tools = nlohmann::json::array({{{"name", "tool"}}});
    const models::UserInput replaced = processor.replacingVideosWithFrames(input);
    EXPECT_EQ(std::get<std::string>(replaced.prompt), "What happens?");
    EXPECT_TRUE(replaced.videos.empty());
    EXPECT_EQ(replaced.tools, input.tools);
    ASSERT_EQ(replaced.images.size(), 1u);
    const mx::Array sheet = media::rgbArray(models::mediaImage(replaced.images[0]));
    ASSERT_EQ(sheet.shape(), (mx::Shape{1024, 1024, 3}));
    EXPECT_EQ(cellColor(sheet, 8, 0), (std::vector<std::uint8_t>{255, 255, 255}));
    // This image is as black as the background; that it took a cell of its own is shown by frame 0
    // landing in cell 2.
    EXPECT_EQ(cellColor(sheet, 8, 1), (std::vector<std::uint8_t>{0, 0, 0}));
    const std::vector<std::uint8_t> first = cellColor(sheet, 8, 2);
    EXPECT_EQ(media::test::frameIndex(first[0], first[1], first[2]), 0);
    // The 58 remaining slots run from the first to the last of the 100 frames, so cell 2 + 57 = 59
    // holds frame 99.
    const std::vector<std::uint8_t> last = cellColor(sheet, 8, 59);
    EXPECT_EQ(media::test::frameIndex(last[0], last[1], last[2]), 99);
    EXPECT_EQ(cellColor(sheet, 8, 60), (std::vector<std::uint8_t>{0, 0, 0}));  // no tile: the black background

    // One 45 s video on 7 × 7 cells of 1024/7.
    const mx::Array seven = media::rgbArray(processor.contactSheet(processor.frameImages({Clips::seconds(45)}, 60)));
    // At one frame a second the tile's number is also its frame index. Tiles 0 and 7 begin the
    // first two rows, and 44 is the last.
    for (const std::int64_t tile : {0, 7, 44}) {
        const std::vector<std::uint8_t> color = cellColor(seven, 7, tile);
        EXPECT_EQ(media::test::frameIndex(color[0], color[1], color[2]), tile) << tile;
    }

    // 70 images leave no slot: the video is never opened, and 70 tiles lie on 9 columns × 8 rows.
    std::vector<models::InputImage> images;
    // The grey level names the image: tile i has the value 100 + i, so tile 69 reads 169, and tile
    // 8, the last of the first row, reads 108. Images may go past the limit of 60, which only
    // holds back frames.
    for (int i = 0; i < 70; ++i) images.push_back(solidInput(static_cast<std::uint8_t>(100 + i)));
    const models::UserInput full(std::string("Look."), images, {std::filesystem::path("/nonexistent/clip.mp4")});
    const mx::Array crowded = media::rgbArray(models::mediaImage(processor.replacingVideosWithFrames(full).images.at(0)));
    EXPECT_EQ(cellColor(crowded, 9, 69), (std::vector<std::uint8_t>{169, 169, 169}));
    EXPECT_EQ(cellColor(crowded, 9, 8), (std::vector<std::uint8_t>{108, 108, 108}));

    // Through prepare the wrapped processor sees the sheet only.
    (void)prepared(processor, input);
    ASSERT_EQ(recorder->inputs.size(), 1u);
    EXPECT_EQ(recorder->inputs[0].images.size(), 1u);
    EXPECT_TRUE(recorder->inputs[0].videos.empty());
}

TEST(KORVELGemma4FrameVideoProcessorTest, AChatSheetGoesToTheLastMediaMessageWithTheReadingNote) {
    const Processor processor(std::make_shared<RecordingProcessor>(), 60);
    // The video is in message 0 but the last message with media is message 2, so the sheet has to
    // move away from the place of the video.
    const std::vector<models::Chat::Message> chat{
        models::Chat::Message::user("Here is a clip.", {}, {Clips::seconds(5)}),
        models::Chat::Message::assistant("I see."),
        models::Chat::Message::user("And a picture.", {solidInput(255)}),
    };
    const models::UserInput replaced = processor.replacingVideosWithFrames(models::UserInput(chat));
    const auto& messages = std::get<std::vector<models::Chat::Message>>(replaced.prompt);
    // Message 0 gives up its video and keeps its text, without the note.
    EXPECT_TRUE(messages[0].videos.empty());
    EXPECT_TRUE(messages[0].images.empty());
    EXPECT_EQ(messages[0].content, "Here is a clip.");
    ASSERT_EQ(messages[2].images.size(), 1u);
    EXPECT_EQ(messages[2].content, "And a picture." + Processor::readingNote);
    // Pins the exact wording of the note, so a change to the text has to be made here too.
    EXPECT_EQ(Processor::readingNote,
              "\n\nKORVEL represented the video as one chronological contact sheet. Read its tiles from left to right, then top to "
              "bottom, and describe the sequence as a video.");
    // The sheet has to appear in the input's own list of images as well as in the message.
    EXPECT_EQ(replaced.images.size(), 1u);
    EXPECT_TRUE(replaced.videos.empty());
    // Five frames, then the picture: six tiles on 3 columns.
    const mx::Array sheet = media::rgbArray(models::mediaImage(messages[2].images[0]));
    // In a chat the tiles follow the order of the messages, so the clip's frames fill cells 0 to 4
    // before the picture. With a plain text prompt, as in the test above, the images come first.
    const std::vector<std::uint8_t> fifth = cellColor(sheet, 3, 4);
    EXPECT_EQ(media::test::frameIndex(fifth[0], fifth[1], fifth[2]), 4);
    EXPECT_EQ(cellColor(sheet, 3, 5), (std::vector<std::uint8_t>{255, 255, 255}));
}

TEST(KORVELGemma4FrameVideoProcessorTest, SheetsLetterboxFramesAndScaleUnitFrames) {
    // A 16:9 frame alone fills the width and 9/16 of the height, centred.
    const mx::Array sheet = media::rgbArray(Processor::contactSheet({solid(64, 36, 200)}));
    // Reads the red sample of a pixel. Rows are 1024 pixels of 3 samples each, so it lies at (y ×
    // 1024 + x) × 3 in the flat array.
    const auto at = [&](std::int64_t y, std::int64_t x) { return sheet.toVector<std::uint8_t>()[static_cast<std::size_t>((y * 1024 + x) * 3)]; };
    // Enlarged 16 times, 64 × 36 becomes 1024 × 576, which leaves (1024 - 576) / 2 = 224 black
    // rows above and below. The picture covers rows 224 to 799, so 222 and 801 have to be black.
    EXPECT_EQ(at(512, 0), 200);
    EXPECT_EQ(at(512, 1023), 200);
    EXPECT_EQ(at(224, 512), 200);
    EXPECT_EQ(at(799, 512), 200);
    EXPECT_EQ(at(222, 512), 0);
    EXPECT_EQ(at(801, 512), 0);

    // Floats in the unit range are scaled to bytes: 0.5 × 255 = 127.5, which is rounded up to 128.
    // The leading dimension of 1 has to be accepted as well.
    const mx::Array unit = mx::full({1, 2, 2, 3}, 0.5f);
    EXPECT_EQ(media::rgbArray(Processor::frameImage(unit)).toVector<std::uint8_t>()[0], 128);
    // Values already on the byte scale are kept, so 100 is not multiplied by 255. This array has
    // no leading dimension.
    const mx::Array bytes = mx::full({2, 2, 3}, 100.0f);
    EXPECT_EQ(media::rgbArray(Processor::frameImage(bytes)).toVector<std::uint8_t>()[0], 100);
}

TEST(KORVELGemma4FrameVideoProcessorTest, NothingToShowIsAnEmptyVideo) {
    const Processor processor(std::make_shared<RecordingProcessor>(), 60);
    const std::string expected = "The selected video contains no decodable frames.";
    const std::vector<models::Chat::Message> plain{models::Chat::Message::user("Hello")};
    // A chat with neither images nor videos leaves nothing for a sheet, and that is reported with
    // the same error as a clip without frames.
    const auto noMedia = test::thrownError<ProcessorError>([&] { processor.replacingVideosWithFrames(models::UserInput(plain)); });
    ASSERT_TRUE(noMedia);
    EXPECT_EQ(noMedia->description(), expected);

    test::TemporaryFolder folder;
    // This container exists and has a video stream, so the error has to come from finding no frame
    // in it and not from a missing file.
    media::test::writeUndecodableVideo(folder / "broken.mkv");
    // Each entry is a call that must throw. The first one holds `folder` by reference, so the
    // folder has to outlive the list. In the third, the usable first picture does not save the
    // sheet.
    const std::vector<std::function<void()>> empty{
        [&] { processor.frameImages({folder / "broken.mkv"}, 60); },
        // An image cropped to zero width has an empty extent; a colour fills the infinite plane.
        [] { Processor::contactSheet({solid(8, 8, 10).cropped({0, 0, 0, 8})}); },
        [] { Processor::contactSheet({solid(8, 8, 10), media::Image::solidColor({1, 1, 1, 1})}); },
        [] { Processor::contactSheet({}); },
    };
    for (std::size_t i = 0; i < empty.size(); ++i) {
        const auto error = test::thrownError<ProcessorError>(empty[i]);
        // Checked before the description is read, since a call that threw nothing leaves no error
        // to look at. The index names the failing case.
        ASSERT_TRUE(error) << i;
        EXPECT_EQ(error->description(), expected) << i;
    }
}

TEST(KORVELGemma4FrameVideoProcessorTest, WithoutVideosTheWrappedProcessorAnswersAlone) {
    // The tokenizer below comes from the model fixtures, so without their folder the test is
    // skipped and does not fail.
    if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
    models::Gemma4ProcessorConfiguration configuration;
    configuration.processorClass = "Gemma4Processor";
    configuration.imageProcessor.patchSize = 16;
    configuration.imageProcessor.poolingKernelSize = 3;
    configuration.imageProcessor.maxSoftTokens = 8;
    auto images = std::make_shared<models::Gemma4Processor>(configuration, models::fixtures::sharedGemma4TokenizerLoader().load({}));
    const Processor processor(images, 60);
    // An image but no video: the case in which the picture has to pass through as it is and not as
    // a sheet.
    const models::UserInput input({models::Chat::Message::user("What is this?", {solidInput(30)})});
    // The wrapped processor is asked directly, and its answer is the reference for the one that
    // comes through the wrapper. A sheet or an added note on the way would change the tokens,
    // pixels or grids compared below.
    const models::LMInput wrapped = images->prepareNow(input);
    const models::LMInput through = prepared(processor, input);
    EXPECT_TRUE(mx::array_equal(through.text.tokens, wrapped.text.tokens));
    // The lines after this read through `image`, so the test has to stop here if there is none.
    ASSERT_TRUE(through.image);
    EXPECT_TRUE(mx::array_equal(through.image->pixels, wrapped.image->pixels));
    EXPECT_EQ(through.image->grids, wrapped.image->grids);
}

}  // namespace
}  // namespace korvel

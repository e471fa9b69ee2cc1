/*
 * Tests the path from encoded image bytes to normalised vision input: choosing a target size,
 * reading the configuration, decoding, drawing over white and scaling to the range -1 to 1. Images
 * are made in memory, so the expected pixels and byte counts can be worked out by hand. Several
 * tests also pass the two hooks of load, one told of bytes before they are allocated and one
 * called around the frames, to pin down when work happens and that refusals come before it.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELBrightArcNative/Qwen4ExpImageProcessor44.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc {
namespace {

using korvel::test::thrownError;
using media::test::Bytes;
using Case = BrightArcVisionError44::Case;
using Processor = Qwen4ExpImageProcessor44;

// Between 4096 (64 × 64) and 1048576 (1024 × 1024) pixels, with patches of 16 merged 2 by 2. The
// sides of a target are therefore multiples of 32, the unit behind the sizes expected below.
const BrightArcImageConfiguration44 standard{4096, 1048576, 16, 2, 2};

// Gives the kind of vision error an operation throws, or nothing if it throws none. An empty
// optional equals no Case, so comparing with a Case also fails when the error is missing.
template <class Operation>
std::optional<Case> failure(Operation&& operation) {
    const auto error = thrownError<BrightArcVisionError44>(operation);
    return error ? std::optional(error->kind()) : std::nullopt;
}

// A PNG of one colour.
Bytes solidPNG(int width, int height, std::array<std::uint8_t, 4> rgba) {
    // Rows come first in the array shape, height × width × 4, although the parameters name the
    // width first.
    Bytes pixels;
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return media::encodePNG(mx::Array(pixels, {height, width, 4}));
}

std::vector<float> values(const mx::Array& a) { return a.toVector<float>(); }

TEST(Qwen4ExpImageProcessorTests, TargetSizesKeepTheAspectWithinTheBounds) {
    struct Example {
        std::int64_t width, height;
        std::optional<std::int64_t> limit;
        std::int64_t maximum;
        Processor::Size expected;
    };
    // 1920 × 1080 is too large by a factor of 1.40625 a side: 1365.3 and 768 round down to
    // multiples of 32, 1344 and 768. 16 × 16 is too small and grows by 4 to 64 × 64. 6400 × 32
    // cannot shrink its short side below 32, so the long one is cut to 65536 / 32 = 2048.
    const Example examples[] = {
        {1920, 1080, {}, 1048576, {1344, 768}},
        {640, 480, {}, 1048576, {640, 480}},
        {16, 16, {}, 1048576, {64, 64}},
        {48, 48, {}, 1048576, {64, 64}},
        {1000, 1000, {}, 1048576, {992, 992}},
        {1000, 1000, 262144, 1048576, {512, 512}},
        {10, 2000, {}, 1048576, {32, 2016}},
        {6400, 32, {}, 65536, {2048, 32}},
        {32, 6400, {}, 65536, {32, 2048}},
        {4000, 3000, {}, 1048576, {1152, 864}},
        // 48 / 32 = 1.5 rounds away from zero, to 64.
        {48, 80, {}, 1048576, {64, 96}},
    };
    for (const Example& e : examples) {
        BrightArcImageConfiguration44 configuration = standard;
        configuration.maximumPixels = e.maximum;
        EXPECT_EQ(Processor::targetSize(e.width, e.height, configuration, e.limit), e.expected) << e.width << " × " << e.height;
    }
    // A limit of 1000 is below one 32 × 32 block of 1024 pixels. 10 × 2001 is just past the side
    // ratio of 200, which 10 × 2000 above still meets. Zero and negative sides are refused as
    // well.
    for (const auto& [w, h, limit] : std::vector<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>>{
             {100, 100, 1000}, {10, 2001, std::nullopt}, {0, 10, std::nullopt}, {10, -1, std::nullopt}}) {
        EXPECT_EQ(failure([&, w = w, h = h, limit = limit] { Processor::targetSize(w, h, standard, limit); }), Case::invalidDimensions)
            << w << " × " << h;
    }
}

TEST(Qwen4ExpImageProcessorTests, ConfigurationFilesAreCheckedInFull) {
    const JSON valid = JSON::parse(R"({"size": {"shortest_edge": 4096, "longest_edge": 1048576}, "patch_size": 16,
        "merge_size": 2, "temporal_patch_size": 2, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
        "do_resize": true})");
    korvel::test::TemporaryFolder folder;
    // The video file differs in its upper bound alone, so the two loads below show that each reads
    // its own file.
    JSON video = valid;
    video["size"]["longest_edge"] = 65536;
    writeFileAtomically(folder.path() / "preprocessor_config.json", valid.dump());
    writeFileAtomically(folder.path() / "video_preprocessor_config.json", video.dump());
    EXPECT_EQ(BrightArcImageConfiguration44::load(folder.path()), standard);
    EXPECT_EQ(BrightArcImageConfiguration44::loadVideo(folder.path()), (BrightArcImageConfiguration44{4096, 65536, 16, 2, 2}));

    struct Change {
        const char* name;
        std::function<void(JSON&)> apply;
    };
    // Each change spoils one thing in a valid configuration. The fractional height is a member the
    // valid file does not even have, yet it is refused, so the whole size object is checked and
    // not just the two edges.
    const Change changes[] = {
        {"mean", [](JSON& j) { j["image_mean"] = {0.48, 0.45, 0.4}; }},
        {"std of two", [](JSON& j) { j["image_std"] = {0.5, 0.5}; }},
        {"shortest 0", [](JSON& j) { j["size"] = {{"shortest_edge", 0}, {"longest_edge", 100}}; }},
        {"longest below shortest", [](JSON& j) { j["size"] = {{"shortest_edge", 200}, {"longest_edge", 100}}; }},
        {"a fractional size member", [](JSON& j) { j["size"]["height"] = 1.5; }},
        {"no longest", [](JSON& j) { j["size"].erase("longest_edge"); }},
        {"no merge size", [](JSON& j) { j.erase("merge_size"); }},
        {"patch 14", [](JSON& j) { j["patch_size"] = 14; }},
        {"patch as text", [](JSON& j) { j["patch_size"] = "16"; }},
        {"temporal 1", [](JSON& j) { j["temporal_patch_size"] = 1; }},
        {"not an object", [](JSON& j) { j = JSON::array({1}); }},
    };
    for (const Change& change : changes) {
        // A fresh copy for each change keeps the faults from adding up.
        JSON changed = valid;
        change.apply(changed);
        EXPECT_EQ(failure([&] { BrightArcImageConfiguration44::decode(changed); }), Case::invalidConfiguration) << change.name;
    }
    JSON whole = valid;
    // A whole number written as a float is accepted, unlike the text "16" above.
    whole["patch_size"] = 16.0;
    EXPECT_EQ(BrightArcImageConfiguration44::decode(whole), standard);

    // Read and syntax errors are not configuration errors.
    korvel::test::TemporaryFolder empty;
    EXPECT_TRUE(thrownError<FileError>([&] { BrightArcImageConfiguration44::load(empty.path()); }));
    writeFileAtomically(empty.path() / "preprocessor_config.json", "{\"size\": ");
    EXPECT_TRUE(thrownError<JSONReaderError>([&] { BrightArcImageConfiguration44::load(empty.path()); }));
}

TEST(Qwen4ExpImageProcessorTests, ALargeTurnedJPEGIsDecodedSmallAndUpright) {
    // Stored 3000 × 4000, orientation 6 (shown turned a quarter clockwise): the stored top-left
    // quarter is red, the rest blue, so the shown picture is red at its top right.
    const int width = 3000, height = 4000;
    Bytes samples(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool red = x < width / 2 && y < height / 2;
            // The green byte is not written and stays at the zero the buffer was created with.
            std::uint8_t* p = &samples[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = red ? 255 : 0;
            p[2] = red ? 0 : 255;
        }
    }
    const Bytes jpeg = media::test::makeJPEG({.width = width, .height = height, .orientation = 6}, samples);
    std::vector<std::uint64_t> asked;
    const BrightArcVisionInput44 input = Processor::load(jpeg, standard, std::nullopt, [&](std::uint64_t b) { asked.push_back(b); }, {});
    // Upright, the picture is 4000 × 3000, which the size table above maps to 1152 × 864. The axes
    // are batch, frame, height, width and colour.
    EXPECT_EQ(input.pixels.shape(), (mx::Shape{1, 2, 864, 1152, 3}));
    EXPECT_EQ(input.pixels.dtype(), mx::bfloat16);
    // 864 / 16 = 54 and 1152 / 16 = 72 patches, with the two frames making one step in time.
    // Merging 2 by 2 leaves 27 × 36 tokens.
    EXPECT_EQ(input.grid, (Qwen4ExpVisionGrid{1, 54, 72}));
    EXPECT_EQ(input.visualTokenCount(), 27 * 36);
    // The target's 32 bytes a pixel, then a bitmap decoded at half size (2000 × 1500 covers the
    // target; a quarter would not).
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{1152 * 864 * 32, 2000 * 1500 * 4}));
    const auto pixel = [&](std::int64_t x, std::int64_t y) {
        return values(mx::slice(input.pixels, {0, 0, y, x, 0}, {1, 1, y + 1, x + 1, 3}));
    };
    // JPEG is lossy, so colours may be off by 0.05 on a scale from -1 to 1.
    const auto near = [](const std::vector<float>& a, const std::vector<float>& b) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(a[i] - b[i]) > 0.05f) return false;
        }
        return true;
    };
    // Together the three points fix the orientation: without the turn red would be at the top
    // left, and turned the other way at the bottom left.
    EXPECT_TRUE(near(pixel(1100, 50), {1, -1, -1}));
    EXPECT_TRUE(near(pixel(50, 50), {-1, -1, 1}));
    EXPECT_TRUE(near(pixel(1100, 800), {-1, -1, 1}));
}

TEST(Qwen4ExpImageProcessorTests, PixelsAreDrawnOverWhiteAndNormalised) {
    struct Example {
        const char* name;
        std::array<std::uint8_t, 4> rgba;
        float expected;
    };
    // Transparent pixels of any colour end as white.
    const Example examples[] = {{"transparent", {30, 60, 90, 0}, 1.0f}, {"black", {0, 0, 0, 255}, -1.0f}, {"white", {255, 255, 255, 255}, 1.0f}};
    for (const Example& example : examples) {
        // 40 × 72 would round to 32 × 64, which is under 4096 pixels. It is scaled up by about
        // 1.19 instead, to 47.7 × 85.9, and rounded up to 64 × 96.
        const BrightArcVisionInput44 input = Processor::load(solidPNG(40, 72, example.rgba), standard, std::nullopt, {}, {});
        EXPECT_EQ(input.pixels.shape(), (mx::Shape{1, 2, 96, 64, 3})) << example.name;
        // Exact equality works here: 1 and -1 have exact bfloat16 values, and resizing a flat
        // colour must not change it.
        EXPECT_EQ(values(input.pixels), std::vector<float>(2 * 96 * 64 * 3, example.expected)) << example.name;
    }
    // Grey 51 is 51 / 127.5 − 1 = −0.6, rounded to bfloat16; half-transparent black over white is 128.
    const auto single = [](std::array<std::uint8_t, 4> rgba) {
        // 64 × 64 is already a valid target, so the pixel is not altered by scaling. The first
        // colour channel of the first pixel stands for the picture.
        return values(mx::slice(Processor::load(solidPNG(64, 64, rgba), standard, std::nullopt, {}, {}).pixels,
                                {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}))[0];
    };
    // Between 0.5 and 1 bfloat16 has steps of 1/256; 0.6 is 153.6 steps and rounds to 154, which
    // is 0.6015625.
    EXPECT_EQ(single({51, 51, 51, 255}), -0.6015625f);
    EXPECT_EQ(single({0, 0, 0, 127}), values(mx::astype(mx::Array(128.0f / 127.5f - 1.0f), mx::bfloat16))[0]);

    // One frame is used twice; a second frame is drawn at the first's size.
    Bytes gradient = media::test::gradientSamples(96, 64, 4);
    // Sets each alpha byte to opaque, so that no white shows through the gradient.
    for (std::size_t i = 3; i < gradient.size(); i += 4) gradient[i] = 255;
    const Bytes first = media::encodePNG(mx::Array(gradient, {64, 96, 4}));
    const BrightArcVisionInput44 one = Processor::load(first, standard, std::nullopt, {}, {});
    const auto frame = [](const mx::Array& pixels, std::int64_t t) {
        return mx::slice(pixels, {0, t, 0, 0, 0}, {1, t + 1, pixels.shape(2), pixels.shape(3), 3});
    };
    EXPECT_TRUE(mx::array_equal(frame(one.pixels, 0), frame(one.pixels, 1)));
    // 20 × 300 has quite another shape than the first frame's 96 × 64. It is stretched to fill
    // that size: the frame is black throughout, with no white border.
    const Bytes second = solidPNG(20, 300, {0, 0, 0, 255});
    const BrightArcVisionInput44 two = Processor::load({first, second}, standard, std::nullopt, {}, {});
    EXPECT_EQ(two.pixels.shape(), (mx::Shape{1, 2, 64, 96, 3}));
    EXPECT_TRUE(mx::array_equal(frame(two.pixels, 0), frame(one.pixels, 0)));
    EXPECT_EQ(values(frame(two.pixels, 1)), std::vector<float>(64 * 96 * 3, -1.0f));
}

TEST(Qwen4ExpImageProcessorTests, RefusesFrameCountsAndFilesBeforeUsingThem) {
    const Bytes png = solidPNG(8, 8, {1, 2, 3, 255});
    int hookCalls = 0;
    const BeforeAllocation count = [&](std::uint64_t) { ++hookCalls; };
    const Processor::SafetyCheck check = [&] { ++hookCalls; };
    BrightArcImageConfiguration44 temporalOne = standard;
    temporalOne.temporalPatchSize = 1;
    using Frames = std::vector<std::span<const std::uint8_t>>;
    // One or two frames are taken, so three and none are refused, as is a configuration with a
    // temporal patch of 1.
    EXPECT_EQ(failure([&] { Processor::load(Frames{png, png, png}, standard, std::nullopt, count, check); }), Case::invalidPixelShape);
    EXPECT_EQ(failure([&] { Processor::load(Frames{}, standard, std::nullopt, count, check); }), Case::invalidPixelShape);
    EXPECT_EQ(failure([&] { Processor::load(png, temporalOne, std::nullopt, count, check); }), Case::invalidPixelShape);
    // Neither hook ran, so these refusals came before a check was made or memory was announced.
    EXPECT_EQ(hookCalls, 0);

    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
    // The animated WebP is a proper file, refused for having more than one frame. The cut PNG
    // keeps 40 bytes, which hold the 8-byte signature and the 25-byte header chunk: its size can
    // be read but its pixels cannot.
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"two-frame animated WebP", media::test::makeAnimatedWebP(8, 8, {{255, 0, 0, 255}, {0, 0, 255, 255}})},
        {"no image", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"GIF", gif},
        {"truncated PNG", Bytes(png.begin(), png.begin() + 40)},
    };
    for (const auto& [name, bytes] : bad) {
        // Gives the lambda an ordinary reference to capture in place of the structured binding.
        const Bytes& file = bytes;
        EXPECT_EQ(failure([&] { Processor::load(file, standard, std::nullopt, {}, {}); }), Case::invalidImage) << name;
    }
    // An extra limit below one merged patch leaves no target.
    EXPECT_EQ(failure([&] { Processor::load(png, standard, 1000, {}, {}); }), Case::invalidDimensions);
}

TEST(Qwen4ExpImageProcessorTests, HooksRunAroundEachFrameAndStopIt) {
    const Bytes first = solidPNG(64, 64, {0, 0, 0, 255});
    const Bytes second = solidPNG(32, 32, {0, 0, 0, 255});
    std::vector<std::string> events;
    const BeforeAllocation record = [&](std::uint64_t bytes) { events.push_back(std::to_string(bytes)); };
    const Processor::SafetyCheck check = [&] { events.push_back("check"); };
    // The second picture is 32 × 32 but is drawn at the first one's size, so its target costs the
    // same 131072 bytes while its bitmap takes 32 × 32 × 4 = 4096.
    Processor::load({first, second}, standard, std::nullopt, record, check);
    // Before the call, then before and after each frame; before each bitmap the target's
    // 64 × 64 × 32 bytes and the decoded bitmap's own.
    EXPECT_EQ(events, (std::vector<std::string>{"check", "check", "131072", "16384", "check", "check", "131072", "4096", "check"}));

    struct Stop : Error {
        std::string description() const override { return "stop"; }
    };
    int checks = 0;
    EXPECT_TRUE(thrownError<Stop>([&] {
        Processor::load({first, second}, standard, std::nullopt, {}, [&] {
            // The third check is the one after the first frame. An error thrown there must come
            // out unchanged and end the load, so the count stays at 3 instead of reaching 5.
            if (++checks == 3) throw Stop();
        });
    }));
    EXPECT_EQ(checks, 3);
    std::stop_source stop;
    // Requested before the load starts, so the token is already stopped when it is first looked
    // at.
    stop.request_stop();
    EXPECT_TRUE(thrownError<CancellationError>([&] { Processor::load(first, standard, std::nullopt, {}, {}, stop.get_token()); }));
}

TEST(Qwen4ExpImageProcessorTests, AHugePictureInATinyFileIsRefusedWithoutMemory) {
    // A PNG whose header claims 20000 × 20000: a few hundred bytes.
    Bytes png = solidPNG(8, 8, {0, 0, 0, 255});
    // Writes a number with its high byte first, as PNG stores it. Offsets 16 and 20 are the width
    // and height in the header chunk.
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) png[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    put(16, 20000);
    put(20, 20000);
    // The header chunk's checksum covers its type and data, bytes 12 to 28, and is stored at 29.
    // It has to be computed again after the size is changed, or a decoder could refuse the file as
    // damaged and the size would not be tested.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put(29, ~crc);
    const std::size_t before = mx::get_active_memory();
    std::uint64_t asked = 0;
    EXPECT_EQ(failure([&] { Processor::load(png, standard, std::nullopt, [&](std::uint64_t b) { asked += b; }, {}); }),
              Case::invalidImage);
    // At 4 bytes a pixel the bitmap would take 1.6 GB. The hook was asked for nothing and active
    // memory is unchanged, so the refusal rests on the header alone.
    EXPECT_EQ(asked, 0u);
    EXPECT_EQ(mx::get_active_memory(), before);
}

}  // namespace
}  // namespace korvel::brightarc

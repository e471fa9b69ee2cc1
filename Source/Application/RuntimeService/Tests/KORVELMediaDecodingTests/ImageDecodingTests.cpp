/*
 * Checks the decoding of PNG, JPEG and WebP bytes into RGBA images, mostly against a reference
 * decoder run on the same generated files. Lossless formats must match exactly, while JPEG and
 * lossy WebP may differ by one level per channel. Other tests patch headers so that a small file
 * claims a huge size, or damage files at random, to show that decoding ends in an image or a
 * `MediaDecodingError`. Headers can be read without decoding, and their size, orientation, frame
 * count and alpha must agree with the file or the decoded picture. Generated data uses fixed
 * seeds, so failures can be repeated.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "ImageTestSupport.h"
#include "KORVELArray/Memory.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/MediaDecodingError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "PILOracle.h"

namespace korvel::media::test {
namespace {

using Kind = MediaDecodingError::Kind;

std::string describe(const PNGSpec& picture) {
    return "colour type " + std::to_string(picture.colorType) + ", depth " + std::to_string(picture.bitDepth) +
           (picture.interlaced ? ", interlaced" : "") + (picture.transparency ? ", tRNS" : "");
}

// Empty when the bytes decode. Callers check for a value before they read the kind, except where a
// refusal is taken for granted.
std::optional<MediaDecodingError> decodingError(const Bytes& bytes) {
    return korvel::test::thrownError<MediaDecodingError>([&] { decodeImage(bytes); });
}

// Computes the CRC that PNG chunks carry, bit by bit and without a table. An empty range gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its numbers with the highest byte first. Four bytes are overwritten in place from
// `at`, so they must already exist in the buffer.
void putBigEndian32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A valid PNG whose IHDR (with a correct CRC) claims width × height.
Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
    Bytes png = makePNG({});
    // The 8-byte signature is followed by the chunk's length and type, four bytes each, so the
    // width is at byte 16 and the height at byte 20.
    putBigEndian32(png, 16, width);
    putBigEndian32(png, 20, height);
    // The checksum covers the type and the 13 data bytes, 17 in all from byte 12. It has to be
    // computed after both sides are written, or the header would be rejected as damaged before its
    // size is looked at.
    putBigEndian32(png, 29, crc32(&png[12], 17));
    return png;
}

// A valid JPEG whose frame header claims width × height.
Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
    Bytes jpeg = makeJPEG({.width = 16, .height = 16}, gradientSamples(16, 16, 3));
    // The search starts after the two-byte start marker, and the bound keeps the furthest write,
    // at `i + 8`, inside the buffer.
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        // 0xFFC0 opens a baseline frame header. Two length bytes and one precision byte come next,
        // so the height starts at `i + 5` and the width at `i + 7`.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    }
    // `ADD_FAILURE` records the failure and carries on, which suits a helper that returns a value;
    // the `ASSERT` macros need a void function.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// An animated WebP header whose canvas claims width × height.
Bytes webpClaiming(std::uint32_t width, std::uint32_t height) {
    // The `VP8X` chunk has ten data bytes: flags, of which 0x02 means animation, three reserved
    // bytes, and two sides of three bytes each that the loop adds.
    Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
    // The canvas is stored as each side minus one in 24 bits, lowest byte first: 60,000 is written
    // as 59,999. A side of 0 would wrap around.
    for (const std::uint32_t side : {width - 1, height - 1}) {
        for (int i = 0; i < 3; ++i) webp.push_back(static_cast<std::uint8_t>(side >> (8 * i)));
    }
    webp.insert(webp.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The RIFF size leaves out the first eight bytes and depends on the final length, so it is
    // filled in last: 44 bytes in total give 36.
    const auto riffSize = static_cast<std::uint32_t>(webp.size() - 8);
    for (int i = 0; i < 4; ++i) webp[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    return webp;
}

TEST(ImageDecoding, PNGOfEveryColourTypeAndDepthMatchesTheReference) {
    // Colour types are PNG's own numbers: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA.
    // Grey at 16 bits is left to the next test, which compares with the stored samples instead of
    // the reference.
    const std::vector<PNGSpec> cases = {
        {.colorType = 0, .bitDepth = 1},
        {.colorType = 0, .bitDepth = 2},
        {.colorType = 0, .bitDepth = 4},
        {.colorType = 0, .bitDepth = 8},
        {.colorType = 0, .bitDepth = 8, .transparency = true},
        {.colorType = 2, .bitDepth = 8},
        {.colorType = 2, .bitDepth = 8, .interlaced = true},
        {.colorType = 2, .bitDepth = 8, .transparency = true},
        {.colorType = 2, .bitDepth = 16},
        {.colorType = 3, .bitDepth = 1},
        {.colorType = 3, .bitDepth = 2},
        {.colorType = 3, .bitDepth = 4, .transparency = true},
        {.colorType = 3, .bitDepth = 8},
        {.colorType = 3, .bitDepth = 8, .interlaced = true, .transparency = true},
        {.colorType = 4, .bitDepth = 8},
        {.colorType = 4, .bitDepth = 16},
        {.colorType = 6, .bitDepth = 8},
        {.colorType = 6, .bitDepth = 8, .interlaced = true},
        {.colorType = 6, .bitDepth = 16},
    };
    std::vector<Bytes> files;
    for (const auto& picture : cases) files.push_back(makePNG(picture));
    // All files go to the reference in one call, and the results are matched to the cases by
    // index.
    const auto reference = referenceDecode(files);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(describe(cases[i]));
        // An error in the reference stops the test here, so it is not mistaken for a difference in
        // the decoder.
        ASSERT_EQ(reference[i].error, "");
        const Image image = decodeImage(files[i]);
        // No case sets a size, so this is the default of `PNGSpec`. A width of 23 is not a
        // multiple of 8, so at one bit per pixel each row ends in a partly used byte.
        EXPECT_EQ(image.extent(), (Rect{0, 0, 23, 17}));
        EXPECT_EQ(pixelBytes(image), reference[i].pixels);
    }
}

TEST(ImageDecoding, SixteenBitGreyKeepsTheHighByte) {
    const Bytes png = makePNG({.width = 5, .height = 3, .colorType = 0, .bitDepth = 16, .seed = 9});
    // The same seed and byte count reproduce the samples inside the file. Sample i occupies bytes
    // 2i and 2i + 1, and its high byte comes first, so a sample of 0x12FF must give 0x12 and not
    // be rounded up to 0x13.
    const Bytes samples = randomBytes(5 * 2 * 3, 9);  // what makePNG stored, big-endian
    const Bytes pixels = pixelBytes(decodeImage(png));
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(pixels[i * 4], samples[i * 2]) << i;
        EXPECT_EQ(pixels[i * 4 + 1], samples[i * 2]) << i;
        EXPECT_EQ(pixels[i * 4 + 3], 255) << i;
    }
}

TEST(ImageDecoding, JPEGInGreyRGBAndCMYKMatchesTheReferenceWithinOne) {
    struct Case {
        const char* name;
        JPEGSpec picture;
    };
    const Case cases[] = {
        {"grey", {.width = 40, .height = 30, .components = 1}},
        {"RGB", {.width = 40, .height = 30, .components = 3}},
        {"RGB progressive", {.width = 41, .height = 29, .components = 3, .progressive = true}},
        {"CMYK", {.width = 40, .height = 30, .components = 4}},
    };
    std::vector<Bytes> files;
    for (const auto& c : cases) files.push_back(makeJPEG(c.picture, gradientSamples(c.picture.width, c.picture.height, c.picture.components)));
    const auto reference = referenceDecode(files);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(reference[i].error, "");
        // Decoders may round the inverse transform and the colour conversion differently, so a
        // difference of one level is accepted where PNG must be exact.
        const Difference d = difference(pixelBytes(decodeImage(files[i])), reference[i].pixels);
        EXPECT_TRUE(d.sameSize);
        EXPECT_LE(d.largest, 1);
    }
}

TEST(ImageDecoding, JPEGIsTurnedUprightByItsEXIFOrientation) {
    std::vector<Bytes> files;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        files.push_back(makeJPEG({.width = 24, .height = 16, .orientation = orientation}, gradientSamples(24, 16, 3)));
    }
    // The reference has to apply the orientation too, or it would return the picture as stored.
    const auto reference = referenceDecode(files, /*transpose=*/true);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const Bytes& file = files[orientation - 1];
        const ImageHeader header = readImageHeader(file);
        EXPECT_EQ(header.orientation, orientation);
        const Image image = decodeImage(file);
        // Orientations 5 to 8 include a quarter turn, so a stored 24 × 16 is displayed as 16 × 24.
        // `header.width()` already gives the displayed side.
        const std::int64_t expectedWidth = orientation >= 5 ? 16 : 24;
        EXPECT_EQ(header.width(), expectedWidth);
        EXPECT_EQ(pixelWidth(image), expectedWidth);
        EXPECT_EQ(pixelWidth(image), reference[orientation - 1].width);
        EXPECT_EQ(pixelHeight(image), reference[orientation - 1].height);
        EXPECT_LE(difference(pixelBytes(image), reference[orientation - 1].pixels).largest, 1);
    }
}

TEST(ImageDecoding, WebPLosslessIsExactAndLossyMatchesTheReference) {
    // Setting the lowest bit of each fourth byte turns an alpha of 0 into 1, so no pixel is fully
    // transparent and the lossless round trip can be compared with the input itself.
    Bytes rgba = randomBytes(31 * 19 * 4, 4);
    // The encoder may change the colour of fully transparent pixels.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] |= 1;
    const std::vector<Bytes> files = {makeWebP(31, 19, rgba, /*lossless=*/true),
                                      makeWebP(31, 19, gradientSamples(31, 19, 4), /*lossless=*/false)};
    const auto reference = referenceDecode(files);
    const Bytes lossless = pixelBytes(decodeImage(files[0]));
    EXPECT_EQ(lossless, rgba);
    EXPECT_EQ(lossless, reference[0].pixels);
    EXPECT_LE(difference(pixelBytes(decodeImage(files[1])), reference[1].pixels).largest, 1);
}

TEST(ImageDecoding, AnimatedWebPGivesItsFirstFrame) {
    // The two frames have their red and blue swapped, so returning the second one would be
    // noticed.
    const Bytes file = makeAnimatedWebP(12, 10, {{200, 10, 10, 255}, {10, 10, 200, 255}});
    const ImageHeader header = readImageHeader(file);
    EXPECT_TRUE(header.animated);
    const Bytes pixels = pixelBytes(decodeImage(file));
    EXPECT_EQ(pixelAt(pixels, 12, 5, 5), (std::array<std::uint8_t, 4>{200, 10, 10, 255}));
    EXPECT_EQ(pixels, referenceDecode({file})[0].pixels);
}

TEST(ImageDecoding, HeadersCountTheFramesOfAnimations) {
    EXPECT_EQ(readImageHeader(makeAnimatedWebP(12, 10, {{200, 10, 10, 255}, {10, 10, 200, 255}})).frameCount, 2);
    // A still picture counts as one frame, not zero. The 64 bytes are 4 × 4 pixels of four
    // channels.
    EXPECT_EQ(readImageHeader(makeWebP(4, 4, Bytes(64, 255), true)).frameCount, 1);
    EXPECT_EQ(readImageHeader(makePNG({})).frameCount, 1);
    EXPECT_EQ(readImageHeader(makeJPEG({.width = 8, .height = 8}, gradientSamples(8, 8, 3))).frameCount, 1);
    // An animation control chunk (3 frames, endless play) between IHDR and the image data.
    Bytes apng = makePNG({});
    // The layout is a length of 8, the type, the frame count, the play count where 0 means
    // endless, and four bytes held free for the checksum.
    Bytes chunk = {0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    // The checksum leaves out the length: it covers the type and eight data bytes, 12 in all from
    // byte 4, and goes to byte 16.
    putBigEndian32(chunk, 16, crc32(&chunk[4], 12));
    // The signature takes 8 bytes and the whole IHDR chunk 25, so byte 33 is the first position
    // after it. Only the control chunk is added, so the count of 3 must come from there.
    apng.insert(apng.begin() + 33, chunk.begin(), chunk.end());
    const ImageHeader header = readImageHeader(apng);
    EXPECT_TRUE(header.animated);
    EXPECT_EQ(header.frameCount, 3);
}

TEST(ImageDecoding, JPEGShrinksWhileDecodedOnlyAsFarAsTheTargetAllows) {
    // Stored 64 × 48, turned a quarter: displayed 48 × 64.
    const Bytes file = makeJPEG({.width = 64, .height = 48, .orientation = 6}, gradientSamples(64, 48, 3));
    const ImageHeader header = readImageHeader(file);
    struct Case {
        std::int64_t width, height;
        int reduction;
    };
    // The result is the largest of 1, 2, 4 and 8 whose reduced picture still covers the target on
    // both sides. At 8 the picture is 6 × 8, which fits the first target exactly; a width of 7 is
    // one too many, so 4 is chosen, giving 12 × 16. A target larger than the picture gives 1.
    const Case cases[] = {{6, 8, 8}, {7, 8, 4}, {12, 16, 4}, {13, 16, 2}, {24, 32, 2}, {25, 32, 1}, {48, 64, 1}, {96, 96, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(coveringReduction(header, c.width, c.height), c.reduction) << c.width << " × " << c.height;
    }
    const Image full = decodeImage(file);
    for (const int reduction : {2, 4, 8}) {
        SCOPED_TRACE(reduction);
        const Image reduced = decodeImage(file, reduction);
        ASSERT_EQ(pixelWidth(reduced), 48 / reduction);
        ASSERT_EQ(pixelHeight(reduced), 64 / reduction);
        // The same picture, upright: compare with the full decode at matching points.
        const Bytes small = pixelBytes(reduced);
        const Bytes large = pixelBytes(full);
        // The point lies in the last column but near the top, so a picture that was mirrored or
        // left unturned would show another part of the gradient. At a reduction of 8 it is (5, 2),
        // which is compared with (44, 20), the middle of the matching 8 × 8 block.
        const std::int64_t x = 48 / reduction - 1, y = 2;
        const auto a = pixelAt(small, 48 / reduction, x, y);
        const auto b = pixelAt(large, 48, x * reduction + reduction / 2, y * reduction + reduction / 2);
        // A reduced pixel stands for a whole block while the full picture is sampled at a single
        // point, hence the wide margin.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], 24) << c;
    }
    // An odd side rounds up.
    EXPECT_EQ(reducedSide(45, 8), 6);
    // 45 / 8 is 5.6 and becomes 6, so the decoder has to agree with `reducedSide` on partly filled
    // blocks.
    EXPECT_EQ(pixelWidth(decodeImage(makeJPEG({.width = 45, .height = 9}, gradientSamples(45, 9, 3)), 8)), 6);
    // Only a JPEG shrinks.
    const auto error = korvel::test::thrownError<MediaDecodingError>([] { decodeImage(makePNG({}), 2); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidOperation);
}

TEST(ImageDecoding, HeadersTellWhetherTheFileStoresTransparency) {
    struct Case {
        const char* name;
        Bytes file;
        bool alpha;
    };
    const Bytes rgba = randomBytes(8 * 8 * 4, 3);
    // The positional PNG values are width, height, colour type, depth, interlacing and tRNS.
    // Transparency counts in whichever way it is stored: as a channel (types 4 and 6) or as a tRNS
    // chunk beside an RGB or palette picture.
    const Case cases[] = {
        {"PNG RGB", makePNG({8, 8, 2}), false},
        {"PNG RGBA", makePNG({8, 8, 6}), true},
        {"PNG grey and alpha", makePNG({8, 8, 4}), true},
        {"PNG RGB with tRNS", makePNG({8, 8, 2, 8, false, true}), true},
        {"PNG palette", makePNG({8, 8, 3}), false},
        {"PNG palette with tRNS", makePNG({8, 8, 3, 8, false, true}), true},
        {"JPEG", makeJPEG({8, 8, 3}, gradientSamples(8, 8, 3)), false},
        {"WebP with alpha", makeWebP(8, 8, rgba, true), true},
    };
    for (const Case& c : cases) EXPECT_EQ(readImageHeader(c.file).hasAlpha, c.alpha) << c.name;
}

TEST(ImageDecoding, ACallerMayAllowLargerPicturesThanTheRuntime) {
    const Bytes wide = pngClaiming(20'000, 1);
    // The first number limits each side and the second the total number of pixels, as the message
    // checked below spells out. A width of 20,000 lies between the default limit and this one.
    const ImageBounds larger{32'768, 67'108'864};
    // Catches only `MediaDecodingError`, so another exception type leaves the test and fails it.
    const auto refusal = [](const std::function<void()>& work) -> std::optional<MediaDecodingError> {
        try {
            work();
            return std::nullopt;
        } catch (const MediaDecodingError& error) {
            return error;
        }
    };
    EXPECT_EQ(refusal([&] { (void)decodeImage(wide); })->kind(), Kind::tooLarge);
    // Past the size check, the claimed picture's missing data is what fails.
    EXPECT_EQ(refusal([&] { (void)decodeImage(wide, 1, larger); })->kind(), Kind::invalidData);
    // One pixel past the caller's side limit is refused again, so larger bounds replace the check
    // and do not switch it off.
    const auto tooLarge = refusal([&] { (void)decodeImage(pngClaiming(32'769, 1), 1, larger); });
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->kind(), Kind::tooLarge);
    // The message has to quote the caller's bounds rather than the defaults.
    EXPECT_NE(tooLarge->description().find("32,768 pixels a side and 67,108,864 pixels"), std::string::npos) << tooLarge->description();
}

TEST(ImageDecoding, OversizedHeadersAreRefusedBeforeAnyPixelBufferExists) {
    struct Case {
        const char* name;
        Bytes file;
    };
    // The claimed sizes reach the limits in different ways: 16,385 × 1 has few pixels, so only its
    // side can be the reason, while 16,384 × 16,384 amounts to 268,435,456 pixels. The WebP canvas
    // of 3,600,000,000 pixels stays below 2³², so its refusal comes from this decoder's own check.
    const Case cases[] = {
        {"PNG 100000 × 100000", pngClaiming(100'000, 100'000)},
        // WebP refuses canvases of 2³² pixels or more itself.
        {"WebP 60000 × 60000", webpClaiming(60'000, 60'000)},
        {"JPEG 60000 × 60000", jpegClaiming(60'000, 60'000)},
        {"PNG 16385 × 1", pngClaiming(16'385, 1)},
        {"PNG 16384 × 16384", pngClaiming(16'384, 16'384)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline is taken and the peak reset right before decoding. A peak equal to the
        // baseline afterwards proves that no array was allocated even briefly, which the active
        // amount alone could not show.
        const std::size_t active = mx::get_active_memory();
        mx::reset_peak_memory();
        const auto error = decodingError(c.file);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), Kind::tooLarge);
        EXPECT_EQ(mx::get_active_memory(), active);
        EXPECT_EQ(mx::get_peak_memory(), active);
    }
    // Reading a header does not enforce the bounds: it reports the claimed size, and the refusal
    // comes from decoding.
    EXPECT_EQ(readImageHeader(pngClaiming(100'000, 100'000)).storedWidth, 100'000);
}

TEST(ImageDecoding, DamagedFilesGiveAnErrorOrAnImage) {
    const std::vector<Bytes> files = {
        makePNG({.width = 40, .height = 32, .colorType = 6, .interlaced = true}),
        makeJPEG({.width = 40, .height = 32}, gradientSamples(40, 32, 3)),
        makeJPEG({.width = 40, .height = 32, .progressive = true}, gradientSamples(40, 32, 3)),
        makeWebP(40, 32, gradientSamples(40, 32, 4), /*lossless=*/false),
        makeWebP(40, 32, randomBytes(40 * 32 * 4, 3), /*lossless=*/true),
        makeAnimatedWebP(16, 16, {{1, 2, 3, 255}, {4, 5, 6, 128}}),
    };
    // The standard fixes the output of `mt19937` for a given seed, so each run produces the same
    // damage.
    std::mt19937 generator(2024);
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        // The intact file has to decode first; otherwise a decoder that refuses everything would
        // pass the rest of the test.
        ASSERT_NO_THROW(decodeImage(files[f]));
        std::vector<Bytes> damaged;
        // Cuts the file at 0/8 to 7/8 of its length; the first piece is therefore empty.
        for (std::size_t eighth = 0; eighth < 8; ++eighth) {
            damaged.emplace_back(files[f].begin(), files[f].begin() + static_cast<std::ptrdiff_t>(files[f].size() * eighth / 8));
        }
        for (int i = 0; i < 1000; ++i) {
            Bytes copy = files[f];
            const int flips = 1 + static_cast<int>(generator() % 4);
            // The value mixed in is 1 to 255 and never 0, so a single step always alters its byte.
            for (int k = 0; k < flips; ++k) copy[generator() % copy.size()] ^= static_cast<std::uint8_t>(1 + generator() % 255);
            damaged.push_back(std::move(copy));
        }
        std::size_t refused = 0;
        for (const Bytes& bytes : damaged) {
            try {
                // Both outcomes are accepted, but an image must not be empty, and an exception of
                // another type is not caught and fails the test.
                const Image image = decodeImage(bytes);
                EXPECT_FALSE(image.extent().isEmpty());
            } catch (const MediaDecodingError&) {
                ++refused;
            }
        }
        EXPECT_GE(refused, 7u);  // the truncations before the pixel data at least
    }
}

TEST(ImageDecoding, AProgressiveJPEGWithEndlessScansIsRefused) {
    const Bytes jpeg = makeJPEG({.width = 32, .height = 32, .progressive = true}, gradientSamples(32, 32, 3));
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        // 0xFFDA starts a scan. Inside compressed data JPEG follows each 0xFF data byte with a
        // zero, so the pair cannot turn up there by chance, and the last match is the start of the
        // last scan.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) lastScan = i;
    }
    ASSERT_GT(lastScan, 0u);
    Bytes repeated(jpeg.begin(), jpeg.end() - 2);  // without the end marker
    // Each copy runs from the last scan's marker up to the end marker, so 600 copies go past the
    // limit of 500 while every scan is well formed on its own.
    for (int i = 0; i < 600; ++i) repeated.insert(repeated.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan), jpeg.end() - 2);
    // The end marker is put back, so the refusal cannot be put down to a file that stops early.
    repeated.insert(repeated.end(), {0xFF, 0xD9});
    const auto error = decodingError(repeated);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::invalidData);
    EXPECT_EQ(error->description(), "The media file is damaged or incomplete: JPEG: the picture has more than 500 scans.");
}

TEST(ImageDecoding, RefusesWhatIsNoImageOrNoFile) {
    const auto gif = decodingError(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0});
    ASSERT_TRUE(gif.has_value());
    EXPECT_EQ(gif->kind(), Kind::unsupportedFormat);
    EXPECT_EQ(gif->description(), "The media file is not in a supported format: only PNG, JPEG and WebP images are read.");
    // Empty input matches no known signature, so it counts as an unsupported format and not as
    // damaged data.
    EXPECT_EQ(decodingError(Bytes{})->kind(), Kind::unsupportedFormat);

    korvel::test::TemporaryFolder folder;
    const auto missing = korvel::test::thrownError<MediaDecodingError>([&] { decodeImageFile(folder / "missing.png"); });
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind(), Kind::unreadableFile);
    // A directory exists but cannot be read as a file, and gives the same kind as a path that does
    // not exist.
    EXPECT_EQ(korvel::test::thrownError<MediaDecodingError>([&] { decodeImageFile(folder.path()); })->kind(), Kind::unreadableFile);

    const Bytes png = makePNG({});
    // The string is built from iterators because PNG data contains zero bytes, at which a C string
    // would end.
    korvel::test::writeFile(folder / "picture.png", std::string(png.begin(), png.end()));
    EXPECT_EQ(pixelBytes(decodeImageFile(folder / "picture.png")), pixelBytes(decodeImage(png)));
}

}  // namespace
}  // namespace korvel::media::test

/*
 * Checks the decoder that turns a cached picture file into PNG thumbnail bytes: how it scales and
 * turns pictures, and which error each bad input ends in. The fixture writes a file together with
 * a media record that matches it; `decode` then runs the decoder on a pool and folds bytes, error
 * or cancellation into one outcome. The declared length and the path are judged before the file is
 * opened, the file is then held against its record, and a picture that cannot be used is
 * `invalidImage`. Hooks that run after a chunk is read let a test change the file or cancel
 * partway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Announcements/KORVELAnnouncementImageDecoder.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

// Gives the tests the decoder's nested error type. It stays outside the unnamed namespace, where
// it would be a type of this source file alone that no declaration elsewhere could name.
struct KORVELAnnouncementImageDecoderTesting {
    using DecodeError = KORVELAnnouncementImageDecoder::DecodeError;
};

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Case = KORVELAnnouncementImageDecoderTesting::DecodeError::Case;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Length and hash are true of the content, but path and type say PNG whatever the bytes are. The
// JPEG, HEIC and WebP cases still decode, so the bytes decide the format.
AnnouncementMedia mediaFor(const std::string& content) {
    AnnouncementMedia media;
    media.path = "/media/picture.png";
    media.mimeType = "image/png";
    media.byteLength = static_cast<std::int64_t>(content.size());
    media.sha256 = SHA256::hex(content);
    return media;
}

// What one decode ended with: PNG bytes, a decoder case, or cancellation.
struct Outcome {
    std::optional<std::string> png;
    std::optional<Case> error;
    bool cancelled = false;
};

Outcome decode(KORVELAnnouncementImageDecoder& decoder, ThreadPool& pool, const fs::path& path, const AnnouncementMedia& media,
               std::stop_token stop = {}) {
    auto outcome = start(pool, decoder.thumbnailData(path, media), std::move(stop));
    Outcome result;
    try {
        auto value = outcome.waitFor(std::chrono::seconds(60));
        // Not caught below, so a decode that hangs fails the test after 60 seconds instead of
        // passing for a refusal.
        if (!value) throw std::runtime_error("the decode did not end in time");
        result.png = std::move(*value);
    } catch (const KORVELAnnouncementImageDecoderTesting::DecodeError& error) {
        result.error = error.errorCase();
    } catch (const CancellationError&) {
        result.cancelled = true;
    }
    return result;
}

// Blocks of flat colour a few hundred pixels wide: pictures of any size compress to little.
void blocks(int width, int y, std::uint8_t* rgb) {
    for (int x = 0; x < width; ++x) {
        // Squares alternate like a chessboard. The top-left one has an even sum and is blue (30,
        // 90, 210); its neighbour from x = 250 on is reddish (200, 90, 40).
        const bool odd = ((x / 250) + (y / 250)) % 2 == 1;
        rgb[x * 3] = odd ? 200 : 30;
        rgb[x * 3 + 1] = 90;
        rgb[x * 3 + 2] = odd ? 40 : 210;
    }
}

Bytes paintedPNG(int width, int height) {
    return media::test::makePaintedPNG(width, height, [&](int y, std::uint8_t* rgb) { blocks(width, y, rgb); });
}

class KORVELAnnouncementImageDecoderTests : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    ThreadPool pool{2};

    // The file written into the cache folder, with the media record that declares it.
    std::pair<fs::path, AnnouncementMedia> cached(const std::string& name, const std::string& content) {
        const fs::path path = folder / name;
        test::writeFile(path, content);
        return {path, mediaFor(content)};
    }

    Outcome decodeCached(const std::string& name, const std::string& content, KORVELAnnouncementImageDecoder::Hooks hooks = {}) {
        KORVELAnnouncementImageDecoder decoder(pool, std::move(hooks));
        const auto [path, media] = cached(name, content);
        return decode(decoder, pool, path, media);
    }
};

media::ImageHeader headerOf(const std::string& png) {
    return media::readImageHeader({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
}

TEST_F(KORVELAnnouncementImageDecoderTests, PicturesOfEveryFormatBecomeBoundedUprightPNGThumbnails) {
    // The width is captured by value because the painter is used after this outer lambda has
    // returned.
    const auto paint = [](int width) { return [width](int y, std::uint8_t* rgb) { blocks(width, y, rgb); }; };
    struct Expected {
        const char* name;
        std::string content;
        std::int64_t width;
        std::int64_t height;
    };
    // The longer side is brought down to 1600: 4000x3000 is scaled by 0.4 to 1600x1200. The JPEG
    // is stored as 3000x2000 with a quarter turn, so it is 2000x3000 upright and becomes
    // 1067x1600, from 1066.7. The 300x200 picture is not enlarged.
    const Expected cases[] = {
        {"large.png", text(paintedPNG(4000, 3000)), 1600, 1200},
        {"turned.jpg", text(media::test::makePaintedJPEG({.width = 3000, .height = 2000, .quality = 80, .orientation = 6}, paint(3000))),
         1067, 1600},
        {"wide.heic", text(media::test::makeHEIC(2000, 1000, paint(2000))), 1600, 800},
        {"small.webp", text(media::test::makeWebP(300, 200, Bytes(300 * 200 * 4, 120), false)), 300, 200},
    };
    for (const Expected& c : cases) {
        const Outcome outcome = decodeCached(c.name, c.content);
        ASSERT_TRUE(outcome.png) << c.name;
        const media::ImageHeader header = headerOf(*outcome.png);
        EXPECT_EQ(header.format, media::ImageFormat::png) << c.name;
        EXPECT_EQ(header.width(), c.width) << c.name;
        EXPECT_EQ(header.height(), c.height) << c.name;
    }
    // The quarter turn is applied: the stored top-left block (blue) is now at the top right.
    const Outcome turned = decodeCached("turned.jpg", cases[1].content);
    const media::Image image = media::decodeImage({reinterpret_cast<const std::uint8_t*>(turned.png->data()), turned.png->size()});
    const mx::Array pixels = image.pixels();
    // Row 10, column 1060 of rows 1067 pixels wide, at four bytes a pixel. A 250-pixel square
    // shrinks to about 133 pixels, so this point lies well inside the corner one.
    const std::uint8_t* topRight = pixels.data<std::uint8_t>() + (10 * 1067 + 1060) * 4;
    // The limits separate the two colours: blue has red near 30 and blue near 210, the other
    // square 200 and 40.
    EXPECT_LT(topRight[0], 60);
    EXPECT_GT(topRight[2], 180);
}

TEST_F(KORVELAnnouncementImageDecoderTests, DeclaredLengthsOutOfRangeAndRelativePathsFailBeforeTheFileIsOpened) {
    KORVELAnnouncementImageDecoder decoder(pool);
    // None of these files exists: a refusal after an open would be invalidCache.
    AnnouncementMedia media = mediaFor("x");
    // Zero, one byte above the 5,242,880 limit, and a negative length.
    for (const std::int64_t length : {std::int64_t{0}, std::int64_t{5'242'881}, std::int64_t{-1}}) {
        media.byteLength = length;
        EXPECT_EQ(decode(decoder, pool, folder / "missing.png", media).error, Case::invalidImage) << length;
    }
    // The record is in order here, so the refusal can come from the path alone. An empty path
    // counts as not absolute too.
    EXPECT_EQ(decode(decoder, pool, "relative/missing.png", mediaFor("x")).error, Case::invalidImage);
    EXPECT_EQ(decode(decoder, pool, "", mediaFor("x")).error, Case::invalidImage);
}

TEST_F(KORVELAnnouncementImageDecoderTests, FilesThatAreNotExactlyTheDeclaredRegularFileAreInvalidCache) {
    KORVELAnnouncementImageDecoder decoder(pool);
    const std::string content = text(paintedPNG(64, 64));
    const auto [valid, media] = cached("valid.png", content);
    // Shows first that file and record decode, so the refusals below come from what was changed
    // and not from the picture.
    ASSERT_TRUE(decode(decoder, pool, valid, media).png);

    // The link leads to the valid file, whose bytes would match; it is refused for being a link.
    const fs::path link = folder / "link.png";
    fs::create_symlink(valid, link);
    // A FIFO with no writer: an open without O_NONBLOCK would wait here for good.
    const fs::path fifo = folder / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path shorter = cached("shorter.png", content.substr(0, content.size() - 1)).first;
    const fs::path longer = cached("longer.png", content + "x").first;
    std::string changed = content;
    // One flipped bit leaves the length as declared, so the hash has to catch it.
    changed[content.size() / 2] = static_cast<char>(changed[content.size() / 2] ^ 0x01);
    const fs::path altered = cached("altered.png", changed).first;
    // The last two are a name with no file behind it and the folder itself.
    for (const fs::path& path : {link, fifo, shorter, longer, altered, folder / "absent.png", folder.path()}) {
        EXPECT_EQ(decode(decoder, pool, path, media).error, Case::invalidCache) << path;
    }
}

TEST_F(KORVELAnnouncementImageDecoderTests, AFileThatGrowsWhileItIsReadIsOversized) {
    // Over two chunks; more bytes arrive after the first.
    const std::string content = text(media::test::makePNG({.width = 200, .height = 200, .colorType = 6}));
    ASSERT_GT(content.size(), KORVELAnnouncementImageDecoder::readChunkBytes);
    KORVELAnnouncementImageDecoder::Hooks hooks;
    hooks.afterChunk = [](const fs::path& path, std::size_t read) {
        // Appends at the point where one chunk has been read. The size was right when the file was
        // opened, so the case is `oversized`, whereas a file too long from the start is
        // `invalidCache`.
        if (read != KORVELAnnouncementImageDecoder::readChunkBytes) return;
        std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    };
    EXPECT_EQ(decodeCached("growing.png", content, hooks).error, Case::oversized);
}

TEST_F(KORVELAnnouncementImageDecoderTests, AbsurdDimensionsAndBytesThatAreNoImageAreInvalidImage) {
    struct Refused {
        const char* name;
        std::string content;
    };
    // One flat colour keeps even these dimensions small on disk.
    const auto flat = [](int width) { return [width](int, std::uint8_t* rgb) { std::fill_n(rgb, width * 3, 100); }; };
    // The first picture has a side of 40,000. The second has shorter sides but 120 million pixels.
    // The HEIC is one column wider than 4096x4096. The last two fail on their bytes, not on their
    // size.
    const Refused cases[] = {
        {"side above the bound", text(media::test::makePaintedPNG(40'000, 10, flat(40'000)))},
        {"area above the bound", text(media::test::makePaintedPNG(20'000, 6'000, flat(20'000)))},
        {"HEIC beyond its whole decode", text(media::test::makeHEIC(4'097, 4'096, flat(4'097)))},
        {"no image", std::string(4096, 'k')},
        {"truncated PNG", text(paintedPNG(300, 300)).substr(0, 200)},
    };
    for (const Refused& c : cases) {
        // A file over the limit would also end in `invalidImage`, so the test makes sure that
        // length is not the reason.
        ASSERT_LE(c.content.size(), 5'242'880u) << c.name;
        EXPECT_EQ(decodeCached("refused", c.content).error, Case::invalidImage) << c.name;
    }
}

TEST_F(KORVELAnnouncementImageDecoderTests, CancellationEndsADecodeBeforeOrWhileItReads) {
    const std::string content = text(media::test::makePNG({.width = 200, .height = 200, .colorType = 6}));
    std::stop_source stop;
    KORVELAnnouncementImageDecoder::Hooks hooks;
    // The stop comes from inside the read, after a chunk, so the decode must notice it partway.
    // `stop` is captured by reference and has to outlive the decoder.
    hooks.afterChunk = [&](const fs::path&, std::size_t) { stop.request_stop(); };
    KORVELAnnouncementImageDecoder decoder(pool, hooks);
    const auto [path, media] = cached("cancelled.png", content);
    EXPECT_TRUE(decode(decoder, pool, path, media, stop.get_token()).cancelled);

    KORVELAnnouncementImageDecoder plain(pool);
    std::stop_source early;
    // Here the token is already stopped when the decode starts, and no hook is involved.
    early.request_stop();
    EXPECT_TRUE(decode(plain, pool, path, media, early.get_token()).cancelled);
    // The same decoder and file succeed afterwards: a cancelled decode leaves nothing behind that
    // blocks the next.
    EXPECT_TRUE(decode(plain, pool, path, media).png);
}

}  // namespace
}  // namespace korvel

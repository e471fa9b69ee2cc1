/*
 * Sprite sheets are written to a temporary folder, whole, damaged or as something other than a
 * plain file, and loaded one by one; the atlas store is then run over the shipped artwork. For the
 * damaged sheets, each result or error becomes one string, so a single table covers all cases. For
 * the store, a counting lookup stands between it and the files and shows whether a sheet or a
 * failure was kept or fetched again. That lookup points back to its struct, so the struct is
 * declared before the store that uses it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Companion/OskaSpriteAtlas.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "KORVELBuildPaths.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

namespace {

// The folder is fixed at build time, so the store tests need the packaged sheets to be in place.
const std::filesystem::path shippedArtwork = std::filesystem::path(KORVEL_PACKAGED_RESOURCES_DIR) / "Companion";

std::string bytesOf(const media::test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What loadImage made of a file: "image", the sprite error's text, or "file error <errno>".
std::string loadOutcome(const std::filesystem::path& path, const std::string& digest, std::int64_t width, std::int64_t height) {
    try {
        const auto image = OskaSpriteAtlas::loadImage(path, digest, width, height);
        // The null check comes first, so a null image is reported as "wrong image" rather than
        // read.
        return image != nullptr && image->width == width && image->height == height ? "image" : "wrong image";
    } catch (const OskaSpriteError& error) {
        return error.description();
    } catch (const FileError& error) {
        return "file error " + std::to_string(error.errorNumber());
    }
}

// A copy of a PNG with a chunk inserted right after IHDR (8 + 25 bytes in).
std::string withChunkAfterHeader(const std::string& png, std::string_view type, std::string_view data) {
    std::string chunk;
    const auto length = static_cast<std::uint32_t>(data.size());
    // PNG lengths are big-endian, so the highest byte goes first: 8 becomes 0, 0, 0, 8.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((length >> shift) & 0xFF));
    chunk.append(type).append(data).append(4, '\0');  // the walk refuses it before any CRC is read
    // 33 is the 8-byte signature plus the IHDR chunk: 4 for its length, 4 for its type, 13 of data
    // and 4 of CRC.
    return png.substr(0, 33) + chunk + png.substr(33);
}

// Points at the type of the first IDAT chunk, whose data starts 4 bytes later. An offset of 10
// from here is therefore the seventh data byte.
std::size_t idatOffset(const std::string& png) { return png.find("IDAT"); }

}  // namespace

TEST(OskaSpriteAtlasLoadImage, DecodesAGoodSheetPremultiplied) {
    const test::TemporaryFolder folder;
    const std::string png = bytesOf(media::test::makePNG({.width = 23, .height = 17, .colorType = 6, .seed = 7}));
    test::writeFile(folder / "sheet.png", png);
    const auto image = OskaSpriteAtlas::loadImage(folder / "sheet.png", SHA256::hex(png), 23, 17);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->bytesPerRow, 4 * 23);
    ASSERT_EQ(image->pixels.size(), 4u * 23 * 17);
    // Opaque pixels pass the comparison below whether premultiplied or not, so the sheet must
    // contain some partly transparent ones for it to mean anything.
    bool sawTranslucent = false;
    for (std::size_t index = 0; index < image->pixels.size(); index += 4) {
        const std::uint8_t alpha = image->pixels[index + 3];
        sawTranslucent = sawTranslucent || (alpha > 0 && alpha < 255);
        for (int channel = 0; channel < 3; ++channel) ASSERT_LE(image->pixels[index + channel], alpha) << index;
    }
    EXPECT_TRUE(sawTranslucent);
}

TEST(OskaSpriteAtlasLoadImage, RefusesWhatIsNotTheExpectedSheet) {
    const test::TemporaryFolder folder;
    const std::string png = bytesOf(media::test::makePNG({.width = 23, .height = 17, .colorType = 6, .seed = 3}));
    const std::string digest = SHA256::hex(png);
    test::writeFile(folder / "good.png", png);
    // The content and digest behind the link are right, so only the link itself can be the reason
    // for refusing it.
    std::filesystem::create_symlink(folder / "good.png", folder / "link.png");
    test::writeFile(folder / "empty.png", "");
    // One byte over the limit. Its digest is wrong as well, yet the expected text isn't the
    // mismatch one, so the size is judged first.
    test::writeFile(folder / "large.png", std::string(OskaSpriteAtlas::maximumFileBytes + 1, 'x'));
    std::filesystem::create_directory(folder / "folder.png");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // loader that waited would hang the test.
    ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0600), 0);
    std::string flipped = png;
    // Flips a single bit and keeps the length, leaving the rest of the file as it was.
    flipped[png.size() / 2] = static_cast<char>(flipped[png.size() / 2] ^ 1);
    test::writeFile(folder / "flipped.png", flipped);

    const std::string jpeg = bytesOf(media::test::makeJPEG({.width = 23, .height = 17}, media::test::gradientSamples(23, 17, 3)));
    test::writeFile(folder / "jpeg.png", jpeg);
    // An acTL chunk marks a PNG as animated, and such a sheet is refused.
    const std::string animated = withChunkAfterHeader(png, "acTL", std::string(8, '\0'));
    test::writeFile(folder / "animated.png", animated);
    // Ends 16 bytes into the data of the first IDAT chunk, so the header is whole but the picture
    // is not.
    const std::string cut = png.substr(0, idatOffset(png) + 20);
    test::writeFile(folder / "cut.png", cut);
    std::string corrupted = png;  // a changed IDAT byte fails the chunk's CRC inside libpng
    corrupted[idatOffset(png) + 10] = static_cast<char>(corrupted[idatOffset(png) + 10] ^ 0x40);
    test::writeFile(folder / "corrupted.png", corrupted);

    const std::string unsafe = "The Companion's bundled artwork could not be read safely.";
    const std::string mismatch = "The Companion's bundled artwork does not match this application build.";
    std::string upper = digest;
    // toupper is defined for unsigned char values and EOF, hence the cast. The upper-case digest
    // names the same bytes but is expected not to match.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* file;
        std::string digest;
        std::int64_t width;
        std::int64_t height;
        std::string expected;
    };
    // The jpeg, animated, cut and corrupted rows carry the digest of their own bytes, so a
    // mismatch can't be what refuses them; the content has to be. The two rows with 18 and 22 use
    // the good file, where a single wrong dimension is enough.
    const Case cases[] = {
        {"good.png", digest, 23, 17, "image"},
        {"link.png", digest, 23, 17, unsafe},
        {"empty.png", SHA256::hex(""), 23, 17, unsafe},
        {"large.png", digest, 23, 17, unsafe},
        {"folder.png", digest, 23, 17, unsafe},
        {"fifo.png", digest, 23, 17, unsafe},
        {"flipped.png", digest, 23, 17, mismatch},
        {"good.png", upper, 23, 17, mismatch},
        {"jpeg.png", SHA256::hex(jpeg), 23, 17, unsafe},
        {"animated.png", SHA256::hex(animated), 23, 17, unsafe},
        {"good.png", digest, 23, 18, unsafe},
        {"good.png", digest, 22, 17, unsafe},
        {"cut.png", SHA256::hex(cut), 23, 17, unsafe},
        {"corrupted.png", SHA256::hex(corrupted), 23, 17, unsafe},
        {"missing.png", digest, 23, 17, "file error " + std::to_string(ENOENT)},
    };
    for (const Case& c : cases) EXPECT_EQ(loadOutcome(folder / c.file, c.digest, c.width, c.height), c.expected) << c.file;
}

namespace {

// A store over the shipped sheets that counts each name it looks up and can hide some.
struct CountingResources {
    // Guards asked and hidden, because the store may look names up from several threads at once.
    std::mutex mutex;
    std::vector<std::string> asked;
    std::set<std::string> hidden;

    OskaSpriteAtlasStore::ResourceLookup lookup() {
        return [this](std::string_view name) -> std::optional<std::filesystem::path> {
            const std::lock_guard lock(mutex);
            // Noted before the hidden check, so a name that is refused counts as asked too.
            asked.emplace_back(name);
            if (hidden.contains(std::string(name))) return std::nullopt;
            return shippedArtwork / (std::string(name) + ".png");
        };
    }
    std::size_t count(const std::string& name) {
        const std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), name));
    }
};

}  // namespace

TEST(OskaSpriteAtlasStore, ChoosesTheSheetOfEachLookAndKeepsIt) {
    using C = KORVELCompanionCharacter;
    using D = CompanionDressColour;
    using O = CompanionTarinOutfit;
    CountingResources resources;
    OskaSpriteAtlasStore store(resources.lookup(), builtInCompanionSpriteDigests());

    const auto korvel = store.atlas(C::korvel, D::blue, O::white);
    ASSERT_TRUE(korvel.ok()) << korvel.error().description();
    // Dress and outfit differ, yet the same pointer comes back: neither matters for this
    // character, and the first atlas was kept.
    EXPECT_EQ(korvel.value(), store.atlas(C::korvel, D::red, O::black).value());
    EXPECT_EQ(korvel.value()->manifest, OskaSpriteManifest::bundled());
    EXPECT_EQ(korvel.value()->image->width, 1536);

    const auto white = store.atlas(C::tarin, D::pink, O::white);
    ASSERT_TRUE(white.ok()) << white.error().description();
    EXPECT_EQ(white.value()->manifest, OskaSpriteManifest::tarinRetina());
    EXPECT_EQ(white.value()->image->height, 4576);
    // The outfit chooses the sheet here, and the plain TARIN sheet is never looked up on the way.
    EXPECT_EQ(resources.count("TARIN-White"), 1u);
    EXPECT_EQ(resources.count("TARIN"), 0u);

    const auto red = store.atlas(C::oska, D::red, O::white);
    ASSERT_TRUE(red.ok()) << red.error().description();
    // For this character the dress colour decides and the outfit doesn't, so both calls share one
    // atlas and one look-up.
    EXPECT_EQ(red.value(), store.atlas(C::oska, D::red, O::black).value());
    EXPECT_EQ(resources.count("OSKA-Red"), 1u);
    EXPECT_NE(red.value(), store.atlas(C::oska, D::blue, O::black).value());
    // Blue has no sheet name of its own: it uses the plain OSKA sheet.
    EXPECT_EQ(resources.count("OSKA"), 1u);
}

TEST(OskaSpriteAtlasStore, KeepsAFailureWithoutLookingAgain) {
    CountingResources resources;
    resources.hidden = {"OSKA-Pink"};
    OskaSpriteAtlasStore store(resources.lookup(), builtInCompanionSpriteDigests());
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto pink = store.atlas(KORVELCompanionCharacter::oska, CompanionDressColour::pink, CompanionTarinOutfit::black);
        ASSERT_FALSE(pink.ok());
        EXPECT_EQ(pink.error().description(), "The Companion's bundled artwork is missing.");
    }
    // Two attempts, one look-up: the second answer came from the kept failure.
    EXPECT_EQ(resources.count("OSKA-Pink"), 1u);

    // A digest that belongs to another sheet: the file is read, refused and the refusal kept.
    CompanionSpriteDigests swapped = builtInCompanionSpriteDigests();
    // The shipped file is intact, but it is now checked against the digest of another sheet, which
    // must fail as a mismatch.
    swapped.fixedSheets["KORVEL"] = swapped.fixedSheets.at("OSKA");
    swapped.dressColours.erase(CompanionDressColour::black);
    // This store shares the counter with the first one, which asked only for OSKA-Pink, so a count
    // for OSKA-Black could come only from here.
    OskaSpriteAtlasStore mismatched(resources.lookup(), swapped);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto korvel = mismatched.fixedAtlas("KORVEL");
        ASSERT_FALSE(korvel.ok());
        // The pointer is checked before the next line reads the code through it.
        ASSERT_NE(korvel.error().spriteError(), nullptr);
        EXPECT_EQ(korvel.error().spriteError()->code(), OskaSpriteError::Code::integrityMismatch);
    }
    const auto black = mismatched.atlas(KORVELCompanionCharacter::oska, CompanionDressColour::black, CompanionTarinOutfit::black);
    ASSERT_FALSE(black.ok());
    EXPECT_EQ(black.error().spriteError()->code(), OskaSpriteError::Code::missingResource) << "no digest, no sheet";
    EXPECT_EQ(resources.count("OSKA-Black"), 0u) << "the digest is looked up before the resource";
}

TEST(OskaSpriteAtlasStore, TenThreadsShareOneLoadOfAFixedSheet) {
    CountingResources resources;
    OskaSpriteAtlasStore store(resources.lookup(), builtInCompanionSpriteDigests());
    std::vector<std::shared_ptr<const OskaSpriteAtlas>> atlases(10);
    std::vector<std::thread> threads;
    // The threads wait for this flag until all ten exist, so their requests overlap as much as
    // possible and a second load would have a chance to show.
    std::atomic<bool> go{false};
    for (std::size_t index = 0; index < atlases.size(); ++index) {
        threads.emplace_back([&, index] {
            while (!go.load()) std::this_thread::yield();
            const auto outcome = store.fixedAtlas("KORVEL");
            // Each thread writes its own element, so the vector needs no lock. A failed load
            // leaves a null there, which the checks after the join catch.
            if (outcome.ok()) atlases[index] = outcome.value();
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(resources.count("KORVEL"), 1u);
    ASSERT_NE(atlases.front(), nullptr);
    // Equal pointers mean that the ten threads share one atlas, not ten equal copies.
    for (const auto& atlas : atlases) EXPECT_EQ(atlas, atlases.front());
}

}  // namespace korvel

/*
 * Turns managed image files into provider payloads and payloads into message content, and checks
 * what is refused on the way. The fixture writes a file under a temporary root and adds matching
 * attachment and media records to a snapshot; a test then alters the file, path or records and
 * compares the exact refusal text. Since stages have different texts, the text also shows where an
 * image was stopped. Hooks inside the preparation let a test change a file or request a stop at a
 * chosen moment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "KORVELArray/Memory.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderImagePayload.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Several causes share this text, so the tests that expect it tell them apart by their input.
constexpr const char* notStill =
    "The image is not a supported still image, exceeds the 64-megapixel decode limit, or its dimensions do not match its frozen "
    "reference. Animated/multiple-frame images must be exported as a still image.";
constexpr const char* unsafePath = "The managed image path contains an unsafe file or symbolic link. Reattach the original image.";
constexpr const char* outside = "The image is outside this Session's managed storage.";

// Computed apart from the payload code, so it can fill the records and also check the hashes a
// payload reports.
std::string sha256(const Bytes& bytes) {
    SHA256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finalizeHex();
}

void write(const fs::path& path, const Bytes& bytes) {
    test::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A solid picture of `channels` (3 or 4) encoded by the media library, with room for the sizes
// only a provider image may have.
Bytes solidPNG(std::int64_t width, std::int64_t height, int channels, std::uint8_t alpha = 255) {
    // Pixels lie row by row, so pixel i starts at byte i * channels: pixel 2 of a four-channel
    // picture starts at byte 8.
    mx::Array pixels = mx::Array::empty({height, width, channels}, mx::uint8);
    auto* base = static_cast<std::uint8_t*>(pixels.mutable_data());
    for (std::size_t i = 0; i < static_cast<std::size_t>(width * height); ++i) {
        base[i * channels] = 200;
        base[i * channels + 1] = 100;
        base[i * channels + 2] = 50;
        if (channels == 4) base[i * channels + 3] = alpha;
    }
    // The wide bounds let pictures such as 40000 × 10 be written, which the preparation must then
    // refuse.
    return media::encodePNG(pixels, media::ImageBounds{40'000, 1LL << 40});
}

Bytes gradientJPEG(int width, int height, int orientation = 0) {
    return media::test::makeJPEG({width, height, 3, 90, false, orientation}, media::test::gradientSamples(width, height, 3));
}

// Random RGBA in bands of 16 rows that repeat down the picture: the lossless WebP coder refers
// back to the band, while a PNG (whose window is two rows) has to store every noisy pixel.
Bytes bandedNoiseWebP(int width, int height) {
    // One band takes 262144 bytes at width 4096. A row is 16384 bytes there, so the previous band
    // lies far outside the 32 KiB window of deflate.
    const Bytes band = media::test::randomBytes(static_cast<std::size_t>(width) * 16 * 4, 7);
    Bytes rgba(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t at = 0; at < rgba.size(); at += band.size()) {
        // The last copy is cut to what is left, so a height that is not a multiple of 16 does not
        // write past the buffer.
        std::memcpy(rgba.data() + at, band.data(), std::min(band.size(), rgba.size() - at));
    }
    return media::test::makeWebP(width, height, rgba, true);
}

class ProviderImageFilesTests : public ::testing::Test {
public:
    // Each test gets its own root and session ID. Within a test, resetting the snapshot drops the
    // records, while earlier files stay on disk under their own IDs.
    test::TemporaryFolder root;
    UUID sessionID = UUID::random();
    KORVELRequestSnapshot snapshot;

    fs::path attachmentsFolder() const { return root.path() / "Sessions" / sessionID.uuidString() / "Attachments"; }

    // Stores `bytes` as the managed copy of a new image attachment whose frozen records match it.
    UUID addImage(const Bytes& bytes, std::int64_t storedWidth, std::int64_t storedHeight, std::string name = "image") {
        KORVELAttachmentReference attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        attachment.format = KORVELAttachmentFormat::image;
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = sha256(bytes);
        snapshot.attachmentReferences.push_back(attachment);
        RuntimeMediaReference media;
        media.attachmentID = attachment.id;
        media.kind = KORVELMediaKind::image;
        media.managedRelativePath = attachment.id.uuidString() + "/image.bin";
        // Stays image/png even for JPEG and WebP input, so the image/jpeg results expected later
        // cannot be copied from this record.
        media.mediaType = "image/png";
        media.byteCount = bytes.size();
        media.sha256 = *attachment.contentSHA256;
        // The stored size is passed apart from the bytes so that a test can make it disagree with
        // the picture.
        media.metadata.pixelWidth = storedWidth;
        media.metadata.pixelHeight = storedHeight;
        // The list is optional and starts absent, so it must be created before the first reference
        // is added.
        if (!snapshot.mediaReferences) snapshot.mediaReferences.emplace();
        snapshot.mediaReferences->push_back(media);
        write(file(attachment.id), bytes);
        return attachment.id;
    }
    // Has to name the same file as managedRelativePath in addImage; otherwise a test would tamper
    // with a file that is never read.
    fs::path file(const UUID& attachmentID) const { return attachmentsFolder() / attachmentID.uuidString() / "image.bin"; }

    std::vector<ProviderImagePayload> prepared(const ProviderImagePayload::Hooks& hooks = {}, std::stop_token token = {}) {
        // Calls the work directly, without an executor, so hooks run and exceptions arrive inside
        // this call.
        return ProviderImagePayload::prepareOwned(snapshot, sessionID, root.path(), token, hooks);
    }
    // Gives an empty string when preparation succeeds. An exception of another type passes through
    // and fails the test.
    std::string refusal(const ProviderImagePayload::Hooks& hooks = {}) {
        try {
            (void)prepared(hooks);
            return "";
        } catch (const ProviderClientError& error) {
            return error.description();
        }
    }
};

TEST_F(ProviderImageFilesTests, PhotosBecomeBoundedJPEGsAndTransparencyStaysPNG) {
    const Bytes photo = gradientJPEG(6000, 4000);
    const Bytes transparent = solidPNG(1000, 800, 4, 120);
    const Bytes opaque = solidPNG(300, 200, 3);
    // Orientation 6 is the EXIF value for a quarter turn. The record keeps the stored 40 × 20,
    // while the payload is expected upright at 20 × 40 and does not count as resized.
    const Bytes turned = gradientJPEG(40, 20, 6);
    addImage(photo, 6000, 4000, "photo.jpg");
    addImage(transparent, 1000, 800);
    addImage(opaque, 300, 200);
    addImage(turned, 40, 20);

    // Through the real entry point: the work hops to the given executor and back.
    TestExecutor executor;
    auto outcome = start(executor, ProviderImagePayload::prepare(snapshot, sessionID, root.path(), executor));
    const std::vector<ProviderImagePayload> images = test::driveUntilDecided(executor, outcome, std::chrono::seconds(60));
    ASSERT_EQ(images.size(), 4u);

    struct Expected {
        const char* mediaType;
        std::int64_t width;
        std::int64_t height;
        bool resized;
        media::ImageFormat format;
    };
    // The photo's longer side is cut to 4096 and the other follows: 4000 × 4096 / 6000 = 2730.67,
    // rounded to 2731. The opaque PNG becomes a JPEG because it has no transparency to keep.
    const Expected expected[] = {{"image/jpeg", 4096, 2731, true, media::ImageFormat::jpeg},
                                 {"image/png", 1000, 800, false, media::ImageFormat::png},
                                 {"image/jpeg", 300, 200, false, media::ImageFormat::jpeg},
                                 {"image/jpeg", 20, 40, false, media::ImageFormat::jpeg}};
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const ProviderImagePayload& image = images[i];
        // Payloads keep the order of the media references, so index i means the same image in both
        // lists.
        EXPECT_EQ(image.attachmentID, snapshot.mediaReferences->at(i).attachmentID);
        EXPECT_EQ(image.mediaType, expected[i].mediaType);
        EXPECT_EQ(image.pixelWidth, expected[i].width);
        EXPECT_EQ(image.pixelHeight, expected[i].height);
        EXPECT_EQ(image.wasResized, expected[i].resized);
        EXPECT_EQ(image.originalSHA256, snapshot.mediaReferences->at(i).sha256);
        EXPECT_EQ(image.encodedSHA256, sha256(image.bytes));
        // The bytes are what they claim to be, at the size they claim.
        const media::ImageHeader header = media::readImageHeader(image.bytes);
        EXPECT_EQ(header.format, expected[i].format);
        EXPECT_EQ(header.width(), expected[i].width);
        EXPECT_EQ(header.height(), expected[i].height);
    }
    // The name comes from the attachment record; addImage sets none on the media record.
    EXPECT_EQ(images[0].displayName, "photo.jpg");
}

TEST_F(ProviderImageFilesTests, OnlyOneStillPictureWithinTheDecodeBoundsAndItsFrozenSizePasses) {
    {
        // Exactly at the bounds: 32768 on the longer side and 32768 × 2048 = 67108864 pixels,
        // which is 64 × 1024 × 1024. Dividing both sides by 8 gives 4096 × 256.
        addImage(solidPNG(32768, 2048, 3), 32768, 2048);
        const std::vector<ProviderImagePayload> images = prepared();
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].pixelWidth, 4096);
        EXPECT_EQ(images[0].pixelHeight, 256);
        EXPECT_TRUE(images[0].wasResized);
    }
    // Tiny GIF: header, screen, one pixel.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        std::int64_t width;
        std::int64_t height;
    };
    // Widths 32769 and 40000 break the side limit with few pixels. 32768 × 2049 is one row over
    // the pixel limit, and 9000 × 8000 = 72000000 exceeds it with both sides allowed. The animated
    // picture and the GIF have correct records, so their content is the reason for refusal.
    const Case cases[] = {
        {"32769 × 1", [] { return solidPNG(32769, 1, 3); }, 32769, 1},
        {"32768 × 2049", [] { return solidPNG(32768, 2049, 3); }, 32768, 2049},
        {"40000 × 10", [] { return solidPNG(40000, 10, 3); }, 40000, 10},
        {"9000 × 8000", [] { return solidPNG(9000, 8000, 3); }, 9000, 8000},
        {"two frames", [] { return media::test::makeAnimatedWebP(8, 8, {{1, 2, 3, 255}, {4, 5, 6, 255}}); }, 8, 8},
        {"GIF", [&] { return gif; }, 1, 1},
        {"frozen 4 × 5 for 4 × 4", [] { return solidPNG(4, 4, 3); }, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshot = {};
        addImage(c.make(), c.width, c.height);
        EXPECT_EQ(refusal(), notStill);
    }
}

TEST_F(ProviderImageFilesTests, LinksSwapsAndChangedBytesAreRefused) {
    const Bytes png = solidPNG(4, 4, 3);
    const auto freshImage = [&] {
        snapshot = {};
        return addImage(png, 4, 4);
    };

    UUID id = freshImage();
    // The link leads to the genuine bytes in the same folder, so size and hash would match; the
    // link itself is the reason for refusal.
    fs::rename(file(id), file(id).string() + ".real");
    fs::create_symlink(file(id).string() + ".real", file(id));
    EXPECT_EQ(refusal(), unsafePath);

    id = freshImage();
    const fs::path elsewhere = root.path() / "elsewhere";
    // Now the file is a regular one and its parent folder is the link, so looking at the last path
    // component alone would miss it.
    fs::rename(file(id).parent_path(), elsewhere);
    fs::create_directory_symlink(elsewhere, file(id).parent_path());
    EXPECT_EQ(refusal(), unsafePath);

    id = freshImage();
    Bytes changed = png;
    // One flipped bit keeps the byte count, which leaves the hash to notice the change.
    changed[changed.size() / 2] ^= 1;
    write(file(id), changed);
    EXPECT_EQ(refusal(), "The managed image could not be verified against its frozen content hash. Remove and reattach it before sending.");

    struct Swap {
        const char* name;
        std::function<void(const fs::path&)> afterVerification;
        std::function<void(const fs::path&)> afterOpening;
        const char* expected;
    };
    // A change after verification is caught by the size or, when the size is equal, by the hash of
    // what was read. A change after opening has to be noticed while the file is already held.
    const Swap swaps[] = {
        {"another size", [&](const fs::path& path) { write(path, Bytes(png.size() + 1, 0)); }, nullptr,
         "The managed image changed after it was selected. Reattach it."},
        {"same size, other content", [&](const fs::path& path) { write(path, changed); }, nullptr,
         "The managed image no longer matches its frozen content hash. Reattach it."},
        // Replaced once the read holds the file: the path now names another inode.
        {"same content, other inode", nullptr,
         [&](const fs::path& path) {
             // Renaming a finished copy over the path switches it in one step. Equal bytes are
             // still refused, because the path must keep naming the file that was opened.
             write(path.string() + ".copy", png);
             fs::rename(path.string() + ".copy", path);
         },
         "The managed image no longer matches its frozen content hash. Reattach it."},
        {"grows while read", nullptr, [&](const fs::path& path) {
             // The extra byte follows the original content, so reading just the recorded length
             // would show nothing unusual.
             Bytes longer = png;
             longer.push_back(0);
             write(path, longer);
         },
         "The managed image changed while it was being read."},
    };
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.name);
        // Each round needs a new intact file, since the one before left its own altered.
        freshImage();
        EXPECT_EQ(refusal({swap.afterVerification, swap.afterOpening}), swap.expected);
    }

    // A valid header over damaged image data.
    Bytes damaged = solidPNG(64, 64, 3);
    // The PNG signature and IHDR chunk fill the first 33 bytes, so starting at 60 keeps the size
    // readable. addImage hashes the damaged bytes, so the hash check passes and decoding is what
    // fails.
    for (std::size_t i = 60; i < damaged.size() - 20; ++i) damaged[i] ^= 0x5A;
    snapshot = {};
    addImage(damaged, 64, 64);
    EXPECT_EQ(refusal(), "The image could not be decoded for the provider request.");
}

TEST_F(ProviderImageFilesTests, ContainmentNeedsAPlainPathBeneathTheRoot) {
    const fs::path inside = attachmentsFolder() / "a" / "b.png";
    // A single byte that is no image will do, because containment does not look at the content.
    write(inside, {1});
    EXPECT_NO_THROW(ProviderImagePayload::validateContainment(inside, root.path()));
    EXPECT_NO_THROW(ProviderImagePayload::validateContainment(inside, root.path().string() + "/"));

    const auto refusalOf = [&](const fs::path& file) {
        try {
            ProviderImagePayload::validateContainment(file, root.path());
            return std::string();
        } catch (const ProviderClientError& error) {
            return error.description();
        }
    };
    test::TemporaryFolder other;
    write(other / "b.png", {1});
    EXPECT_EQ(refusalOf(other / "b.png"), outside);
    // As text this path begins with the root, but three steps up from Attachments reach the root
    // and the fourth leaves it, so the dots must be resolved before comparing.
    EXPECT_EQ(refusalOf(attachmentsFolder() / ".." / ".." / ".." / ".." / other.path().filename() / "b.png"), outside);
    // Shares the root's characters as a prefix without lying beneath it, so a plain string
    // comparison would let it in.
    EXPECT_EQ(refusalOf(root.path().string() + "-twin/b.png"), outside);
    EXPECT_EQ(refusalOf(root.path()), outside);
    EXPECT_EQ(refusalOf(attachmentsFolder() / "a"), unsafePath);  // a folder, not a file
}

TEST_F(ProviderImageFilesTests, EncodedImagesStayWithinTheTransportLimits) {
    // The noisy alpha keeps the result a PNG, and 4096 × 4096 × 4 bytes are 64 MiB that deflate
    // can hardly shrink. The assertion below makes sure that the stored WebP itself is within the
    // limit, so the refusal concerns the encoded result.
    addImage(bandedNoiseWebP(4096, 4096), 4096, 4096);
    ASSERT_LE(snapshot.mediaReferences->at(0).byteCount, ProviderImagePayload::maximumImageBytes);
    EXPECT_EQ(refusal(), "The normalized image exceeds the 20 MiB transport limit. Export a smaller image and reattach it.");

    snapshot = {};
    // One picture holds 4096 × 1200 × 4 = 19660800 bytes, about 18.75 MiB and under the single
    // limit; two make about 37.5 MiB, over the total of 32 MiB.
    const Bytes part = bandedNoiseWebP(4096, 1200);
    addImage(part, 4096, 1200);
    addImage(part, 4096, 1200);
    EXPECT_EQ(refusal(), "Normalized images exceed the 32 MiB aggregate transport limit. Remove images and send again.");
}

TEST_F(ProviderImageFilesTests, ImagesAreHandledOneAtATimeAndCancellationStopsBetweenThem) {
    const Bytes photo = gradientJPEG(6000, 4000);
    addImage(photo, 6000, 4000);
    // The peak keeps its highest value until reset, so it is cleared before each run. If the first
    // image's arrays were still held during the second, the later peak would pass the 1%
    // allowance.
    mx::reset_peak_memory();
    ASSERT_EQ(prepared().size(), 1u);
    const std::size_t onePeak = mx::get_peak_memory();

    addImage(photo, 6000, 4000);
    mx::reset_peak_memory();
    ASSERT_EQ(prepared().size(), 2u);
    EXPECT_LE(static_cast<double>(mx::get_peak_memory()), static_cast<double>(onePeak) * 1.01);

    std::stop_source stop;
    int verified = 0;
    ProviderImagePayload::Hooks hooks;
    // The stop comes while the second image is in work, after its hash check. The call must then
    // throw rather than return the one payload already made.
    hooks.afterVerification = [&](const fs::path&) {
        if (++verified == 2) stop.request_stop();
    };
    EXPECT_THROW((void)prepared(hooks, stop.get_token()), CancellationError);
    EXPECT_EQ(verified, 2);
}

// Sets what the message content tests need and leaves sizes and hashes at their defaults. Each
// call draws a new attachment ID, so two calls give distinct images, while copies of one result
// are duplicates.
ProviderImagePayload payload(std::string name, std::string mediaType, Bytes bytes) {
    ProviderImagePayload image;
    image.attachmentID = UUID::random();
    image.displayName = std::move(name);
    image.mediaType = std::move(mediaType);
    image.bytes = std::move(bytes);
    return image;
}

std::string contentRefusal(const std::vector<ProviderImagePayload>& images) {
    try {
        (void)ProviderImagePayload::messageContent("p", images);
        return "";
    } catch (const ProviderClientError& error) {
        return error.description();
    }
}

TEST(ProviderImageMessageContentTests, ThePromptAloneOrTextAndDataURLPartsPerImage) {
    EXPECT_EQ(ProviderImagePayload::messageContent("Hello", {}), JSON("Hello"));

    // Three bytes 1, 2, 3 encode to AQID without padding, and the single byte FF to /w== with two
    // padding signs. The 2000-character name is not sent; the attachment ID takes its place in the
    // label.
    const std::vector<ProviderImagePayload> images = {payload("cat.jpg", "image/jpeg", {1, 2, 3}),
                                                      payload(std::string(2000, 'x'), "image/png", {0xFF})};
    const JSON content = ProviderImagePayload::messageContent("Describe", images);
    const JSON expected = JSON::parse(R"([
        {"type": "text", "text": "Describe"},
        {"type": "text", "text": "Image 1: cat.jpg"},
        {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,AQID", "detail": "auto"}},
        {"type": "text", "text": "Image 2: )" + images[1].attachmentID.uuidString() + R"("},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64,/w==", "detail": "auto"}}
    ])");
    EXPECT_EQ(content, expected);

    const std::string limits = "The image payload exceeds this Client's request limits.";
    EXPECT_EQ(contentRefusal(std::vector<ProviderImagePayload>(9, payload("a", "image/png", {1}))), limits);
    std::vector<ProviderImagePayload> repeated = {payload("a", "image/png", {1})};
    // The copy keeps its attachment ID, so two images, well under the count limit, are refused as
    // a repeat.
    repeated.push_back(repeated[0]);
    EXPECT_EQ(contentRefusal(repeated), limits);
    // Each image is below 20 MiB, but the sum of 34000000 bytes exceeds the 33554432 bytes of 32
    // MiB.
    EXPECT_EQ(contentRefusal({payload("a", "image/png", Bytes(20'000'000, 1)), payload("b", "image/png", Bytes(14'000'000, 1))}), limits);
    EXPECT_EQ(contentRefusal({payload("a", "image/gif", {1})}), "The image payload has an invalid format or size.");
    EXPECT_EQ(contentRefusal({payload("a", "image/png", {})}), "The image payload has an invalid format or size.");
}

}  // namespace
}  // namespace korvel

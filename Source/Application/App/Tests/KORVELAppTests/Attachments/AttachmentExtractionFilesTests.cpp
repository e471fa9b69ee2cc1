#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPDFFixtures/PDFFixtures.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/AttachmentProbeTesting.h"

// Extraction of real files: PDFs and media read by the probe program, images from their header.
namespace korvel {
namespace {

namespace fs = std::filesystem;
using Format = KORVELAttachmentFormat;
using Reason = KORVELAttachmentReason;
using test::attachmentInput;

const std::string corruptFile = "The file couldn’t be opened because it isn’t in the correct format.";
const std::string audioPrefix = "The selected audio file could not be positively decoded by FFmpeg: ";
const std::string videoPrefix = "The selected video file could not be positively decoded by FFmpeg: ";

std::string sha256sum(const std::string& bytes) { return test::runCommand("sha256sum", bytes).substr(0, 64); }

KORVELAttachmentInput fileInput(const fs::path& path) { return attachmentInput(path.filename().string(), test::readFile(path)); }

void expectRefusal(const KORVELRejectedAttachment* refusal, Reason reason, const std::string& message) {
    ASSERT_NE(refusal, nullptr) << message;
    EXPECT_EQ(refusal->reason, reason);
    EXPECT_EQ(refusal->message, message);
}

TEST(AttachmentExtractionFiles, PDFPagesGiveTheirTextsAndMarkers) {
    const auto probe = test::testAttachmentProbe();
    for (const bool deflated : {false, true}) {
        const auto bytes = pdf::test::makePDF({{.text = "First page", .deflated = deflated},
                                               {.deflated = deflated},
                                               {.text = "Third page", .deflated = deflated}});
        const auto input = attachmentInput("report.pdf", bytes);
        const std::string expected = "[Page 1]\nFirst page\n\n[Page 2: no searchable text]\n\n[Page 3]\nThird page";
        for (const bool allowScanned : {false, true}) {
            const auto result = AttachmentImportService::extractPDF(input, allowScanned, probe);
            ASSERT_NE(result.success(), nullptr) << deflated;
            const auto& record = *result.success();
            EXPECT_EQ(record.format, allowScanned ? Format::scannedPDF : Format::searchablePDF);
            EXPECT_EQ(record.extractedText, expected);
            EXPECT_EQ(record.pageCount, 3);
            EXPECT_EQ(record.searchablePageCount, 2);
            EXPECT_EQ(record.pagesWithoutSearchableText, (std::vector<std::int64_t>{2}));
            EXPECT_EQ(record.byteCount, static_cast<std::int64_t>(bytes.size()));
            EXPECT_EQ(record.contentSHA256, sha256sum(input.data));
        }
    }
}

TEST(AttachmentExtractionFiles, ScannedPDFIsAcceptedOnlyWhereScannedInputIs) {
    const auto probe = test::testAttachmentProbe();
    const auto input = attachmentInput("scan.pdf", pdf::test::makePDF({{.blackSquare = true}, {.blackSquare = true}}));
    expectRefusal(AttachmentImportService::extractPDF(input, false, probe).failure(), Reason::noSearchablePDFText,
                  "This PDF contains no searchable text. Select a model that supports scanned PDF input.");
    const auto result = AttachmentImportService::extractPDF(input, true, probe);
    ASSERT_NE(result.success(), nullptr);
    EXPECT_EQ(result.success()->format, Format::scannedPDF);
    EXPECT_EQ(result.success()->extractedText, "");
    EXPECT_EQ(result.success()->pagesWithoutSearchableText, (std::vector<std::int64_t>{1, 2}));
}

TEST(AttachmentExtractionFiles, EncryptedAndMalformedPDFsAreRefused) {
    const auto probe = test::testAttachmentProbe();
    test::TemporaryFolder folder;
    const auto plain = pdf::test::makePDF({{.text = "Owner locked"}});
    test::writeFile(folder / "plain.pdf", std::string(plain.begin(), plain.end()));
    // Encrypted with an owner password only (128-bit AES; qpdf refuses to write RC4): it opens
    // without a password, and is refused all the same.
    test::runCommand("qpdf --encrypt '' owner 128 --use-aes=y -- " + test::shellQuoted(folder / "plain.pdf") + " " +
                         test::shellQuoted(folder / "owner.pdf"),
                     "");
    const auto ownerLocked = fileInput(folder / "owner.pdf");
    const auto locked = attachmentInput("locked.pdf", pdf::test::makePDF({{.text = "Locked"}}, true));
    for (const auto& input : {ownerLocked, locked}) {
        expectRefusal(AttachmentImportService::extractPDF(input, true, probe).failure(), Reason::encryptedPDF,
                      "Encrypted PDFs are not accepted.");
    }
    for (const std::string& garbage : {std::string("definitely not a PDF"), std::string(), std::string(4096, '\0')}) {
        expectRefusal(AttachmentImportService::extractPDF(attachmentInput("garbage.pdf", garbage), false, probe).failure(),
                      Reason::malformedContent, "The selected PDF is malformed.");
    }
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void appendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    out += body;
    appendBigEndian(out, crc32(body));
}

// A PNG signature, IHDR and a text chunk filling it to 1 KiB: no image data at all.
std::string headerOnlyPNG(std::uint32_t width, std::uint32_t height) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header += std::string("\x08\x06\x00\x00\x00", 5);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "tEXt", "Comment" + std::string(1, '\0') + std::string(1024 - png.size() - 12 - 8, 'x'));
    return png;
}

TEST(AttachmentExtractionFiles, ImagesAreJudgedByTheirHeader) {
    const std::string png = headerOnlyPNG(8192, 16384);
    ASSERT_EQ(png.size(), 1024u);
    const auto accepted = AttachmentImportService::extractImage(attachmentInput("huge.png", png));
    ASSERT_NE(accepted.success(), nullptr);
    EXPECT_EQ(accepted.success()->format, Format::image);
    EXPECT_EQ(accepted.success()->mediaMetadata->pixelWidth, 8192);
    EXPECT_EQ(accepted.success()->mediaMetadata->pixelHeight, 16384);
    EXPECT_EQ(accepted.success()->contentSHA256, sha256sum(png));

    expectRefusal(AttachmentImportService::extractImage(attachmentInput("taller.png", headerOnlyPNG(8192, 16385))).failure(),
                  Reason::mediaDecodeFailed, "The selected image exceeds KORVEL's 512 MiB decoded-image safety bound.");

    // The stored size: an EXIF quarter turn is not applied.
    const auto jpeg = media::test::makeJPEG({40, 30, 3, 90, false, 6}, media::test::gradientSamples(40, 30, 3));
    const auto jpegResult = AttachmentImportService::extractImage(attachmentInput("turned.jpg", jpeg));
    ASSERT_NE(jpegResult.success(), nullptr);
    EXPECT_EQ(jpegResult.success()->mediaMetadata->pixelWidth, 40);
    EXPECT_EQ(jpegResult.success()->mediaMetadata->pixelHeight, 30);

    const auto webp = media::test::makeWebP(3, 2, media::test::Bytes(3 * 2 * 4, 128), true);
    const auto webpResult = AttachmentImportService::extractImage(attachmentInput("small.webp", webp));
    ASSERT_NE(webpResult.success(), nullptr);
    EXPECT_EQ(webpResult.success()->mediaMetadata->pixelWidth, 3);
    EXPECT_EQ(webpResult.success()->mediaMetadata->pixelHeight, 2);

    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(20, '\0');
    for (const auto& bytes : {gif, std::string("\x89PNG\r\n\x1A\n", 8), std::string()}) {
        expectRefusal(AttachmentImportService::extractImage(attachmentInput("picture.gif", bytes)).failure(),
                      Reason::mediaDecodeFailed, "The selected image could not be positively decoded by the image decoder.");
    }
}

TEST(AttachmentExtractionFiles, AudioFilesGiveTheirRateChannelsAndLength) {
    const auto probe = test::testAttachmentProbe();
    test::TemporaryFolder folder;
    media::test::writeAudio(folder / "thirty.wav", {.sampleRate = 8000, .channels = 1, .seconds = 30.0});
    media::test::writeAudio(folder / "longer.wav", {.sampleRate = 8000, .channels = 1, .seconds = 30.01});
    media::test::writeAudio(folder / "stereo.flac", {.sampleRate = 44'100, .channels = 2, .seconds = 1.5, .flac = true});

    const auto thirty = fileInput(folder / "thirty.wav");
    const auto result = AttachmentImportService::extractAudio(thirty, probe);
    ASSERT_NE(result.success(), nullptr) << result.failure()->message;
    EXPECT_EQ(result.success()->format, Format::audio);
    EXPECT_EQ(result.success()->mediaMetadata->durationMilliseconds, 30'000);
    EXPECT_EQ(result.success()->mediaMetadata->sampleRateHz, 8000.0);
    EXPECT_EQ(result.success()->mediaMetadata->channelCount, 1);
    EXPECT_FALSE(result.success()->mediaMetadata->pixelWidth);
    EXPECT_EQ(result.success()->byteCount, static_cast<std::int64_t>(thirty.data.size()));
    EXPECT_EQ(result.success()->contentSHA256, sha256sum(thirty.data));

    const auto flac = AttachmentImportService::extractAudio(fileInput(folder / "stereo.flac"), probe);
    ASSERT_NE(flac.success(), nullptr) << flac.failure()->message;
    EXPECT_EQ(flac.success()->mediaMetadata->durationMilliseconds, 1500);
    EXPECT_EQ(flac.success()->mediaMetadata->sampleRateHz, 44'100.0);
    EXPECT_EQ(flac.success()->mediaMetadata->channelCount, 2);

    expectRefusal(AttachmentImportService::extractAudio(fileInput(folder / "longer.wav"), probe).failure(), Reason::mediaDecodeFailed,
                  "Audio input is limited to 30 seconds.");

    media::test::writeVideo(folder / "silent.mp4", {});
    const auto silent = AttachmentImportService::extractAudio(fileInput(folder / "silent.mp4"), probe);
    expectRefusal(silent.failure(), Reason::mediaDecodeFailed, audioPrefix + "The media file contains no audio.");
    const auto garbage = AttachmentImportService::extractAudio(attachmentInput("noise.wav", std::string(5000, '\x5A')), probe);
    ASSERT_NE(garbage.failure(), nullptr);
    EXPECT_TRUE(garbage.failure()->message.starts_with(audioPrefix + "The media file ")) << garbage.failure()->message;
}

TEST(AttachmentExtractionFiles, AudioIsJudgedOnTheBytesHeldNotOnTheFileAsItIsLater) {
    // The selected file is replaced after it was read: the bytes held decide, and they are what
    // the record describes.
    test::TemporaryFolder folder;
    const auto path = folder / "memo.wav";
    media::test::writeAudio(path, {.sampleRate = 8000, .channels = 1, .seconds = 2});
    const auto input = fileInput(path);
    media::test::writeAudio(path, {.sampleRate = 8000, .channels = 2, .seconds = 45});
    const auto result = AttachmentImportService::extractAudio(input, test::testAttachmentProbe());
    ASSERT_NE(result.success(), nullptr) << result.failure()->message;
    EXPECT_EQ(result.success()->mediaMetadata->durationMilliseconds, 2000);
    EXPECT_EQ(result.success()->mediaMetadata->channelCount, 1);
    EXPECT_EQ(result.success()->contentSHA256, sha256sum(input.data));
    EXPECT_NE(result.success()->contentSHA256, sha256sum(test::readFile(path)));
}

TEST(AttachmentExtractionFiles, VideoFilesGiveTheirShownSizeDurationAndRate) {
    const auto probe = test::testAttachmentProbe();
    test::TemporaryFolder folder;
    media::test::writeVideo(folder / "minute.mp4", {.width = 32, .height = 24, .frameCount = 60, .framesPerSecond = 1});
    media::test::writeVideo(folder / "longer.mp4", {.width = 32, .height = 24, .frameCount = 61, .framesPerSecond = 1});
    media::test::writeVideo(folder / "portrait.mp4", {.width = 1920, .height = 1080, .frameCount = 2, .framesPerSecond = 25,
                                                      .rotation = 90});
    media::test::writeAudio(folder / "voice.wav", {.sampleRate = 8000, .channels = 1, .seconds = 1});

    const auto minute = fileInput(folder / "minute.mp4");
    const auto result = AttachmentImportService::extractVideo(minute, probe);
    ASSERT_NE(result.success(), nullptr) << result.failure()->message;
    EXPECT_EQ(result.success()->format, Format::video);
    KORVELMediaMetadata expected;
    expected.pixelWidth = 32;
    expected.pixelHeight = 24;
    expected.durationMilliseconds = 60'000;
    expected.nominalFrameRate = 1.0;
    EXPECT_EQ(result.success()->mediaMetadata, expected);
    EXPECT_EQ(result.success()->contentSHA256, sha256sum(minute.data));

    const auto portrait = AttachmentImportService::extractVideo(fileInput(folder / "portrait.mp4"), probe);
    ASSERT_NE(portrait.success(), nullptr) << portrait.failure()->message;
    EXPECT_EQ(portrait.success()->mediaMetadata->pixelWidth, 1080);
    EXPECT_EQ(portrait.success()->mediaMetadata->pixelHeight, 1920);
    EXPECT_EQ(portrait.success()->mediaMetadata->nominalFrameRate, 25.0);

    expectRefusal(AttachmentImportService::extractVideo(fileInput(folder / "longer.mp4"), probe).failure(), Reason::mediaDecodeFailed,
                  "Video input is limited to a decodable track of at most 60 seconds and safe dimensions.");
    expectRefusal(AttachmentImportService::extractVideo(fileInput(folder / "voice.wav"), probe).failure(), Reason::mediaDecodeFailed,
                  videoPrefix + corruptFile);
    // A concatenation script naming a real clip: the probe reads the bytes it was given, never
    // the file they name.
    const std::string script = "ffconcat version 1.0\nfile '" + (folder / "minute.mp4").string() + "'\n";
    const auto named = AttachmentImportService::extractVideo(attachmentInput("list.ffconcat", script), probe);
    ASSERT_NE(named.failure(), nullptr);
    EXPECT_TRUE(named.failure()->message.starts_with(videoPrefix)) << named.failure()->message;
    const auto garbage = AttachmentImportService::extractVideo(attachmentInput("clip.mp4", std::string(5000, '\x5A')), probe);
    ASSERT_NE(garbage.failure(), nullptr);
    EXPECT_TRUE(garbage.failure()->message.starts_with(videoPrefix + "The media file ")) << garbage.failure()->message;
}

}  // namespace
}  // namespace korvel

/*
 * Checks how already gathered facts about a PDF, image, audio or video file become either an
 * accepted record or a refusal with an exact message. No media is decoded: the tests fill in the
 * fact structs by hand, which makes overflowing sizes and other extreme cases cheap to state. Each
 * extraction call gets the same sample input, and two shared helpers check that its identity
 * survives into both kinds of result. Most cases sit in tables pairing facts with an optional
 * refusal, where nullopt means that the record must be accepted and its metadata compared.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Attachments/ContentExtraction.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {
namespace {

namespace text = extraction_text;
using Reason = KORVELAttachmentReason;
using Format = KORVELAttachmentFormat;

// Returns equal values on each call, id included, so the helpers can build it afresh instead of
// being handed the input that a test used.
KORVELAttachmentInput sampleInput() {
    KORVELAttachmentInput input;
    input.id = *UUID::parse("0B6F3C2E-8D41-4A7B-9E15-2C3D4E5F6A7B");
    // The slash is deliberate: the name must come through unchanged, not cut down to its last
    // component.
    input.displayName = "folder/sample.bin";
    input.declaredMIMEType = "application/octet-stream";
    input.data = "the bytes held";
    return input;
}

// One element per page: a string is the page's text, possibly blank, and nullopt is a page that
// could not be read.
PDFFacts pdfFacts(std::vector<std::optional<std::string>> texts) {
    PDFFacts facts;
    facts.opened = true;
    // Has to be read before the move below, which leaves the vector's contents unspecified.
    facts.pageCount = static_cast<std::int64_t>(texts.size());
    facts.pageTexts = std::move(texts);
    return facts;
}

// Takes the pointer that failure() returns, null for an accepted result. Callers may pass it
// straight from a temporary result, because that temporary lives until the end of the full call
// expression.
void expectRefusal(const KORVELRejectedAttachment* refusal, Reason reason, const std::string& message) {
    // A fatal assertion leaves only this helper, which is enough to avoid the null dereferences
    // below; the calling test goes on with its next case.
    ASSERT_NE(refusal, nullptr) << message;
    EXPECT_EQ(refusal->reason, reason) << message;
    EXPECT_EQ(refusal->message, message);
    EXPECT_EQ(refusal->id, sampleInput().id);
    EXPECT_EQ(refusal->displayName, "folder/sample.bin");
}

void expectCommonFields(const KORVELAcceptedAttachment& record) {
    const auto input = sampleInput();
    EXPECT_EQ(record.id, input.id);
    EXPECT_EQ(record.displayName, input.displayName);
    EXPECT_EQ(record.declaredMIMEType, input.declaredMIMEType);
    // "the bytes held" is 14 bytes long. The count and the digest describe the input's data, not
    // the text or media facts extracted from it.
    EXPECT_EQ(record.byteCount, 14);
    EXPECT_EQ(record.contentSHA256, SHA256::hex(input.data));
}

TEST(ContentExtraction, PDFWithABlankMiddlePageKeepsItsMarkerAndTellsScannedFromSearchable) {
    // The outer spaces and line breaks of the first and third pages must be trimmed away, and the
    // second page holds nothing else.
    const auto facts = pdfFacts({"  First page.\n", " \n\t\n", "\nThird page."});
    const std::string expected = "[Page 1]\nFirst page.\n\n[Page 2: no searchable text]\n\n[Page 3]\nThird page.";
    // With a blank page present, the flag changes the format alone; text, counts and page list
    // have to be the same in both runs.
    for (const bool allowScanned : {false, true}) {
        const auto result = ContentExtraction::pdf(sampleInput(), facts, allowScanned);
        ASSERT_NE(result.success(), nullptr);
        const auto& record = *result.success();
        expectCommonFields(record);
        EXPECT_EQ(record.format, allowScanned ? Format::scannedPDF : Format::searchablePDF);
        EXPECT_EQ(record.extractedText, expected);
        // The byte length serves as the character count only because this text is plain ASCII with
        // single line feeds.
        EXPECT_EQ(record.extractedCharacterCount, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(record.pageCount, 3);
        EXPECT_EQ(record.searchablePageCount, 2);
        // Page numbers start at 1, so the blank middle page is 2, matching its marker in the text.
        EXPECT_EQ(record.pagesWithoutSearchableText, (std::vector<std::int64_t>{2}));
        EXPECT_FALSE(record.mediaMetadata);
    }
}

TEST(ContentExtraction, PDFWithoutAnySearchableTextNeedsScannedInput) {
    // Spaces, tabs, line breaks and a no-break space are no text.
    const auto facts = pdfFacts({"", " \n \r\n", "\u00A0\t"});
    expectRefusal(ContentExtraction::pdf(sampleInput(), facts, false).failure(), Reason::noSearchablePDFText,
                  "This PDF contains no searchable text. Select a model that supports scanned PDF input.");

    const auto result = ContentExtraction::pdf(sampleInput(), facts, true);
    ASSERT_NE(result.success(), nullptr);
    EXPECT_EQ(result.success()->format, Format::scannedPDF);
    // The text is empty, not three "no searchable text" markers: the markers appear only when at
    // least one page has text.
    EXPECT_EQ(result.success()->extractedText, "");
    EXPECT_EQ(result.success()->extractedCharacterCount, 0);
    EXPECT_EQ(result.success()->searchablePageCount, 0);
    EXPECT_EQ(result.success()->pagesWithoutSearchableText, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(ContentExtraction, PDFCountsUserPerceivedCharacters) {
    // The page is "e" followed by a combining acute accent: two code points and three UTF-8 bytes.
    // The whole text is 12 bytes and 11 code points, but the count must be 10 characters.
    const auto result = ContentExtraction::pdf(sampleInput(), pdfFacts({"e\u0301"}), false);
    ASSERT_NE(result.success(), nullptr);
    EXPECT_EQ(result.success()->extractedText, "[Page 1]\ne\u0301");
    EXPECT_EQ(result.success()->extractedCharacterCount, 10);  // "[Page 1]", the line feed, one "é"
}

TEST(ContentExtraction, PDFRefusalsInTheirOrder) {
    PDFFacts notOpened;
    PDFFacts encrypted = pdfFacts({"text"});
    encrypted.encrypted = true;
    // Leaves a page count of 1 with no texts at all, so the encryption has to be noticed before
    // the page contents are looked at.
    encrypted.pageTexts.clear();
    PDFFacts noPages = pdfFacts({});
    PDFFacts unreadablePage = pdfFacts({"one", std::nullopt});
    // More pages than texts, the last text being nullopt: the refusal must name the unreadable
    // page, not the shortfall.
    unreadablePage.pageCount = 5;
    PDFFacts tooMuchText = pdfFacts({});
    tooMuchText.pageCount = 40;
    // The flag alone decides this case: 40 pages are declared and no text is supplied, yet the
    // answer is the character limit.
    tooMuchText.textLimitExceeded = true;
    struct Case {
        std::optional<PDFFacts> facts;
        Reason reason;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, Reason::malformedContent, "The selected PDF could not be read within KORVEL's safety limits."},
        {notOpened, Reason::malformedContent, "The selected PDF is malformed."},
        {encrypted, Reason::encryptedPDF, "Encrypted PDFs are not accepted."},
        {noPages, Reason::malformedContent, "The selected PDF contains no readable pages."},
        {unreadablePage, Reason::malformedContent, "The selected PDF contains an unreadable page."},
        {tooMuchText, Reason::extractedCharacterLimit, "Accepting this PDF would exceed the configured extracted-text limit."},
    };
    for (const auto& c : cases) {
        // Support for scanned input must not soften these refusals, so each case runs with both
        // settings.
        for (const bool allowScanned : {false, true}) {
            expectRefusal(ContentExtraction::pdf(sampleInput(), c.facts, allowScanned).failure(), c.reason, c.message);
        }
    }
}

TEST(ContentExtraction, ImageBoundsOnStoredSize) {
    const std::string undecodable = "The selected image could not be positively decoded by the image decoder.";
    const std::string decodedBound = "The selected image exceeds KORVEL's 512 MiB decoded-image safety bound.";
    const std::string dimensions = "The selected image dimensions exceed safe decode bounds.";
    struct Case {
        std::optional<ImageFacts> facts;
        std::optional<std::string> refusal;
    };
    // The decoded size is width × height × 4 bytes, and 8192 × 16384 × 4 = 536,870,912 is exactly
    // the bound; one more row is refused. A side above 32768 is refused with the same message even
    // when the image is small, as 40000 × 10 shows. If width × height itself overflows 64 bits, as
    // 2^32 × 2^32 does, the dimensions message comes first, although those sides are too long as
    // well.
    const Case cases[] = {
        {ImageFacts{8192, 16384}, std::nullopt},  // exactly 512 MiB decoded
        {ImageFacts{32768, 4096}, std::nullopt},
        {ImageFacts{1, 1}, std::nullopt},
        {ImageFacts{8192, 16385}, decodedBound},
        {ImageFacts{40000, 10}, decodedBound},
        {ImageFacts{10, 32769}, decodedBound},
        {ImageFacts{std::int64_t{1} << 31, std::int64_t{1} << 31}, decodedBound},  // w × h fits, × 4 does not
        {ImageFacts{std::int64_t{1} << 32, std::int64_t{1} << 32}, dimensions},
        {ImageFacts{0, 5}, undecodable},
        {ImageFacts{5, -1}, undecodable},
        {std::nullopt, undecodable},
    };
    for (const auto& c : cases) {
        // Media refusals share one reason, so the message is what tells the cases apart.
        const auto result = ContentExtraction::image(sampleInput(), c.facts);
        const std::string label = c.facts ? std::to_string(c.facts->pixelWidth) + "×" + std::to_string(c.facts->pixelHeight) : "none";
        if (c.refusal) {
            expectRefusal(result.failure(), Reason::mediaDecodeFailed, *c.refusal);
            continue;
        }
        ASSERT_NE(result.success(), nullptr) << label;
        expectCommonFields(*result.success());
        EXPECT_EQ(result.success()->format, Format::image);
        EXPECT_EQ(result.success()->extractedText, "");
        EXPECT_EQ(result.success()->extractedCharacterCount, 0);
        EXPECT_FALSE(result.success()->pageCount);
        // The structs are compared whole, so fields left unset here, such as the duration, must be
        // unset in the record too.
        KORVELMediaMetadata expected;
        expected.pixelWidth = c.facts->pixelWidth;
        expected.pixelHeight = c.facts->pixelHeight;
        EXPECT_EQ(result.success()->mediaMetadata, expected) << label;
    }
}

TEST(ContentExtraction, AudioDurationFromFramesAndRate) {
    const std::string prefix = "The selected audio file could not be positively decoded by FFmpeg: ";
    const std::string tooLong = "Audio input is limited to 30 seconds.";
    // Arguments are the sample rate in hertz, the channel count and the length in frames, where
    // nullopt stands for an unknown length.
    const auto facts = [](double rate, std::int64_t channels, std::optional<std::int64_t> frames) {
        AudioFacts value;
        value.sampleRateHz = rate;
        value.channelCount = channels;
        value.lengthInFrames = frames;
        return value;
    };
    AudioFacts unopenable;
    unopenable.decodeError = "The media file contains no audio.";
    struct Case {
        std::optional<AudioFacts> facts;
        std::optional<std::string> refusal;
        // Meaningful for accepted cases only; refused ones leave it at zero.
        std::int64_t milliseconds = 0;
    };
    // Duration is frames / rate: 240,000 / 8000 is exactly 30 s and still allowed, while 240,080
    // gives 30.01 s and is refused. A negative or unknown length gets the same limit message, but
    // zero frames are accepted as 0 ms. A rate or channel count of zero, or a negative rate, is
    // reported as a format error instead.
    const Case cases[] = {
        {facts(8000, 1, 240'000), std::nullopt, 30'000},
        {facts(44'100, 2, 1), std::nullopt, 0},
        {facts(44'100, 2, 66), std::nullopt, 1},          // 1.4966 ms
        {facts(8000, 1, 4), std::nullopt, 1},             // 0.5 ms: halves away from zero
        {facts(8000, 1, 0), std::nullopt, 0},
        {facts(8000, 1, 240'080), tooLong},
        {facts(8000, 1, -8), tooLong},
        {facts(8000, 1, std::nullopt), tooLong},
        {facts(0, 1, 8000), prefix + "The file couldn’t be opened because it isn’t in the correct format."},
        {facts(-8000, 1, 8000), prefix + "The file couldn’t be opened because it isn’t in the correct format."},
        {facts(8000, 0, 8000), prefix + "The file couldn’t be opened because it isn’t in the correct format."},
        {unopenable, prefix + "The media file contains no audio."},
        {std::nullopt, prefix + "The file could not be read within KORVEL's safety limits."},
    };
    for (const auto& c : cases) {
        const auto result = ContentExtraction::audio(sampleInput(), c.facts);
        if (c.refusal) {
            expectRefusal(result.failure(), Reason::mediaDecodeFailed, *c.refusal);
            continue;
        }
        ASSERT_NE(result.success(), nullptr);
        expectCommonFields(*result.success());
        EXPECT_EQ(result.success()->format, Format::audio);
        KORVELMediaMetadata expected;
        expected.durationMilliseconds = c.milliseconds;
        expected.sampleRateHz = c.facts->sampleRateHz;
        expected.channelCount = c.facts->channelCount;
        // Dereferencing the frame count is fine here, since the accepted cases in the table all
        // have one.
        EXPECT_EQ(result.success()->mediaMetadata, expected) << *c.facts->lengthInFrames;
    }
}

TEST(ContentExtraction, VideoBoundsOnShownSizeDurationAndRate) {
    const std::string prefix = "The selected video file could not be positively decoded by FFmpeg: ";
    const std::string outOfBounds = "Video input is limited to a decodable track of at most 60 seconds and safe dimensions.";
    // The transform is left at its defaults, so the size given is also the size shown; the cases
    // below that turn or scale the picture overwrite single coefficients.
    const auto facts = [](std::int64_t width, std::int64_t height, std::optional<double> seconds, double rate) {
        VideoFacts value;
        value.hasVideoTrack = true;
        value.pixelWidth = width;
        value.pixelHeight = height;
        value.durationSeconds = seconds;
        value.nominalFrameRate = rate;
        return value;
    };
    // A quarter turn. The shown width is |0 × 1920 − 1 × 1080| = 1080 and the shown height |1 ×
    // 1920 + 0 × 1080| = 1920, so the sides swap and the negative sign must not survive.
    auto turned = facts(1920, 1080, 2, 30);
    turned.transformA = 0;
    turned.transformB = 1;
    turned.transformC = -1;
    turned.transformD = 0;
    auto halfScaled = facts(5, 3, 1, 24);  // 2.5 × 1.5 shown: halves away from zero
    halfScaled.transformA = 0.5;
    halfScaled.transformD = 0.5;
    // The stored size is fine, but the shown width is 100 × 0.004 = 0.4, which rounds to 0 and is
    // refused. Bounds therefore apply after the transform and the rounding.
    auto shrunkAway = facts(100, 100, 1, 24);
    shrunkAway.transformA = 0.004;
    // Zero size, no duration and no rate would also break the bounds, but the expected message is
    // the format error, so the missing track is judged first.
    auto noTrack = facts(0, 0, std::nullopt, 0);
    noTrack.hasVideoTrack = false;
    VideoFacts unopenable;
    unopenable.decodeError = "The media file is not in a supported format: Invalid data found when processing input.";
    struct Case {
        std::optional<VideoFacts> facts;
        std::optional<std::string> refusal;
        // The size as shown, after the transform and rounding, which may differ from the stored
        // size in the facts.
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t milliseconds = 0;
    };
    // Limits are inclusive: 60.0 s and a side of 32768 pass, 60.001 s and 32769 don't. A duration
    // of 0.0005 s is half a millisecond and rounds up to 1. Zero sides, a zero frame rate, and a
    // negative or unknown duration fall under the same bounds message.
    const Case cases[] = {
        {facts(640, 480, 60.0, 29.97), std::nullopt, 640, 480, 60'000},
        {facts(32768, 1, 0.0005, 1), std::nullopt, 32768, 1, 1},
        {turned, std::nullopt, 1080, 1920, 2000},
        {halfScaled, std::nullopt, 3, 2, 1000},
        {facts(640, 480, 60.001, 30), outOfBounds},
        {facts(32769, 480, 10, 30), outOfBounds},
        {facts(640, 32769, 10, 30), outOfBounds},
        {facts(0, 480, 10, 30), outOfBounds},
        {shrunkAway, outOfBounds},
        {facts(640, 480, 10, 0), outOfBounds},
        {facts(640, 480, -1, 30), outOfBounds},
        {facts(640, 480, std::nullopt, 30), outOfBounds},
        {noTrack, prefix + "The file couldn’t be opened because it isn’t in the correct format."},
        {unopenable, prefix + "The media file is not in a supported format: Invalid data found when processing input."},
        {std::nullopt, prefix + "The file could not be read within KORVEL's safety limits."},
    };
    for (const auto& c : cases) {
        const auto result = ContentExtraction::video(sampleInput(), c.facts);
        if (c.refusal) {
            expectRefusal(result.failure(), Reason::mediaDecodeFailed, *c.refusal);
            continue;
        }
        ASSERT_NE(result.success(), nullptr) << c.width << "×" << c.height;
        expectCommonFields(*result.success());
        EXPECT_EQ(result.success()->format, Format::video);
        KORVELMediaMetadata expected;
        expected.pixelWidth = c.width;
        expected.pixelHeight = c.height;
        expected.durationMilliseconds = c.milliseconds;
        // The frame rate is passed through without rounding, so 29.97 has to come back as the same
        // double.
        expected.nominalFrameRate = c.facts->nominalFrameRate;
        EXPECT_EQ(result.success()->mediaMetadata, expected);
    }
}

}  // namespace
}  // namespace korvel

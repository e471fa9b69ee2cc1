#include <gtest/gtest.h>

#include <string>

#include "Attachments/AttachmentContentFacts.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

TEST(AttachmentContentFacts, FactsRecordsSurviveTheirJSON) {
    PDFFacts pdf;
    pdf.opened = true;
    pdf.pageCount = 3;
    pdf.pageTexts = {"one", "", std::nullopt};
    EXPECT_EQ(decodeJSON<PDFFacts>(toJSON(pdf)), pdf);

    AudioFacts audio;
    audio.sampleRateHz = 44'100;
    audio.channelCount = 2;
    audio.lengthInFrames = 9'007'199'254'740'993;  // not exact as a double
    EXPECT_EQ(decodeJSON<AudioFacts>(toJSON(audio)), audio);
    AudioFacts unopened;
    unopened.decodeError = "The media file contains no audio.";
    EXPECT_EQ(decodeJSON<AudioFacts>(toJSON(unopened)), unopened);

    VideoFacts video;
    video.hasVideoTrack = true;
    video.pixelWidth = 1920;
    video.pixelHeight = 1080;
    video.transformA = 0;
    video.transformB = 1;
    video.transformC = -1;
    video.transformD = 0;
    video.nominalFrameRate = 29.97;
    video.durationSeconds = 12.5;
    EXPECT_EQ(decodeJSON<VideoFacts>(toJSON(video)), video);
}

TEST(AttachmentContentFacts, PDFFactsWhosePageTextsDoNotFitAreRefused) {
    const char* refused[] = {
        R"({"opened":true,"encrypted":false,"pageCount":1,"pageTexts":["a","b"],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":3,"pageTexts":["a"],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":3,"pageTexts":[null,"b"],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":3,"pageTexts":["a"],"textLimitExceeded":true})",
        R"({"opened":true,"encrypted":true,"pageCount":1,"pageTexts":["a"],"textLimitExceeded":false})",
        R"({"opened":false,"encrypted":false,"pageCount":0,"pageTexts":["a"],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":1,"pageTexts":[3],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":1,"textLimitExceeded":false})",
        R"({"opened":true,"pageCount":1,"pageTexts":["a"],"textLimitExceeded":false})",
    };
    for (const char* text : refused) {
        EXPECT_TRUE(test::thrownError<DecodingError>([&] { decodeJSONText<PDFFacts>(text); })) << text;
    }
    const char* accepted[] = {
        R"({"opened":true,"encrypted":false,"pageCount":3,"pageTexts":["a",null],"textLimitExceeded":false})",
        R"({"opened":true,"encrypted":false,"pageCount":40,"pageTexts":[],"textLimitExceeded":true})",
        R"({"opened":true,"encrypted":false,"pageCount":0,"pageTexts":[],"textLimitExceeded":false})",
        R"({"opened":false,"encrypted":false,"pageCount":0,"pageTexts":[],"textLimitExceeded":false})",
    };
    for (const char* text : accepted) {
        EXPECT_FALSE(test::thrownError<DecodingError>([&] { decodeJSONText<PDFFacts>(text); })) << text;
    }
}

}  // namespace
}  // namespace korvel

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "KORVELCore/RuntimeMediaReference.h"
#include "RuntimeTestSupport.h"

using namespace korvel;
using korvel::test::validImageReference;

namespace {

RuntimeMediaReference pdfReference() {
    auto reference = validImageReference();
    reference.kind = KORVELMediaKind::pdf;
    reference.managedRelativePath = reference.attachmentID.uuidString() + "/doc.pdf";
    reference.mediaType = "application/pdf";
    reference.metadata = {};
    return reference;
}

}  // namespace

TEST(RuntimeMediaReference, Validation) {
    using Change = std::function<void(RuntimeMediaReference&)>;
    struct Row { const char* name; std::function<RuntimeMediaReference()> base; Change change; bool valid; };
    const auto image = [] { return validImageReference(); };
    const auto pdf = [] { return pdfReference(); };
    const std::string upper = validImageReference().attachmentID.uuidString();
    const UUID lettered = *UUID::parse("abcdef01-2345-6789-abcd-ef0123456789");
    const Row rows[] = {
        {"valid image", image, [](auto&) {}, true},
        {"upper-case identifier", image, [&](auto& r) { r.attachmentID = lettered; r.managedRelativePath = "ABCDEF01-2345-6789-ABCD-EF0123456789/x.png"; }, true},
        {"lower-case identifier", image, [&](auto& r) { r.attachmentID = lettered; r.managedRelativePath = "abcdef01-2345-6789-abcd-ef0123456789/x.png"; }, false},
        {"third piece", image, [&](auto& r) { r.managedRelativePath = upper + "/a/x.png"; }, false},
        {"empty file name", image, [&](auto& r) { r.managedRelativePath = upper + "/"; }, false},
        {"file name ..", image, [&](auto& r) { r.managedRelativePath = upper + "/.."; }, false},
        {"file name .", image, [&](auto& r) { r.managedRelativePath = upper + "/."; }, false},
        {"leading slash", image, [&](auto& r) { r.managedRelativePath = "/" + upper + "/x.png"; }, false},
        {"backslash", image, [&](auto& r) { r.managedRelativePath = upper + "/x\\y.png"; }, false},
        {"another attachment's folder", image, [](auto& r) { r.managedRelativePath = test::fixedUUID(99).uuidString() + "/x.png"; }, false},
        {"blank media type", image, [](auto& r) { r.mediaType = " \n"; }, false},
        {"byteCount 0", image, [](auto& r) { r.byteCount = 0; }, false},
        {"byteCount above INT64_MAX", image, [](auto& r) { r.byteCount = 9223372036854775808ULL; }, false},
        {"byteCount INT64_MAX", image, [](auto& r) { r.byteCount = 9223372036854775807ULL; }, true},
        {"upper-case digest", image, [](auto& r) { r.sha256 = std::string(64, 'A'); }, false},
        {"63-character digest", image, [](auto& r) { r.sha256 = std::string(63, 'a'); }, false},
        {"digest with g", image, [](auto& r) { r.sha256 = std::string(63, 'a') + "g"; }, false},
        {"image with a duration", image, [](auto& r) { r.metadata.durationMilliseconds = 0; }, false},
        {"image without height", image, [](auto& r) { r.metadata.pixelHeight.reset(); }, false},
        {"audio", image, [](auto& r) { r.kind = KORVELMediaKind::audio; r.metadata = {std::nullopt, std::nullopt, 0, 44100.0, 2, std::nullopt}; }, true},
        {"audio sample rate 0", image, [](auto& r) { r.kind = KORVELMediaKind::audio; r.metadata = {std::nullopt, std::nullopt, 0, 0.0, 2, std::nullopt}; }, false},
        {"audio sample rate NaN", image, [](auto& r) { r.kind = KORVELMediaKind::audio; r.metadata = {std::nullopt, std::nullopt, 0, std::nan(""), 2, std::nullopt}; }, false},
        {"video", image, [](auto& r) { r.kind = KORVELMediaKind::video; r.metadata = {640, 480, 1000, std::nullopt, std::nullopt, 30.0}; }, true},
        {"video with channels", image, [](auto& r) { r.kind = KORVELMediaKind::video; r.metadata = {640, 480, 1000, std::nullopt, 2, 30.0}; }, false},
        {"pdf", pdf, [](auto&) {}, true},
        {"pdf upper-case type", pdf, [](auto& r) { r.mediaType = "APPLICATION/PDF"; }, true},
        {"pdf octet stream", pdf, [](auto& r) { r.mediaType = "application/octet-stream"; }, false},
        {"pdf with metadata", pdf, [](auto& r) { r.metadata.pixelWidth = 1; }, false},
        {"pdf auto plan", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::automatic, 3, {1, 3}, {2}}; }, true},
        {"pdf overlapping plan", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::automatic, 3, {1, 2}, {2, 3}}; }, false},
        {"pdf unordered plan", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::automatic, 3, {3, 1}, {2}}; }, false},
        {"pdf empty text plan", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::text, 3, {}, {}}; }, false},
        {"pdf visual plan", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::visual, 3, {}, {1, 2, 3}}; }, true},
        {"pdf visual plan missing a page", pdf, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::visual, 3, {1}, {1, 2}}; }, false},
        {"plan on an image", image, [](auto& r) { r.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::visual, 1, {}, {1}}; }, false},
    };
    for (const auto& row : rows) {
        auto reference = row.base();
        row.change(reference);
        EXPECT_EQ(reference.validate(), row.valid) << row.name;
    }
}

TEST(RuntimeMediaReference, JSONForm) {
    auto reference = pdfReference();
    reference.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::automatic, 2, {1}, {2}};
    const JSON encoded = toJSON(reference);
    EXPECT_EQ(encoded["metadata"], JSON::object());
    EXPECT_EQ(encoded["pdfProcessingPlan"]["mode"], "auto");
    EXPECT_EQ(decodeJSON<RuntimeMediaReference>(encoded), reference);

    JSON withoutMetadata = encoded;
    withoutMetadata.erase("metadata");
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(withoutMetadata), DecodingError);
    JSON unknownKind = encoded;
    unknownKind["kind"] = "document";
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(unknownKind), DecodingError);
    JSON negativeSize = encoded;
    negativeSize["byteCount"] = -1;
    EXPECT_THROW(decodeJSON<RuntimeMediaReference>(negativeSize), DecodingError);
}

/*
 * Pins the exact bytes that go into a request fingerprint and the form a digest string must have.
 * The helper builds PDF references whose fields are then varied one at a time, to show which of
 * them change the hash. A change to the layout makes the same request hash differently.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Sessions/KORVELRequestFingerprint.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;

namespace {
// The id must parse as a UUID, since the result is dereferenced unchecked. Its text is also hashed
// to give each id its own digest.
RuntimeMediaReference pdf(const char* id, std::optional<KORVELPDFProcessingPlan> plan) {
    RuntimeMediaReference reference;
    reference.attachmentID = *UUID::parse(id);
    reference.kind = KORVELMediaKind::pdf;
    reference.managedRelativePath = reference.attachmentID.uuidString() + "/a.pdf";
    reference.mediaType = "application/pdf";
    reference.byteCount = 1234;
    reference.sha256 = SHA256::hex(id);
    reference.pdfProcessingPlan = std::move(plan);
    return reference;
}
}  // namespace

TEST(KORVELRequestFingerprint, PayloadLayout) {
    using F = KORVELRequestFingerprint;
    EXPECT_EQ(F::transmittedPayloadSHA256("", {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Without attachments the payload is the text alone, with no trailing separator, so this is
    // the plain SHA-256 of three bytes.
    EXPECT_EQ(F::transmittedPayloadSHA256("abc", {}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(F::transmittedTextSHA256("abc"), F::transmittedPayloadSHA256("abc", {}));

    const auto a = pdf("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", KORVELPDFProcessingPlan{KORVELPDFProcessingMode::text, 3, {1, 3}, {}});
    // Each '\0' is appended as a char and so adds a real zero byte; a "\0" string literal would
    // add nothing. The plan's last list is empty and contributes no text after "1,3".
    const std::string expected = std::string("hi") + '\0' + "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" + '\0' + "pdf" + '\0' +
                                 a.sha256 + '\0' + "1234" + '\0' + "KORVEL-PDF-plan-v1" + '\0' + "text" + '\0' + "3" + '\0' +
                                 "1,3" + '\0';
    EXPECT_EQ(F::transmittedPayloadSHA256("hi", {a}), SHA256::hex(expected));

    const auto b = pdf("0A1B2C3D-0000-4000-8000-000000000001", std::nullopt);
    EXPECT_NE(F::transmittedPayloadSHA256("hi", {a, b}), F::transmittedPayloadSHA256("hi", {b, a}));
    auto upper = b;
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is hashed as spelled, so its letter case changes the fingerprint even though the
    // validity check accepts both cases.
    EXPECT_NE(F::transmittedPayloadSHA256("hi", {b}), F::transmittedPayloadSHA256("hi", {upper}));
    auto planned = b;
    planned.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::visual, 1, {}, {1}};
    EXPECT_NE(F::transmittedPayloadSHA256("hi", {b}), F::transmittedPayloadSHA256("hi", {planned}));
    auto renamed = b;
    // Path and media type are not part of the payload, so changing them keeps the fingerprint.
    renamed.managedRelativePath = b.attachmentID.uuidString() + "/other.pdf";
    renamed.mediaType = "APPLICATION/PDF";
    EXPECT_EQ(F::transmittedPayloadSHA256("hi", {b}), F::transmittedPayloadSHA256("hi", {renamed}));
}

TEST(KORVELRequestFingerprint, ValidityAcceptsEitherCase) {
    const std::string lower = SHA256::hex("x");
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(KORVELRequestFingerprint::isValidSHA256(lower));
    EXPECT_TRUE(KORVELRequestFingerprint::isValidSHA256(upper));
    EXPECT_FALSE(KORVELRequestFingerprint::isValidSHA256(lower.substr(1)));
    EXPECT_FALSE(KORVELRequestFingerprint::isValidSHA256(lower + "0"));
    EXPECT_FALSE(KORVELRequestFingerprint::isValidSHA256("g" + lower.substr(1)));
    // U+00E9 takes two bytes in UTF-8, so with two digits dropped the string is still 64 bytes
    // long. A length check alone would accept it.
    EXPECT_FALSE(KORVELRequestFingerprint::isValidSHA256("\u00e9" + lower.substr(2)));
}

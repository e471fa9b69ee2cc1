/*
 * Checks provider records and the rules around them without a network or an image file. The
 * connection, error and gate tests make direct calls on plain values. The image tests fill a
 * snapshot with made-up sizes and hashes, run the preparation on a test executor and compare the
 * refusal text. A text about references rather than the file path shows that the request was
 * stopped before its file was looked at.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderImagePayload.h"
#include "Providers/ProviderPrivacyGate.h"
#include "KORVELPlatform/Async/Start.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

TEST(ProviderConnectionTests, TheOutputLimitFollowsTheExplicitFlagAndTheLegacyRule) {
    struct Case {
        std::optional<bool> explicitFlag;
        std::int64_t maximum;
        std::int64_t requested;
        std::optional<std::int64_t> expected;
    };
    // A request of zero or less means that none was made. With the flag true, the smaller value
    // wins: 1024 and 300 give 300. With it false, the maximum is ignored: 500 and 4096 give 4096,
    // and no request gives no limit. Without a flag, a maximum of 1024 counts as unset, so 4096
    // passes, while 2000 is a real limit and cuts 4096 to 2000.
    const Case cases[] = {
        {std::nullopt, 1024, 4096, 4096}, {std::nullopt, 1024, 0, std::nullopt}, {std::nullopt, 2000, 4096, 2000},
        {std::nullopt, 2000, 0, 2000},    {true, 1024, 4096, 1024},              {true, 1024, 0, 1024},
        {true, 1024, 300, 300},           {false, 500, 4096, 4096},              {false, 500, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        ProviderConnection connection;
        connection.hasExplicitOutputTokenLimit = c.explicitFlag;
        connection.maximumOutputTokens = c.maximum;
        EXPECT_EQ(connection.resolvedOutputTokenLimit(c.requested), c.expected) << c.maximum << " " << c.requested;
    }
}

TEST(ProviderConnectionTests, ImageInputFollowsTheFirstMatchingModelsMode) {
    ProviderConnection connection;
    // The model named twice has opposite modes, so the result shows that lookup stops at the first
    // match, here disabled. An absent mode and an unknown model also give false: image input needs
    // an explicit enabled.
    connection.models = {{"on", true, ProviderImageInputMode::enabled},
                         {"off", true, ProviderImageInputMode::disabled},
                         {"auto", true, std::nullopt},
                         {"twice", true, ProviderImageInputMode::disabled},
                         {"twice", true, ProviderImageInputMode::enabled}};
    EXPECT_TRUE(connection.imageInputEnabled("on"));
    EXPECT_FALSE(connection.imageInputEnabled("off"));
    EXPECT_FALSE(connection.imageInputEnabled("auto"));
    EXPECT_FALSE(connection.imageInputEnabled("twice"));
    EXPECT_FALSE(connection.imageInputEnabled("missing"));
}

TEST(ProviderErrorTests, EveryCaseHasItsText) {
    struct Case {
        ProviderClientError error;
        std::string_view text;
    };
    // Status codes 401, 403, 404 and 429 each have their own advice, while the text for 500
    // carries the number itself. The invalid case passes on the text it was given.
    const Case cases[] = {
        {ProviderClientError::invalid("Invalid credential."), "Invalid credential."},
        {ProviderClientError::http(401), "Authentication was rejected. Check the credential and authentication method."},
        {ProviderClientError::http(403), "The provider denied access. Check account and model permissions."},
        {ProviderClientError::http(404), "The endpoint or model was not found. Check the API base URL; models can also be added manually."},
        {ProviderClientError::http(429), "The provider reported a rate or account limit. Check its dashboard before retrying."},
        {ProviderClientError::http(500), "The provider returned HTTP 500. No automatic generation retry was sent."},
        {ProviderClientError::invalidResponse(),
         "The provider returned an unsupported or malformed text response. No tools or remote actions were executed."},
        {ProviderClientError::interrupted(), "The provider stream ended without a completion marker. Partial output was preserved."},
        {ProviderClientError::limit(), "The provider request or response exceeded Tessary's bounded request or response limits."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(PrivateModeError(PrivateModeError::Case::localModelsOnly).description(), "Private Mode is on. Provider requests are disabled.");
    EXPECT_EQ(PrivateModeError(PrivateModeError::Case::operationInvalidated).description(),
              "Private Mode changed during this provider operation. Start it again when provider access is allowed.");
}

// A permit is tied to the epoch in which it was drawn. Switching on and off again moves the epoch
// from 0 to 2, so the first permit stays refused although the gate is as open as before.
TEST(ProviderPrivacyGateTests, APermitDiesWithAnySwitchEvenWhenSwitchedBack) {
    ProviderPrivacyGate gate(false);
    const ProviderPrivacyPermit permit = gate.currentPermit();
    EXPECT_NO_THROW(gate.check(permit));
    gate.setEnabled(false);  // no change, no new epoch
    EXPECT_NO_THROW(gate.check(permit));
    gate.setEnabled(true);
    EXPECT_THROW(gate.currentPermit(), PrivateModeError);
    // The kind has to be read from the exception, so the throw is caught by hand. While the mode
    // is on, the mode is the reason; after it is off, the old permit is.
    try {
        gate.check(permit);
        ADD_FAILURE() << "a permit passed in Private Mode";
    } catch (const PrivateModeError& error) {
        EXPECT_EQ(error.kind(), PrivateModeError::Case::localModelsOnly);
    }
    gate.setEnabled(false);
    try {
        gate.check(permit);
        ADD_FAILURE() << "an old permit passed";
    } catch (const PrivateModeError& error) {
        EXPECT_EQ(error.kind(), PrivateModeError::Case::operationInvalidated);
    }
    EXPECT_EQ(gate.state().epoch, 2u);
    // A permit drawn now belongs to the current epoch and passes, so the switch ended the old
    // permit and not provider access.
    EXPECT_NO_THROW(gate.check(gate.currentPermit()));
}

class ProviderImagePayloadTests : public ::testing::Test {
public:
    // The fixture creates references without files. Its calls pass no root and a random session
    // ID, so references that pass their checks still end at a missing file.
    TestExecutor executor;
    KORVELRequestSnapshot snapshot;

    // An image attachment of `bytes` with its matching media reference.
    UUID addImage(std::uint64_t bytes) {
        // The argument is a claimed size, not content. Nothing is written, so an image at the size
        // limit costs no memory.
        KORVELAttachmentReference attachment;
        attachment.id = UUID::random();
        attachment.format = KORVELAttachmentFormat::image;
        attachment.byteCount = static_cast<std::int64_t>(bytes);
        // Has the length of a SHA-256 in hexadecimal. Both records get the same text so that they
        // agree until a test changes one of them.
        attachment.contentSHA256 = std::string(64, 'a');
        snapshot.attachmentReferences.push_back(attachment);
        RuntimeMediaReference media;
        media.attachmentID = attachment.id;
        media.kind = KORVELMediaKind::image;
        media.managedRelativePath = attachment.id.uuidString() + "/image.png";
        media.mediaType = "image/png";
        media.byteCount = bytes;
        media.sha256 = std::string(64, 'a');
        media.metadata.pixelWidth = 4;
        media.metadata.pixelHeight = 4;
        if (!snapshot.mediaReferences) snapshot.mediaReferences.emplace();
        snapshot.mediaReferences->push_back(media);
        return attachment.id;
    }
    // Gives an empty string if nothing is refused. An exception of another type passes through and
    // fails the test.
    std::string refusal() {
        auto outcome = start(executor, ProviderImagePayload::prepare(snapshot, UUID::random(), std::nullopt, executor));
        try {
            (void)test::driveUntilDecided(executor, outcome);
            return "";
        } catch (const ProviderClientError& error) {
            return error.description();
        }
    }
};

TEST_F(ProviderImagePayloadTests, NoImagesGiveNoPayloads) {
    // The media list is absent here, not merely empty, and this must give an empty result instead
    // of an error.
    auto outcome = start(executor, ProviderImagePayload::prepare(snapshot, UUID::random(), std::nullopt, executor));
    EXPECT_TRUE(test::driveUntilDecided(executor, outcome).empty());
}

TEST_F(ProviderImagePayloadTests, ReferencesAreCheckedBeforeAnyFileIsRead) {
    // One more than the eight allowed. Each has its own ID, so the count alone is the reason.
    for (int i = 0; i < 9; ++i) addImage(10);
    EXPECT_EQ(refusal(), "A provider request can contain at most eight distinct images. Remove images and send again.");

    snapshot = {};
    addImage(10);
    // Two references now name one attachment. The count is within the limit, but the images are
    // not distinct, and the same text covers both faults.
    snapshot.mediaReferences->push_back(snapshot.mediaReferences->front());
    EXPECT_EQ(refusal(), "A provider request can contain at most eight distinct images. Remove images and send again.");

    const std::string mismatch =
        "An image reference is invalid, exceeds the 20 MiB per-image limit, or no longer matches the frozen request. Remove and reattach it.";
    snapshot = {};
    // One byte over the limit is refused at the reference, while exactly the limit, tried next,
    // goes on to the path check. The limit is therefore inclusive.
    addImage(ProviderImagePayload::maximumImageBytes + 1);
    EXPECT_EQ(refusal(), mismatch);
    // Checked and acceptable references go on to the file, which is missing here.
    snapshot = {};
    addImage(ProviderImagePayload::maximumImageBytes);
    EXPECT_EQ(refusal(), "The managed image path contains an unsafe file or symbolic link. Reattach the original image.");
    snapshot = {};
    addImage(10);
    // Changing one record is enough: its hash no longer agrees with the media reference, and the
    // request stops before the missing file is noticed.
    snapshot.attachmentReferences[0].contentSHA256 = std::string(64, 'b');
    EXPECT_EQ(refusal(), mismatch);

    snapshot = {};
    // Each image is allowed alone, but together they claim 40 MiB, over the total of 32 MiB. This
    // concerns the stored sizes, before any image is encoded.
    addImage(ProviderImagePayload::maximumImageBytes);
    addImage(ProviderImagePayload::maximumImageBytes);
    EXPECT_EQ(refusal(), "Selected images exceed the 32 MiB aggregate limit. Remove images and send again.");
}

}  // namespace
}  // namespace korvel

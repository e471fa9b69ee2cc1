/*
 * Exercises the path from feed text to verified manifest: a test signer signs a feed, the text is
 * altered or left alone, and decodeAndVerify must return the manifest or throw one particular
 * error. The signature covers a canonical form of the values, not the text, so several tests
 * rewrite the text and compare canonical bytes. The error type matters as much as the refusal,
 * because decoding errors, missing signatures, unknown keys and wrong signatures are told apart.
 * The primitive Ed25519 check and the loading of trusted keys are tested separately.
 */
#include <gtest/gtest.h>

#include "AnnouncementFeedFixtures.h"
#include "KORVELAnnouncements/AnnouncementCanonicaliser.h"
#include "KORVELAnnouncements/AnnouncementEd25519.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELAnnouncements/AnnouncementVerificationError.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {

namespace {

using Kind = AnnouncementVerificationError::Kind;

// Two digits make one byte, so "d75a" gives 0xd7 and 0x5a. The bound i + 1 drops a last unpaired
// digit, and std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> hexBytes(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The manifest itself is discarded; an empty result means that no verification error was captured,
// so callers check the optional before they read it.
std::optional<AnnouncementVerificationError> verificationError(const AnnouncementVerifier& verifier, std::string_view document) {
    return test::thrownError<AnnouncementVerificationError>([&] { verifier.decodeAndVerify(document); });
}

JSON feedWithTitle(const std::string& title) {
    JSON feed = test::minimalFeed();
    feed["items"][0]["title"] = title;
    return feed;
}

}  // namespace

TEST(AnnouncementEd25519, VerifiesTheFirstRFC8032Vector) {
    const auto publicKey = hexBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = hexBytes(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(AnnouncementEd25519::isValidSignature(publicKey, "", signature));
    EXPECT_FALSE(AnnouncementEd25519::isValidSignature(publicKey, "x", signature));
    // Flips the lowest bit of one byte. The same XOR below restores it, so the refusal after
    // pop_back is due to the 63-byte length alone.
    signature[10] ^= 0x01;
    EXPECT_FALSE(AnnouncementEd25519::isValidSignature(publicKey, "", signature));
    signature[10] ^= 0x01;
    signature.pop_back();
    EXPECT_FALSE(AnnouncementEd25519::isValidSignature(publicKey, "", signature));
    // A key of the wrong length is an exception, unlike a signature of the wrong length, which is
    // just false. The span is a 31-byte view into publicKey, not a copy.
    const auto refused = test::thrownError<AnnouncementEd25519KeyError>(
        [&] { AnnouncementEd25519::isValidSignature(std::span(publicKey).first(31), "", signature); });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->reason().empty());
}

TEST(AnnouncementVerifier, ASignatureSurvivesEveryRewritingOfTheSameValues) {
    const test::AnnouncementTestSigner signer;
    const AnnouncementVerifier verifier = signer.verifier();
    // The accented letter and the slash are there because JSON can spell both in more than one
    // way, which the escaped rewriting below relies on.
    const std::string signedFeed = signer.sign(feedWithTitle("caf\u00e9 a/b"));
    const AnnouncementManifest manifest = verifier.decodeAndVerify(signedFeed);
    EXPECT_EQ(manifest.signature->keyID, signer.keyID());

    const JSON parsed = readJSON(signedFeed);
    std::string escaped = signedFeed;
    const std::string title = "caf\xC3\xA9 a/b";
    escaped.replace(escaped.find(title), title.size(), "caf\\u00e9 a\\/b");
    // The rewritings vary one kind of freedom each: indentation, then member order with tabs and
    // the number spellings 1.0 and 1e0, then string escapes. The literals in the second must equal
    // the values in minimalFeed, since a changed value would change the canonical bytes.
    // ordered_json keeps members in the order written, so the reordering survives the dump.
    const std::vector<std::string> rewritings{
        parsed.dump(4),
        nlohmann::ordered_json::parse(R"({"items":)" + parsed["items"].dump() + R"(,"signature":)" + parsed["signature"].dump() +
                                      R"(,"generatedAt":"2025-01-01T00:00:00Z","schemaVersion":1.0,"feedRevision":1e0})")
            .dump(1, '\t'),
        escaped,
    };
    for (const std::string& text : rewritings) {
        EXPECT_NO_THROW(verifier.decodeAndVerify(text)) << text;
        EXPECT_EQ(AnnouncementCanonicaliser::canonicalBytes(text), AnnouncementCanonicaliser::canonicalBytes(signedFeed));
    }

    // The signature object is not signed: another identifier and value leave the bytes alone.
    const test::AnnouncementTestSigner other("korvel-test-2026-02");
    EXPECT_EQ(AnnouncementCanonicaliser::canonicalBytes(other.sign(signedFeed)), AnnouncementCanonicaliser::canonicalBytes(signedFeed));
}

// A null member and an absent one are different values to the signature, even though both feeds
// get as far as the signature check.
TEST(AnnouncementVerifier, AddingOrRemovingANullMemberBreaksTheSignature) {
    const test::AnnouncementTestSigner signer;
    JSON feed = test::minimalFeed();
    JSON withNull = feed;
    withNull["items"][0]["expiresAt"] = nullptr;
    // Runs both directions: null added after signing, then null removed after signing.
    for (const auto& [signedJSON, changed] : {std::pair{feed, withNull}, std::pair{withNull, feed}}) {
        JSON tampered = changed;
        // Moves the signature made for one variant onto the other. Its identifier is still
        // trusted, so the key lookup succeeds and the mismatch shows up as invalidSignature.
        tampered["signature"] = readJSON(signer.sign(signedJSON))["signature"];
        const auto error = verificationError(signer.verifier(), tampered.dump());
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, AnnouncementVerificationError::of(Kind::invalidSignature));
        EXPECT_EQ(error->description(), "signature does not match the manifest bytes");
    }
}

TEST(AnnouncementVerifier, KeysAreChosenByIdentifierOnlyAndErrorsPassThrough) {
    // Both signers share the identifier "k" but must hold different keys; the last check on the
    // combined verifier depends on that.
    const test::AnnouncementTestSigner first("k");
    const test::AnnouncementTestSigner second("k");
    const std::string unsignedFeed = test::minimalFeed().dump();

    EXPECT_EQ(verificationError(first.verifier(), unsignedFeed), AnnouncementVerificationError::of(Kind::unsignedManifest));
    // With no trusted keys at all the answer is still the missing signature, so that is decided
    // before any key lookup.
    EXPECT_EQ(verificationError(AnnouncementVerifier{}, unsignedFeed)->description(), "manifest carries no signature");

    const test::AnnouncementTestSigner stranger("zz");
    // The identifier in the error comes from the feed's signature, here "zz", and not from the
    // verifier's own keys.
    const auto untrusted = verificationError(first.verifier(), stranger.sign(unsignedFeed));
    EXPECT_EQ(untrusted, AnnouncementVerificationError::untrustedKey("zz"));
    EXPECT_EQ(untrusted->description(), "signature key zz is not trusted");
    EXPECT_EQ(verificationError(AnnouncementVerifier{}, first.sign(unsignedFeed)), AnnouncementVerificationError::untrustedKey("k"));

    // Only the first key of an identifier is tried.
    const AnnouncementVerifier both{{first.trustedKey(), second.trustedKey()}};
    EXPECT_NO_THROW(both.decodeAndVerify(first.sign(unsignedFeed)));
    // The second key is in the list and would match, yet the lookup stops at the first "k". A
    // replacement key therefore needs an identifier of its own.
    EXPECT_EQ(verificationError(both, second.sign(unsignedFeed)), AnnouncementVerificationError::of(Kind::invalidSignature));

    // Text that is not JSON surfaces as the decoder's own error type, not wrapped in a
    // verification error.
    const auto malformed = test::thrownError<AnnouncementDecodingError>([&] { first.verifier().decodeAndVerify("{"); });
    EXPECT_EQ(malformed, AnnouncementDecodingError::invalid("malformed JSON"));
}

TEST(AnnouncementTrustedKey, FromBase64AndFromAPublicKeyFile) {
    const std::string key32 = base64Encoded(std::vector<std::uint8_t>(32, 1));
    EXPECT_EQ(AnnouncementTrustedKey::fromBase64("k", key32), (AnnouncementTrustedKey{"k", std::vector<std::uint8_t>(32, 1)}));
    const auto badKey = AnnouncementDecodingError::invalid("public key must be 32 bytes base64");
    std::string withLineFeed = key32;
    // A line feed inside the text is refused, not skipped as some Base64 readers do.
    withLineFeed.insert(20, "\n");
    // With padding, 31, 32 and 33 bytes all encode to 44 characters, so only the decoded length
    // can tell them apart. The empty text gets the same message.
    for (const std::string& text : {base64Encoded(std::vector<std::uint8_t>(31, 1)), base64Encoded(std::vector<std::uint8_t>(33, 1)), withLineFeed,
                                    std::string()}) {
        EXPECT_EQ(test::thrownError<AnnouncementDecodingError>([&] { AnnouncementTrustedKey::fromBase64("k", text); }), badKey) << text;
    }

    const JSON file{{"algorithm", "Ed25519"}, {"keyID", "k"}, {"publicKey", key32}, {"comment", "extra members are ignored"}};
    EXPECT_EQ(AnnouncementTrustedKey::fromPublicKeyFile(file.dump()), AnnouncementTrustedKey::fromBase64("k", key32));
    const auto malformed = AnnouncementDecodingError::invalid("public key file malformed");
    JSON lowercase = file;
    // The algorithm name is matched with its case.
    lowercase["algorithm"] = "ed25519";
    JSON noKeyID = file;
    noKeyID.erase("keyID");
    JSON numberKey = file;
    numberKey["publicKey"] = 5;
    // One message covers every structural fault: wrong algorithm, missing member, wrong member
    // type, an array around the object, cut-off JSON and no text.
    for (const std::string& text : {lowercase.dump(), noKeyID.dump(), numberKey.dump(), JSON::array({file}).dump(), std::string("{"), std::string("")}) {
        EXPECT_EQ(test::thrownError<AnnouncementDecodingError>([&] { AnnouncementTrustedKey::fromPublicKeyFile(text); }), malformed) << text;
    }
    // Here the file is well formed and only the key is short, so the key's own error must come
    // through instead of the malformed-file message.
    JSON shortKey = file;
    shortKey["publicKey"] = base64Encoded(std::vector<std::uint8_t>(31, 1));
    EXPECT_EQ(test::thrownError<AnnouncementDecodingError>([&] { AnnouncementTrustedKey::fromPublicKeyFile(shortKey.dump()); }), badKey);
}

}  // namespace korvel

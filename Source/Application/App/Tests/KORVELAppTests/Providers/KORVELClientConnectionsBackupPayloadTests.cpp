/*
 * These tests pin down which connection backups are accepted, which message each refusal gives,
 * and how the payload travels through JSON. Most cases start from one valid payload with a bound
 * credential, change a single aspect and compare the text of the refusal. Because the texts differ
 * by stage, they also reveal the order of the checks: shape first, then each entry's
 * configuration, then its credential.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "Providers/KORVELClientBoundCredential.h"
#include "Providers/KORVELClientConnectionsBackupPayload.h"
#include "Providers/ProviderClientError.h"

namespace korvel {
namespace {

using A = ProviderConnection::Authentication;
using Payload = KORVELClientConnectionsBackupPayload;

// These texts are compared in full, so a change of wording in the validation must be repeated
// here. They are also how a test tells which stage refused a payload.
const std::string shapeText = "The Client backup has unsupported or duplicate connections.";
const std::string configurationText = "The Client backup contains unsupported configuration data.";
const std::string credentialText = "A saved API key does not match its connection or is invalid.";
const std::string defaultText = "The Client backup contains an invalid default model.";

// The values are chosen for the cases below: the capital V1 lets a change of case matter, the
// accented model id has a second Unicode spelling, and the "off" model exists but is disabled.
// Each call yields a connection with its own id, which the test with 32 entries relies on.
ProviderConnection portableConnection() {
    ProviderConnection connection;
    connection.name = "Lab";
    connection.baseURL = "https://api.example.com/V1";
    connection.enabled = true;
    connection.models = {{"caf\u00E9", true}, {"off", false}};
    return connection;
}

// Repeats the connection's id, URL, method and header name beside the secret. Validation compares
// this binding with the configuration, so a case that alters one side alone creates a mismatch.
KORVELClientBoundCredential credentialFor(const ProviderConnection& connection) {
    return {connection.id, connection.baseURL, connection.authentication, connection.headerName, "sk-test-secret"};
}

Payload payloadWithCredential() {
    Payload payload;
    // One local connection feeds the entry, its credential and the default target. A second call
    // would bring another id, and the parts would no longer belong together.
    const ProviderConnection connection = portableConnection();
    payload.entries = {{connection, credentialFor(connection)}};
    payload.defaultTarget = KORVELProviderTarget{connection.id, "caf\u00E9", connection.version};
    return payload;
}

// Turns the outcome into text: an accepted payload gives an empty string and a refused one its
// description. Any other exception type passes through and fails the test.
std::string refusal(const Payload& payload, bool allowsCredentials) {
    try {
        payload.validate(allowsCredentials);
        return "";
    } catch (const ProviderClientError& error) {
        return error.description();
    }
}

// The limit counts bytes, with 8192 accepted and 8193 refused. Accented letters and a space are
// allowed, so the rule is not limited to ASCII.
TEST(KORVELClientBoundCredentialTests, ASecretIsOneLineOfPrintableTextUpTo8192Bytes) {
    EXPECT_TRUE(KORVELClientBoundCredential::isValidSecret(std::string(8192, 'k')));
    EXPECT_TRUE(KORVELClientBoundCredential::isValidSecret("sk-é ü"));
    // Besides the length cases, this covers a tab, a zero-width space, a line separator, a
    // newline, a NUL and a byte that is not valid UTF-8. A failure prints the size because the
    // text itself may be unprintable.
    for (const std::string& secret : {std::string(8193, 'k'), std::string(), std::string("a\tb"), std::string("a\u200Bb"),
                                      std::string("a\u2028b"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\xFF" "b")}) {
        EXPECT_FALSE(KORVELClientBoundCredential::isValidSecret(secret)) << secret.size();
    }
    // The header check goes beyond ASCII controls: the invisible U+FEFF and the paragraph
    // separator U+2029 count as well, while é and a space do not.
    EXPECT_TRUE(containsHeaderControlCharacters("X-Key\uFEFF"));
    EXPECT_TRUE(containsHeaderControlCharacters("a\u2029"));
    EXPECT_FALSE(containsHeaderControlCharacters("X-API-Key é"));
}

TEST(KORVELClientConnectionsBackupPayloadTests, TheShapeAndSecretsAreCheckedFirst) {
    EXPECT_EQ(refusal(payloadWithCredential(), true), "");
    EXPECT_TRUE(payloadWithCredential().containsCredentials());
    // A credential where none is allowed is a fault of shape, so it gives the shape text even
    // though the credential itself matches.
    EXPECT_EQ(refusal(payloadWithCredential(), false), shapeText);

    const auto withEntries = [](std::size_t count) {
        Payload payload;
        for (std::size_t index = 0; index < count; ++index) payload.entries.push_back({portableConnection(), std::nullopt});
        return payload;
    };
    // A backup holds 1 to 32 entries: 0 and 33 are refused, 32 passes.
    EXPECT_EQ(refusal(withEntries(0), false), shapeText);
    EXPECT_EQ(refusal(withEntries(33), false), shapeText);
    EXPECT_EQ(refusal(withEntries(32), false), "");
    Payload repeated = withEntries(2);
    // Copying the id is the whole change, so the id alone decides what counts as a duplicate; two
    // entries with equal names and URLs passed above.
    repeated.entries[1].configuration.id = repeated.entries[0].configuration.id;
    EXPECT_EQ(refusal(repeated, false), shapeText);
    // The question can be asked of a payload that validation refuses.
    EXPECT_FALSE(repeated.containsCredentials());
}

TEST(KORVELClientConnectionsBackupPayloadTests, EachEntryIsCheckedInOrder) {
    using Change = std::function<void(Payload::Entry&)>;
    // Each case edits one entry of a valid payload and names the exact text expected, where an
    // empty text means accepted.
    struct Case {
        std::string_view name;
        Change change;
        std::string expected;
    };
    // Where a row targets the configuration but also touches a bound field, it changes the
    // credential too, so that no mismatch can explain the result. The plain HTTP row leaves the
    // credential's URL behind on purpose or not, yet still gets the policy's text, which shows
    // that configuration is checked before the binding. The header name is bounded at 256 bytes
    // even for bearer connections, which don't send it. Bound URLs are compared exactly: /V1 and
    // /v1 differ, and so does a trailing slash.
    const Case cases[] = {
        {"the policy's own text", [](Payload::Entry& e) { e.configuration.baseURL = "http://h/v1"; },
         "Use an HTTPS API base URL without credentials, query or fragment. HTTP is supported only for this computer's loopback server."},
        {"validation's own text", [](Payload::Entry& e) { e.configuration.timeoutSeconds = 5; },
         "Check the name, model IDs, optional positive output limit and timeout (10–600 seconds)."},
        {"a trailing slash", [](Payload::Entry& e) { e.configuration.baseURL += "/"; e.credential->baseURL += "/"; }, configurationText},
        {"a credential reference", [](Payload::Entry& e) { e.configuration.credentialReference = UUID::random(); }, configurationText},
        {"a fetch date", [](Payload::Entry& e) { e.configuration.modelsFetchedAt = Date{3}; }, configurationText},
        {"a stored test", [](Payload::Entry& e) { e.configuration.lastTest = ProviderTestResult{"f", "m", Date{}, 1, true}; }, configurationText},
        {"a capability record",
         [](Payload::Entry& e) { e.configuration.models[1].capabilities = ProviderCapabilities::fresh("off", Date{}, std::string(64, 'a')); },
         configurationText},
        {"a bearer header of 257 bytes", [](Payload::Entry& e) { e.configuration.headerName = std::string(257, 'h'); e.credential->headerName = e.configuration.headerName; },
         configurationText},
        {"a bearer header of 256 bytes", [](Payload::Entry& e) { e.configuration.headerName = std::string(256, 'h'); e.credential->headerName = e.configuration.headerName; }, ""},
        {"a bearer header with U+FEFF", [](Payload::Entry& e) { e.configuration.headerName = "X-Key\uFEFF"; e.credential->headerName = e.configuration.headerName; },
         configurationText},
        {"a credential on none", [](Payload::Entry& e) { e.configuration.authentication = A::none; e.credential->authentication = A::none; }, credentialText},
        {"none without a credential", [](Payload::Entry& e) { e.configuration.authentication = A::none; e.credential.reset(); }, ""},
        {"another id", [](Payload::Entry& e) { e.credential->connectionID = UUID::random(); }, credentialText},
        {"a trailing slash on the bound URL", [](Payload::Entry& e) { e.credential->baseURL += "/"; }, credentialText},
        {"the path's case", [](Payload::Entry& e) { e.credential->baseURL = "https://api.example.com/v1"; }, credentialText},
        {"another header", [](Payload::Entry& e) { e.credential->headerName = "X-Other"; }, credentialText},
        {"another method", [](Payload::Entry& e) { e.credential->authentication = A::header; }, credentialText},
        {"an invalid secret", [](Payload::Entry& e) { e.credential->secret = "two\nlines"; }, credentialText},
        {"a matching header credential",
         [](Payload::Entry& e) {
             // Both sides move to the header method together. The "another method" row changes the
             // credential alone and is refused.
             e.configuration.authentication = A::header;
             e.credential->authentication = A::header;
         },
         ""},
    };
    for (const Case& c : cases) {
        // A fresh payload for each case keeps one change from leaking into the next.
        Payload payload = payloadWithCredential();
        c.change(payload.entries[0]);
        EXPECT_EQ(refusal(payload, true), c.expected) << c.name;
    }
}

TEST(KORVELClientConnectionsBackupPayloadTests, TheDefaultTargetMustNameAnEnabledModelOfTheSavedVersion) {
    using Change = std::function<void(Payload&)>;
    // The change receives the whole payload here, because the default target sits beside the
    // entries and not inside one.
    struct Case {
        std::string_view name;
        Change change;
        std::string expected;
    };
    // Both the default and its version are optional, but a version that is present must equal the
    // connection's. Model ids match by Unicode equivalence, so "e" followed by U+0301 finds the
    // stored U+00E9, while case still counts and "CAFÉ" finds nothing. The model and its
    // connection must both be enabled.
    const Case cases[] = {
        {"no default", [](Payload& p) { p.defaultTarget.reset(); }, ""},
        {"no version", [](Payload& p) { p.defaultTarget->configurationVersion.reset(); }, ""},
        {"the decomposed form of the model id", [](Payload& p) { p.defaultTarget->modelID = "cafe\u0301"; }, ""},
        {"a missing connection", [](Payload& p) { p.defaultTarget->connectionID = UUID::random(); }, defaultText},
        {"a disabled connection", [](Payload& p) { p.entries[0].configuration.enabled = false; }, defaultText},
        {"an older version", [](Payload& p) { p.defaultTarget->configurationVersion = UUID::random(); }, defaultText},
        {"a missing model", [](Payload& p) { p.defaultTarget->modelID = "CAFÉ"; }, defaultText},
        {"a disabled model", [](Payload& p) { p.defaultTarget->modelID = "off"; }, defaultText},
    };
    for (const Case& c : cases) {
        Payload payload = payloadWithCredential();
        c.change(payload);
        EXPECT_EQ(refusal(payload, true), c.expected) << c.name;
    }
}

TEST(KORVELClientConnectionsBackupPayloadTests, JSONOmitsAbsentPartsAndRefusesUnknownMethods) {
    const Payload full = payloadWithCredential();
    const JSON json = toJSON(full);
    // Decoding what was encoded must give back an equal payload, including the credential and the
    // default target.
    EXPECT_EQ(decodeJSON<Payload>(json), full);
    EXPECT_EQ(json["entries"][0]["credential"]["authentication"], "bearer");
    EXPECT_EQ(json["entries"][0]["credential"]["secret"], "sk-test-secret");

    Payload bare;
    bare.entries = {{portableConnection(), std::nullopt}};
    const JSON bareJSON = toJSON(bare);
    // An absent part leaves its key out entirely instead of writing null, and decoding reads the
    // missing key back as absent.
    EXPECT_FALSE(bareJSON.contains("defaultTarget"));
    EXPECT_FALSE(bareJSON["entries"][0].contains("credential"));
    EXPECT_EQ(decodeJSON<Payload>(bareJSON), bare);

    // Each broken variant is a copy of the valid JSON with one edit, so the decoding error can
    // come from that edit alone. An unknown method is an error and does not fall back to a known
    // one.
    JSON unknownMethod = json;
    unknownMethod["entries"][0]["credential"]["authentication"] = "basic";
    EXPECT_THROW(decodeJSON<Payload>(unknownMethod), DecodingError);
    JSON missingSecret = json;
    missingSecret["entries"][0]["credential"].erase("secret");
    EXPECT_THROW(decodeJSON<Payload>(missingSecret), DecodingError);
    JSON missingEntries = json;
    missingEntries.erase("entries");
    EXPECT_THROW(decodeJSON<Payload>(missingEntries), DecodingError);
    // Unknown keys are ignored at the top level and inside a credential, and the result still
    // equals the original payload.
    JSON extra = json;
    extra["archiveHint"] = "ignored";
    extra["entries"][0]["credential"]["note"] = 1;
    EXPECT_EQ(decodeJSON<Payload>(extra), full);
}

}  // namespace
}  // namespace korvel

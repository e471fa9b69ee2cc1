/*
 * Pins how a provider connection is stored, hashed and judged for image input. Records go through
 * toJSON and decodeJSON to fix the required and optional keys, and literal digests fix which
 * settings the fingerprint and the capability binding cover. Those hashes carry the freshness
 * rules: a stored test carries the fingerprint it ran under, and a capability record carries the
 * binding it was fetched under, so a change to a hashed setting makes either one stale without
 * deleting it. Test data must therefore assign the hashed settings before it takes a fingerprint
 * or binding from the connection.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderConnection.h"

namespace korvel {
namespace {

// A fixed UUID, because it is hashed into a literal digest and compared as JSON text below; a
// random one would change both on each run. The dereference relies on the literal being parsable.
const UUID reference = *UUID::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

TEST(ProviderConnectionRecordTests, ANewRecordHasTheDefaultsAndEncodesNoOptionalKey) {
    const ProviderConnection connection;
    EXPECT_FALSE(connection.enabled);
    EXPECT_TRUE(connection.streaming);
    EXPECT_EQ(connection.authentication, ProviderConnection::Authentication::bearer);
    EXPECT_EQ(connection.name, "New connection");
    EXPECT_EQ(connection.baseURL, "https://");
    EXPECT_EQ(connection.headerName, "X-API-Key");
    EXPECT_EQ(connection.outputTokenField, "max_completion_tokens");
    EXPECT_EQ(connection.maximumOutputTokens, 1024);
    EXPECT_FALSE(connection.hasExplicitOutputTokenLimit.has_value());
    EXPECT_EQ(connection.timeoutSeconds, 120);
    EXPECT_TRUE(connection.models.empty());
    // The id and the version are separate UUIDs, and two default records differ in id, so tests
    // that need equality must copy a record rather than construct a second one.
    EXPECT_NE(connection.id, connection.version);
    EXPECT_NE(connection.id, ProviderConnection().id);

    const JSON json = toJSON(connection);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Unset optionals such as credentialReference and lastTest are left out of the object, not
    // written as null. The expected names are in alphabetical order, so the comparison also relies
    // on the JSON object iterating by key and not by insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"authentication", "baseURL", "enabled", "headerName", "id", "maximumOutputTokens", "models",
                                              "name", "outputTokenField", "streaming", "timeoutSeconds", "version"}));
    EXPECT_EQ(json["id"], connection.id.uuidString());
    EXPECT_EQ(json["authentication"], "bearer");
}

TEST(ProviderConnectionRecordTests, TheFingerprintCoversDestinationCredentialSlotAndRequestShape) {
    ProviderConnection connection;
    // The digest is a literal, so a change to the hashed fields or to their layout shows up here;
    // such a change would also turn stored test results stale. A constant can match only because
    // the random id and version stay out of the hash.
    EXPECT_EQ(connection.fingerprint(), "6565b5d172a213b160f62c0147ffe2c39caee698909e7d72ddaef3b03e72a7c7");
    connection.hasExplicitOutputTokenLimit = true;
    EXPECT_EQ(connection.fingerprint(), "80c26ee26428163f77f12d41f8fd304f7d7fef0febd4a5b60b2677bdcdfb2ab0");
    // An explicit false hashes like an unset flag, so the flag alters the digest just when it is
    // true.
    connection.hasExplicitOutputTokenLimit = false;
    EXPECT_EQ(connection.fingerprint(), "6565b5d172a213b160f62c0147ffe2c39caee698909e7d72ddaef3b03e72a7c7");

    ProviderConnection other;
    other.baseURL = "http://localhost:8080/v1";
    other.authentication = ProviderConnection::Authentication::header;
    other.headerName = "X-Key";
    other.credentialReference = reference;
    other.streaming = false;
    other.outputTokenField = "max_tokens";
    // The fingerprint hashes the number as it stands and does no range check, so a negative limit
    // still yields a stable digest.
    other.maximumOutputTokens = -5;
    other.timeoutSeconds = 30;
    EXPECT_EQ(other.fingerprint(), "2efafda768dbf3327790525a4600a53943aef18044d211d7c4550d8891244e2b");
    // Identity, name and models are not part of it.
    other.id = UUID::random();
    other.version = UUID::random();
    other.name = "Renamed";
    other.enabled = true;
    other.models = {{"m", true}};
    other.defaultModelID = "m";
    // The metadata path leaves the fingerprint alone but does enter the capability binding, as the
    // last test in this group shows.
    other.capabilityMetadataPath = "caps";
    EXPECT_EQ(other.fingerprint(), "2efafda768dbf3327790525a4600a53943aef18044d211d7c4550d8891244e2b");
}

// Fills the optional fields so that a round trip exercises them, and gives the two models opposite
// shapes: the first has a mode and a capability record, the second has neither. Callers get a
// record whose lastTest is still valid.
ProviderConnection fullRecord() {
    ProviderConnection connection;
    connection.name = "Lab";
    connection.baseURL = "https://api.example.com/v1";
    connection.authentication = ProviderConnection::Authentication::header;
    connection.headerName = "X-Key";
    connection.credentialReference = reference;
    connection.enabled = true;
    connection.streaming = false;
    connection.outputTokenField = "max_tokens";
    connection.maximumOutputTokens = 2048;
    connection.hasExplicitOutputTokenLimit = true;
    connection.timeoutSeconds = 45;
    connection.defaultModelID = "vision";
    connection.modelsFetchedAt = Date{1000.25};
    // The fingerprint is taken from the connection as it stands here, so the hashed settings must
    // already be assigned. Moving the timeoutSeconds line below this one, for example, would hash
    // 120 instead of 45 and leave the test result stale from the start.
    connection.lastTest = ProviderTestResult{connection.fingerprint(), "vision", Date{1001}, 0.75, false};
    connection.automaticCapabilityDiscovery = false;
    connection.capabilityMetadataPath = "capabilities";
    // Bound last, under the settings above.
    ProviderCapabilities capabilities = ProviderCapabilities::fresh("vision", Date{7.5}, ProviderCapabilities::bindingFor(connection));
    capabilities.declarations["images"] = {ProviderCapabilities::State::supported, "GET models"};
    capabilities.contextTokens = 8192;
    capabilities.limitsSource = "GET models";
    // The first model is disabled by mode although its record declares images supported. The
    // round-trip test uses this: once the mode is erased, the declaration decides. Values are
    // given by position, so they follow the member order of ProviderModelChoice.
    connection.models = {{"vision", true, ProviderImageInputMode::disabled, true, true, capabilities}, {"text", false, std::nullopt, false, false}};
    return connection;
}

TEST(ProviderConnectionRecordTests, AFullRecordRoundTripsAndDecodingKeepsTheRules) {
    const ProviderConnection connection = fullRecord();
    const JSON json = toJSON(connection);
    EXPECT_EQ(decodeJSON<ProviderConnection>(json), connection);
    EXPECT_EQ(json["credentialReference"], "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(json["modelsFetchedAt"], 1000.25);  // seconds since 2001
    EXPECT_EQ(json["models"][0]["capabilities"]["declarations"]["images"]["state"], "supported");
    EXPECT_FALSE(json["models"][1].contains("imageInputMode"));
    // A default record has none of the optional keys, so this proves that decoding accepts their
    // absence.
    EXPECT_EQ(decodeJSON<ProviderConnection>(toJSON(ProviderConnection())).name, "New connection");

    JSON basic = json;
    // An unknown authentication name must throw; falling back to the default bearer would change
    // how the credential is sent without notice.
    basic["authentication"] = "basic";
    EXPECT_THROW(decodeJSON<ProviderConnection>(basic), DecodingError);
    // These are the twelve keys a default record encodes. The member defaults do not stand in for
    // a missing one: decoding throws, and the streamed key names the one that was let through.
    for (const char* key : {"id", "version", "name", "baseURL", "authentication", "headerName", "enabled", "streaming", "outputTokenField",
                            "maximumOutputTokens", "timeoutSeconds", "models"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_THROW(decodeJSON<ProviderConnection>(missing), DecodingError) << key;
    }
    JSON missingFavourite = json;
    missingFavourite["models"][0].erase("favourite");
    EXPECT_THROW(decodeJSON<ProviderConnection>(missingFavourite), DecodingError);
    JSON badState = json;
    // Enum values are checked at depth too, so one bad declaration state rejects the whole
    // connection and is not read as unknown.
    badState["models"][0]["capabilities"]["declarations"]["images"]["state"] = "maybe";
    EXPECT_THROW(decodeJSON<ProviderConnection>(badState), DecodingError);

    JSON lenient = json;
    // Unknown keys are ignored both on the connection and inside a model, so a record with
    // additional settings still loads.
    lenient["futureSetting"] = 3;
    lenient["models"][0]["futureFlag"] = true;
    lenient["models"][0].erase("imageInputMode");
    const auto decoded = decodeJSON<ProviderConnection>(lenient);
    EXPECT_EQ(decoded.models[0].imageInputMode, std::nullopt);
    // With the mode gone the status comes from the declaration, which needs the decoded settings
    // to hash to the stored binding again. The capability record is dated 7.5 seconds after the
    // 2001 epoch and still counts as current, so the binding decides here and not the age.
    EXPECT_EQ(decoded.imageInputStatus("vision"),
              "Image input is enabled from the provider's current declaration; a declaration is not an image inference test.");
}

TEST(ProviderConnectionRecordTests, AStoredTestIsValidOnlyUnderTheFingerprintItRanWith) {
    using Change = void (*)(ProviderConnection&);
    // Each entry alters one hashed setting to a value that differs from fullRecord, such as a
    // time-out of 46 against 45. An entry that repeated the existing value would leave the
    // fingerprint equal and fail the test.
    const Change stale[] = {
        [](ProviderConnection& c) { c.baseURL = "https://api.example.com/v2"; },
        [](ProviderConnection& c) { c.authentication = ProviderConnection::Authentication::bearer; },
        [](ProviderConnection& c) { c.headerName = "X-Other"; },
        [](ProviderConnection& c) { c.credentialReference = UUID::random(); },
        [](ProviderConnection& c) { c.streaming = true; },
        [](ProviderConnection& c) { c.outputTokenField = "max_completion_tokens"; },
        [](ProviderConnection& c) { c.maximumOutputTokens = 100; },
        [](ProviderConnection& c) { c.timeoutSeconds = 46; },
    };
    for (const Change change : stale) {
        ProviderConnection connection = fullRecord();
        // Confirms the result was valid before the change; without it, a fixture that was already
        // stale would pass for the wrong reason.
        ASSERT_TRUE(connection.validTest().has_value());
        change(connection);
        EXPECT_EQ(connection.validTest(), std::nullopt);
        // validTest filters on reading and does not erase, so the stale result stays in lastTest.
        EXPECT_TRUE(connection.lastTest.has_value());
    }
    ProviderConnection edited = fullRecord();
    edited.name = "Renamed";
    edited.enabled = false;
    // Adding, enabling or disabling models does not touch the fingerprint, so the earlier result
    // stands even though the model list has changed.
    edited.models.push_back({"added", true});
    edited.models[0].enabled = false;
    EXPECT_EQ(edited.validTest(), edited.lastTest);
}

TEST(ProviderConnectionRecordTests, ImageInputStatusFollowsModeThenCurrentDeclaration) {
    using State = ProviderCapabilities::State;
    const std::string stale =
        "Image capability is unknown or stale. Discover metadata, or enable Image input for this model in Settings → Client → Models if "
        "your provider supports it.";
    const std::string undeclared =
        "Image capability was not declared. If the provider supports images, enable Image input for this model in Settings → Client → "
        "Models.";
    // One row of the decision order: an enabled or disabled mode settles the answer alone, while
    // automatic and absent both go on to the capability record, then its binding, then the image
    // declaration. The foreignBinding and images fields have an effect only when record is true.
    struct Case {
        std::string_view name;
        std::optional<ProviderImageInputMode> mode;
        bool record;
        bool foreignBinding;
        std::optional<State> images;
        bool enabled;
        std::string text;
    };
    const Case cases[] = {
        {"enabled", ProviderImageInputMode::enabled, false, false, std::nullopt, true,
         "Image input is enabled by your configuration. This does not establish provider or model compatibility."},
        {"disabled over supported", ProviderImageInputMode::disabled, true, false, State::supported, false,
         "Image input is disabled for this Client model. Change Image input in Settings → Client → Models to enable it."},
        {"automatic without a record", ProviderImageInputMode::automatic, false, false, std::nullopt, false, stale},
        {"absent with another binding", std::nullopt, true, true, State::supported, false, stale},
        {"supported", std::nullopt, true, false, State::supported, true,
         "Image input is enabled from the provider's current declaration; a declaration is not an image inference test."},
        {"unsupported", ProviderImageInputMode::automatic, true, false, State::unsupported, false,
         "The provider declares image input unsupported. You can review or override Image input in Settings → Client → Models."},
        {"conflict", std::nullopt, true, false, State::unknown, false, undeclared},
        {"no image declaration", std::nullopt, true, false, std::nullopt, false, undeclared},
    };
    for (const Case& c : cases) {
        ProviderConnection connection;
        connection.baseURL = "https://api.example.com/v1";
        ProviderModelChoice model{"m", true, c.mode};
        if (c.record) {
            ProviderConnection other;
            other.baseURL = "https://elsewhere.example.com/v1";
            // The foreign record is bound to a connection with another base URL, so its supported
            // declaration must be disregarded. Leaving images unset makes a current record with no
            // image entry, which gets the same text as the unknown state.
            model.capabilities =
                ProviderCapabilities::fresh("m", Date{}, ProviderCapabilities::bindingFor(c.foreignBinding ? other : connection));
            if (c.images) model.capabilities->declarations["images"] = {*c.images, "GET models"};
        }
        connection.models = {model};
        EXPECT_EQ(connection.imageInputStatus("m"), c.text) << c.name;
        EXPECT_EQ(connection.imageInputEnabled("m"), c.enabled) << c.name;
    }
    // An id missing from the model list gets its own message and counts as not enabled, instead of
    // throwing.
    const ProviderConnection empty;
    EXPECT_EQ(empty.imageInputStatus("m"), "This model is not configured in this connection.");
    EXPECT_FALSE(empty.imageInputEnabled("m"));
}

TEST(ProviderConnectionRecordTests, ABindingCoversTheFingerprintAndTheMetadataPath) {
    ProviderConnection connection;
    EXPECT_EQ(ProviderCapabilities::bindingFor(connection), "0f9f5943f9df11b3f6263d7bcf9df9cbd1890dd68f14b66129c0b7784bf7beed");
    connection.capabilityMetadataPath = "";
    EXPECT_EQ(ProviderCapabilities::bindingFor(connection), "0f9f5943f9df11b3f6263d7bcf9df9cbd1890dd68f14b66129c0b7784bf7beed");
    // A non-empty path changes the binding, so capability records fetched under another path stop
    // counting.
    connection.capabilityMetadataPath = "capabilities";
    EXPECT_EQ(ProviderCapabilities::bindingFor(connection), "7522f2748281d5df2fd29f4ddd95a11f9c7f57a08b1025e1606b5b7e6a2a6d93");
    // A record bound before a time-out change is stale afterwards.
    connection.models = {{"m", true, std::nullopt, false, true,
                          ProviderCapabilities::fresh("m", Date{}, ProviderCapabilities::bindingFor(connection))}};
    connection.models[0].capabilities->declarations["images"] = {ProviderCapabilities::State::supported, "GET models"};
    EXPECT_TRUE(connection.imageInputEnabled("m"));
    // The time-out is part of the fingerprint and the fingerprint is part of the binding, so going
    // from 120 to 60 makes the stored binding differ from the newly computed one. The record
    // itself is untouched.
    connection.timeoutSeconds = 60;
    EXPECT_FALSE(connection.imageInputEnabled("m"));
}

}  // namespace
}  // namespace korvel

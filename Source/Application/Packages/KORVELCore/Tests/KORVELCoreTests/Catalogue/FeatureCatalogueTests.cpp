/*
 * Checks the feature catalogue at two levels: validate() and isEnabled() on decoded records, and
 * the strict loader on raw text. Small builders make a valid document, and a case then alters it
 * and names the expected error. Loader failures are sorted into reader, shape, decoding and policy
 * stages, so a case also fixes which stage must catch the mistake. Features depend on one another
 * by identifier, and the order of the checks decides which of several faults is reported.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Catalogue/FeatureCatalogueLoader.h"
#include "KORVELTestSupport/ThrownError.h"

using namespace korvel;

namespace {

// Builds a record that is valid and on by itself: enabled, implemented and in need of no
// capability. Its policyVersion of 1 must match the one catalogue() writes, or validation calls
// the record invalid.
JSON feature(std::string id, std::vector<std::string> dependencies = {}) {
    return JSON{{"id", id},
                {"enabled", true},
                {"displayName", "Name of " + id},
                {"category", "General"},
                {"description", "What " + id + " does."},
                {"dependencies", dependencies},
                {"requiredCapabilities", JSON::array()},
                {"availability", "implemented"},
                {"introducedVersion", "1.0"},
                {"policyVersion", 1}};
}

JSON catalogue(std::vector<JSON> features, std::int64_t schemaVersion = 2) {
    return JSON{{"schemaVersion", schemaVersion}, {"policyVersion", 1}, {"features", features}};
}

// Decoding runs inside the lambda as well, so a document passed here must decode for the policy
// rules to be reached.
std::optional<FeaturePolicyError> policyFailure(const JSON& document) {
    return test::thrownError<FeaturePolicyError>([&] { decodeJSON<FeatureCatalogue>(document).validate(); });
}

// After ok, the values follow the order in which the loader's stages can stop a text.
enum class LoadOutcome { ok, reader, shape, decoding, policy };

// Tells the stages apart by exception type. A type not listed here escapes and fails the test, so
// a new kind of loader error needs its own catch.
LoadOutcome load(const std::string& text) {
    try {
        FeatureCatalogueLoader::decodeStrictly(text);
        return LoadOutcome::ok;
    } catch (const JSONReaderError&) {
        return LoadOutcome::reader;
    } catch (const FeatureCatalogueLoadError&) {
        return LoadOutcome::shape;
    } catch (const DecodingError&) {
        return LoadOutcome::decoding;
    } catch (const FeaturePolicyError&) {
        return LoadOutcome::policy;
    }
}

}  // namespace

TEST(FeatureCatalogue, ValidationFailuresInOrder) {
    using E = FeaturePolicyError;
    // Takes the document by value, so the change stays in the copy it returns. It serves for a
    // single feature and for a whole catalogue.
    auto with = [](JSON f, const char* key, JSON value) {
        f[key] = std::move(value);
        return f;
    };
    struct Case { const char* name; JSON document; std::optional<E> expected; };
    // Where two faults are present, the expected value fixes their order. The two session.create
    // records clash and the first also has an empty description, yet the duplicate is reported.
    // The ghost missing from a comes before the empty category of b, because a precedes b. With A
    // needing B, B needing C and C needing B, the loop is B and C, but the error names A, where
    // the walk began. A single space passes as a display name, since the value is not trimmed.
    const Case cases[] = {
        {"valid", catalogue({feature("a"), feature("b", {"a"})}), std::nullopt},
        {"empty is valid", catalogue({}), std::nullopt},
        {"schema 0", catalogue({feature("a")}, 0), E::unsupportedSchema()},
        {"schema 3", catalogue({}, 3), E::unsupportedSchema()},
        {"policy 0", with(catalogue({}), "policyVersion", 0), E::unsupportedSchema()},
        {"duplicate beats bad record",
         catalogue({with(feature("session.create"), "description", ""), feature("session.create")}), E::duplicateIdentifier()},
        {"empty display name", catalogue({with(feature("a"), "displayName", "")}), E::invalidRecord("a")},
        {"space display name", catalogue({with(feature("a"), "displayName", " ")}), std::nullopt},
        {"policy mismatch", catalogue({with(feature("a"), "policyVersion", 2)}), E::invalidRecord("a")},
        {"repeated dependency", catalogue({feature("a"), feature("b", {"a", "a"})}), E::invalidRecord("b")},
        {"repeated capability", catalogue({with(feature("a"), "requiredCapabilities", JSON{"x", "x"})}), E::invalidRecord("a")},
        {"missing dependency before later bad record",
         catalogue({feature("a", {"ghost"}), with(feature("b"), "category", "")}), E::missingDependency("a", "ghost")},
        {"self dependency", catalogue({feature("a", {"a"})}), E::dependencyCycle("a")},
        {"cycle reached from A", catalogue({feature("A", {"B"}), feature("B", {"C"}), feature("C", {"B"})}), E::dependencyCycle("A")},
    };
    for (const auto& c : cases) EXPECT_EQ(policyFailure(c.document), c.expected) << c.name;
}

TEST(FeatureCatalogue, WhetherAFeatureIsOn) {
    JSON planned = feature("planned");
    planned["availability"] = "planned";
    JSON disabled = feature("disabled");
    disabled["enabled"] = false;
    JSON needsMic = feature("voice");
    needsMic["requiredCapabilities"] = {"microphone"};
    // A dependency must exist in the same catalogue, so disabled and voice are listed along with
    // child and chain.
    const auto features = decodeJSON<FeatureCatalogue>(catalogue(
        {feature("session.create"), planned, disabled, needsMic, feature("child", {"disabled"}), feature("chain", {"voice"})}));
    // Planned and disabled features are legal in a catalogue: being off is not a validation error.
    features.validate();
    EXPECT_TRUE(features.isEnabled(FeatureID::sessionCreate));
    EXPECT_FALSE(features.isEnabled("planned"));
    EXPECT_FALSE(features.isEnabled("disabled"));
    EXPECT_FALSE(features.isEnabled("voice"));
    EXPECT_TRUE(features.isEnabled("voice", {"microphone"}));
    // The child is enabled itself, but its dependency is off, so it is off too. The chain feature
    // names no capability of its own; the microphone passed in also counts when its dependency
    // voice is checked.
    EXPECT_FALSE(features.isEnabled("child"));
    EXPECT_TRUE(features.isEnabled("chain", {"microphone"}));
    // An identifier that is not in the catalogue counts as off and throws nothing.
    EXPECT_FALSE(features.isEnabled("unknown"));
    const FeatureCatalogue empty{2, 1, {}};
    EXPECT_FALSE(empty.isEnabled(FeatureID::sessionReader));
}

TEST(FeatureCatalogueLoader, StrictShape) {
    auto text = [](JSON document) { return document.dump(); };
    JSON extraRoot = catalogue({feature("a")});
    // The value is null, but the key exists, and that is enough to make it an extra root key.
    extraRoot["extra"] = nullptr;
    JSON noCapabilities = feature("a");
    noCapabilities.erase("requiredCapabilities");
    JSON stringEnabled = feature("a");
    stringEnabled["enabled"] = "true";
    JSON numberDependency = feature("a");
    numberDependency["dependencies"] = {1};
    JSON oddAvailability = feature("a");
    oddAvailability["availability"] = "someday";
    JSON floatPolicy = feature("a");
    floatPolicy["policyVersion"] = 1.5;

    struct Case { const char* name; std::string text; LoadOutcome outcome; };
    // Shape covers keys and JSON types, so a policy version of 1.5 stops there, while "someday" is
    // a string, has the right shape and fails only in decoding. Schema 3 has two outcomes: with a
    // feature the shape check stops it, and without one the text gets through to validation, which
    // refuses the version.
    const Case cases[] = {
        {"valid", text(catalogue({feature("a"), feature("b", {"a"})})), LoadOutcome::ok},
        {"fourth root key", text(extraRoot), LoadOutcome::shape},
        {"missing requiredCapabilities", text(catalogue({noCapabilities})), LoadOutcome::shape},
        {"string enabled", text(catalogue({stringEnabled})), LoadOutcome::shape},
        {"number dependency", text(catalogue({numberDependency})), LoadOutcome::shape},
        {"fractional policy", text(catalogue({floatPolicy})), LoadOutcome::shape},
        {"schema 3 with a feature", text(catalogue({feature("a")}, 3)), LoadOutcome::shape},
        {"schema 3 without features", text(catalogue({}, 3)), LoadOutcome::policy},
        {"array at top", "[]", LoadOutcome::shape},
        {"not JSON", "{", LoadOutcome::reader},
        {"unknown availability", text(catalogue({oddAvailability})), LoadOutcome::decoding},
        {"cycle", text(catalogue({feature("a", {"a"})})), LoadOutcome::policy},
        {"feature not an object", R"({"schemaVersion":1,"policyVersion":1,"features":[1]})", LoadOutcome::shape},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.text), c.outcome) << c.name;
}

TEST(FeatureCatalogueLoader, RoundTripsTheDocument) {
    const JSON document = catalogue({feature("a"), feature("b", {"a"})});
    const auto loaded = FeatureCatalogueLoader::decodeStrictly(document.dump());
    // Whole documents are compared, so empty lists must be written back and not dropped.
    EXPECT_EQ(toJSON(loaded), document);
}

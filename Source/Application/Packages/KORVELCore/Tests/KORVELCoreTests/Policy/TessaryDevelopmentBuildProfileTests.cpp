/*
 * Checks how the development build profile is loaded together with the three files it pins by
 * digest, and which refusal wins when several apply. Each row edits a consistent set of files and
 * names the outcome of loading it. The place of pin() in a row matters: it records the digests of
 * the texts as they are at that moment, so an edit before it is covered by the pins and an edit
 * after it makes one stale.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Policy/PolicyFixtures.h"

using namespace korvel;
using namespace korvel::test;

TEST(TessaryDevelopmentBuildProfileLoader, ConsistentFilesLoad) {
    PolicyFiles files;
    // pin() changes the set in place and returns it, which is why the comparison below can use the
    // profile held in files.
    const auto profile = files.pin().load();
    EXPECT_EQ(toJSON(profile), files.profile);
    EXPECT_EQ(profile.profile, TessaryDevelopmentBuildProfile::profileIdentifier);
}

TEST(TessaryDevelopmentBuildProfileLoader, RefusalsInOrder) {
    using Change = std::function<void(PolicyFiles&)>;
    // One byte changed, the JSON it holds unchanged: an indenting space becomes a tab.
    auto flipByte = [](std::string& text) { text[text.find("\n ") + 1] = '\t'; };
    struct Case { const char* name; Change change; const char* outcome; };
    // Rows with two faults fix the order of the checks: the key set of the profile comes first,
    // then the content of the three files, then the digests, and last the approvals against the
    // catalogue.
    const Case cases[] = {
        {"eighth key", [](PolicyFiles& f) { f.pin().profile["note"] = nullptr; }, "invalidShape"},
        {"eighth key before a broken catalogue",
         [](PolicyFiles& f) {
             // The broken catalogue is pinned as it stands, so two faults are present and the
             // extra key has to be the one reported.
             f.models = "{}";
             f.pin().profile["note"] = 1;
         },
         "invalidShape"},
        {"without distributionAuthorized", [](PolicyFiles& f) { f.pin().profile.erase("distributionAuthorized"); }, "invalidShape"},
        {"string schema", [](PolicyFiles& f) { f.pin().profile["schemaVersion"] = "2"; }, "decoding"},
        {"schema 1", [](PolicyFiles& f) { f.pin().profile["schemaVersion"] = 1; }, "invalidConfiguration"},
        {"other profile id", [](PolicyFiles& f) { f.pin().profile["profile"] = "public-vantorel"; }, "invalidConfiguration"},
        {"policy 2", [](PolicyFiles& f) { f.pin().profile["policyVersion"] = 2; }, "invalidConfiguration"},
        {"feature catalogue policy 2",
         [](PolicyFiles& f) {
             // Pinned after the edit, so the digest matches and the policy number alone is
             // refused. The first argument is the schema version, the second the policy version.
             f.features = featureCatalogueJSON(2, 2).dump();
             f.pin();
         },
         "invalidConfiguration"},
        {"feature catalogue schema 1",
         [](PolicyFiles& f) {
             f.features = featureCatalogueJSON(1, 3).dump();
             f.pin();
         },
         "invalidConfiguration"},
        {"distribution authorized", [](PolicyFiles& f) { f.pin().profile["distributionAuthorized"] = true; }, "invalidConfiguration"},
        {"one byte of the feature catalogue",
         [&](PolicyFiles& f) {
             // Pinned first, so the digest belongs to the text before the change. The JSON still
             // means the same, which leaves the bytes as the sole difference.
             f.pin();
             flipByte(f.features);
         },
         "invalidConfiguration"},
        {"one byte of the curated catalogue",
         [&](PolicyFiles& f) {
             f.pin();
             flipByte(f.models);
         },
         "invalidConfiguration"},
        {"one byte of the approvals",
         [&](PolicyFiles& f) {
             f.pin();
             flipByte(f.approvals);
         },
         "invalidConfiguration"},
        {"re-saved without whitespace",
         [](PolicyFiles& f) {
             f.pin();
             // Reading and dumping keeps the values and drops the layout, and that is enough to
             // break the pin.
             f.approvals = readJSON(f.approvals).dump();
         },
         "invalidConfiguration"},
        {"upper-case pin",
         [](PolicyFiles& f) {
             f.pin();
             std::string pin = f.profile["modelCatalogueSHA256"];
             // The cast avoids passing a negative char to toupper, which is undefined. The pin
             // still spells the same digest, but the comparison is exact, so it has to be in lower
             // case.
             for (auto& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f.profile["modelCatalogueSHA256"] = pin;
         },
         "invalidConfiguration"},
        {"catalogue validation before a stale pin",
         [](PolicyFiles& f) {
             f.pin();
             auto catalogue = policyCatalogue();
             // The pin is stale as well, but an invalid catalogue is reported under its own name
             // before digests are compared.
             catalogue.schemaVersion = 2;
             f.models = toJSON(catalogue).dump();
         },
         "catalogue"},
        {"feature shape before a stale pin",
         [](PolicyFiles& f) {
             f.pin();
             JSON features = featureCatalogueJSON();
             features["features"][0].erase("requiredCapabilities");
             f.features = features.dump();
         },
         "featureShape"},
        {"approvals before a stale pin",
         [](PolicyFiles& f) {
             f.pin();
             JSON approvals = readJSON(f.approvals);
             approvals["models"][0]["obligations"] = JSON::array();
             f.approvals = approvals.dump();
         },
         "invalidApprovalManifest"},
        {"digest mismatch before an unapproved model",
         [](PolicyFiles& f) {
             JSON approvals = readJSON(f.approvals);
             approvals["models"][0]["revision"] = std::string(40, 'A');
             f.approvals = approvals.dump();
             // Replaces one pin after pin() has run. The approvals now have a wrong digest and a
             // revision that fails the cross-check, and the digest is reported.
             f.pin().profile["modelApprovalsSHA256"] = std::string(64, '0');
         },
         "invalidConfiguration"},
        {"upper-case approved revision",
         [](PolicyFiles& f) {
             JSON approvals = readJSON(f.approvals);
             approvals["models"][0]["revision"] = std::string(40, 'A');
             f.approvals = approvals.dump();
             // The same revision as in the row above, now with a matching pin, so loading gets as
             // far as the cross-check.
             f.pin();
         },
         "unapprovedModel"},
        {"commercial flag of the approvals is not consulted",
         [](PolicyFiles& f) {
             JSON approvals = readJSON(f.approvals);
             approvals["commercialDistributionAuthorized"] = true;
             f.approvals = approvals.dump();
             f.pin();
         },
         "ok"},
    };
    for (const auto& c : cases) {
        // A new set for each row, since the changes edit it in place.
        PolicyFiles files;
        c.change(files);
        EXPECT_EQ(outcomeOf([&] { files.load(); }), c.outcome) << c.name;
    }
}

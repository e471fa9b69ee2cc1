/*
 * Checks that the public build profile loader accepts a consistent set of files and refuses each
 * broken one with the expected error. A case changes a fresh set of files, and load then
 * serializes them, fills in the missing pins and runs the loaders in sequence. Some cases carry
 * two faults at once, so the name that comes back also shows which rule is applied first. The last
 * test repeats the refusal of a non-commercial model under a Turkish default locale.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <clocale>
#include <functional>

#include "Policy/PolicyFixtures.h"

using namespace korvel;
using namespace korvel::test;

namespace {

struct PublicFiles {
    // Features and profile both use policy version 2 here, unlike the development fixtures, which
    // use 3.
    std::string features = featureCatalogueJSON(2, 2).dump(2);
    // Catalogue and approvals stay editable objects and become text in load, so a change made by a
    // case is covered by the digests.
    CuratedModelCatalogue catalogue = policyCatalogue();
    JSON approvals = approvalsJSON(policyCatalogue());
    JSON profile = JSON{{"schemaVersion", 1},
                        {"profile", "public-vantorel"},
                        {"policyVersion", 2},
                        {"featureCatalogueSHA256", ""},
                        {"modelCatalogueSHA256", ""},
                        {"modelApprovalsSHA256", ""},
                        {"distributionAuthorized", false}};

    std::string load() {
        const std::string models = toJSON(catalogue).dump(2);
        const std::string approvalsText = approvals.dump(2);
        // Fills a pin only while it is empty, so a pin set by a case survives. The digests are
        // written into the profile, so a second load after an edit would still use the first ones.
        if (profile["featureCatalogueSHA256"] == "") profile["featureCatalogueSHA256"] = SHA256::hex(features);
        if (profile["modelCatalogueSHA256"] == "") profile["modelCatalogueSHA256"] = SHA256::hex(models);
        if (profile["modelApprovalsSHA256"] == "") profile["modelApprovalsSHA256"] = SHA256::hex(approvalsText);
        return outcomeOf([&] {
            // The manifest is decoded first, so an error in it would be reported before any
            // profile rule runs.
            const auto manifest = PublicModelApprovalManifestLoader::decodeStrictly(approvalsText);
            PublicBuildProfileLoader::decodeStrictly(profile.dump(), features,
                                                     FeatureCatalogueLoader::decodeStrictly(features), models,
                                                     catalogue, approvalsText, manifest);
        });
    }
};

// Raises the profile flag, the manifest flag and each model's disposition together; the cases
// below show that lowering either of the last two is refused.
void authorizeEverything(PublicFiles& f) {
    f.profile["distributionAuthorized"] = true;
    f.approvals["commercialDistributionAuthorized"] = true;
    for (auto& approval : f.approvals["models"]) approval["disposition"] = "commerciallyApprovedWithObligations";
}

}  // namespace

TEST(PublicBuildProfileLoader, RulesInOrder) {
    using Change = std::function<void(PublicFiles&)>;
    struct Case { const char* name; Change change; const char* outcome; };
    // The first pair of cases are the accepted baselines, one unauthorized and one authorized. The
    // shape cases cover an extra key and wrong value types; the rest are well formed but disagree
    // in their values.
    const Case cases[] = {
        {"consistent", [](PublicFiles&) {}, "ok"},
        {"authorized build", authorizeEverything, "ok"},
        {"eighth key", [](PublicFiles& f) { f.profile["note"] = 1; }, "invalidShape"},
        {"string schema", [](PublicFiles& f) { f.profile["schemaVersion"] = "1"; }, "invalidShape"},
        {"number pin", [](PublicFiles& f) { f.profile["modelCatalogueSHA256"] = 1; }, "invalidShape"},
        {"development schema", [](PublicFiles& f) { f.profile["schemaVersion"] = 2; }, "invalidConfiguration"},
        {"feature policy 3",
         [](PublicFiles& f) { f.features = featureCatalogueJSON(2, 3).dump(); },
         "invalidConfiguration"},
        {"upper-case pin",
         [](PublicFiles& f) {
             // Computed here because load only fills empty pins. The digest is the right one, so
             // the letter case alone causes the refusal.
             f.profile["featureCatalogueSHA256"] = SHA256::hex(f.features);
             std::string pin = f.profile["featureCatalogueSHA256"];
             for (auto& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             f.profile["featureCatalogueSHA256"] = pin;
         },
         "invalidConfiguration"},
        {"stale pin before an unapproved model",
         [](PublicFiles& f) {
             // Two faults together: the model alone would give "unapprovedModel", so
             // "invalidConfiguration" proves that the pins are compared before the models are
             // judged.
             f.catalogue.models[0].commercialUse = "NON-COMMERCIAL";
             f.profile["modelCatalogueSHA256"] = std::string(64, '0');
         },
         "invalidConfiguration"},
        {"non-commercial model", [](PublicFiles& f) { f.catalogue.models[0].commercialUse = "NON-COMMERCIAL"; }, "unapprovedModel"},
        {"unauthorized build with a commercial manifest",
         [](PublicFiles& f) { f.approvals["commercialDistributionAuthorized"] = true; }, "invalidConfiguration"},
        {"authorized build with an engineering approval",
         [](PublicFiles& f) {
             // Starts from full authorization and takes back one approval, so a single engineering
             // entry is enough to refuse the build.
             authorizeEverything(f);
             f.approvals["models"][1]["disposition"] = "engineeringCandidateWithObligations";
         },
         "distributionNotAuthorized"},
        {"authorized build with an unauthorized manifest",
         [](PublicFiles& f) {
             authorizeEverything(f);
             f.approvals["commercialDistributionAuthorized"] = false;
         },
         "distributionNotAuthorized"},
    };
    for (const auto& c : cases) {
        // New files for each case, because both the change and load modify them.
        PublicFiles files;
        c.change(files);
        EXPECT_EQ(files.load(), c.outcome) << c.name;
    }
}

// Under a Turkish default "I" lower-cases to dotless "ı"; a locale-following search would miss
// "NON-COMMERCIAL" and approve the model.
TEST(PublicBuildProfileLoader, NonCommercialRefusedUnderATurkishLocale) {
    // ICU functions return at once when the status already holds a failure, so it has to start as
    // zero.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale previousICU = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Copied into a string, since the buffer behind the returned pointer may be overwritten by the
    // next setlocale call.
    const std::string previousC = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "tr_TR.UTF-8");  // may be missing here; the ICU default is what bites

    icu::UnicodeString lowered("NON-COMMERCIAL");
    // Without an argument this follows the ICU default, so it confirms that the Turkish rule is
    // active before the loader is tested.
    lowered.toLower();
    EXPECT_NE(lowered, icu::UnicodeString("non-commercial")) << "the Turkish default did not take effect";

    PublicFiles files;
    // Spoils the second model; the case table above does this to the first.
    files.catalogue.models[1].commercialUse = "NON-COMMERCIAL";
    EXPECT_EQ(files.load(), "unapprovedModel");

    // Both locales belong to the whole process and would affect later tests. The checks above are
    // EXPECT, so a failed one still reaches this restore.
    std::setlocale(LC_ALL, previousC.c_str());
    icu::Locale::setDefault(previousICU, status);
}

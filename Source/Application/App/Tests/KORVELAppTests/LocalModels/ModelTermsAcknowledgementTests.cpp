/*
 * Checks when a stored acknowledgement of a model's licence terms counts as consent. Records reach
 * a temporary folder either through the real store or as hand-built JSON, and
 * hasAcceptedAcknowledgement then looks them up from the data root. The hand-built ones start from
 * recordFor, which matches its model in every field, so a case that alters one value shows that
 * this value alone withdraws the consent. The remaining tests pin the terms digest and the way the
 * data root is derived from a models folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ModelTermsAcknowledgement.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

using test::fixtureModel;

// The fixture's revision has to stay set, because recordFor dereferences it and the digest exists
// only for a model that has one.
CuratedModel snapshotModel() {
    CuratedModel model = fixtureModel("CM-test");
    model.repository = "example/model";
    return model;
}

// Builds a record that matches the model by construction: the digest comes from
// currentTermsDigest, the same function the digest test pins. The model needs a revision, since
// both the revision and the digest are dereferenced unchecked.
ModelAcknowledgementRecord recordFor(const CuratedModel& model, const std::string& acknowledgementVersion) {
    ModelAcknowledgementRecord record;
    record.id = *UUID::parse("3B5C7D9E-1F2A-4B3C-8D4E-5F6A7B8C9D0E");
    record.modelID = model.id;
    record.repository = model.repository;
    record.revision = *model.revision;
    record.publisher = model.publisher;
    record.licence = model.licence;
    record.commercialUse = model.commercialUse;
    record.termsDigestAlgorithm = "SHA-256";
    record.termsDigestSHA256 = *currentTermsDigest(model, acknowledgementVersion);
    record.acknowledgementVersion = acknowledgementVersion;
    record.applicationVersion = "0.1.0";
    record.applicationBuild = "1";
    record.acknowledgedAt = test::fixtureDate("2025-06-01T09:15:30Z");
    record.acceptedTerms = true;
    record.authorizedNetworkDownload = true;
    record.networkHost = "huggingface.co";
    return record;
}

// Puts the file where the lookup searches: one folder per model ID below the data root. The name
// is free, so a test can choose its own extension and order.
void writeRecord(const std::filesystem::path& dataRoot, const std::string& modelID, const std::string& name,
                 const ModelAcknowledgementRecord& record) {
    // The date form has to be in force while toJSON runs, so the guard is a named local that lives
    // to the end of the function.
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    test::writeFile(dataRoot / "Compliance/ModelAcknowledgements" / modelID / name, toJSON(record).dump(2));
}

TEST(ModelTermsAcknowledgementTests, DigestsTheTermsSnapshotOnlyForARevisedModel) {
    CuratedModel model = snapshotModel();
    // A literal digest catches a change in how the terms are combined. The other tests would miss
    // it, because they compute the digest with the same code on both sides.
    EXPECT_EQ(currentTermsDigest(model, "2025-01"), "cd056c937b5ce41d9f51f4f76efb20d155943e5cdbfc080f2f51810bcf0db75a");
    EXPECT_NE(currentTermsDigest(model, "2025-02"), currentTermsDigest(model, "2025-01"));
    model.revision.reset();
    EXPECT_EQ(currentTermsDigest(model, "2025-01"), std::nullopt);
}

TEST(ModelTermsAcknowledgementTests, FindsComplianceBesideAModelsFolderAndInsideAnyOtherRoot) {
    // Only a last component that is exactly Models is dropped, with or without a trailing slash.
    // ModelsX shows that a mere prefix does not count.
    EXPECT_EQ(acknowledgementDataRoot("/data/KORVELTessary/Models"), "/data/KORVELTessary");
    EXPECT_EQ(acknowledgementDataRoot("/data/KORVELTessary/Models/"), "/data/KORVELTessary");
    EXPECT_EQ(acknowledgementDataRoot("/tmp/library-test"), "/tmp/library-test");
    EXPECT_EQ(acknowledgementDataRoot("/tmp/ModelsX"), "/tmp/ModelsX");
}

TEST(ModelTermsAcknowledgementTests, ARecordWrittenByTheStoreCountsForItsModel) {
    const test::TemporaryFolder folder;
    const std::filesystem::path modelsRoot = folder / "Models";
    const CuratedModel model = snapshotModel();
    const CuratedModelCatalogue catalogue = test::fixtureCatalogue({model});
    const std::filesystem::path dataRoot = acknowledgementDataRoot(modelsRoot);
    // Nothing has been written yet, not even the Compliance folder, and the answer is a plain
    // false.
    EXPECT_FALSE(hasAcceptedAcknowledgement(model, catalogue, dataRoot));

    // The store is rooted at Compliance while the lookup takes the folder above it, so this test
    // also proves that both arrive at the same path.
    ModelAcknowledgementStore store(dataRoot / "Compliance");
    store.record(model, "2025-01", "0.1.0", "1", {true, true}, test::fixtureDate("2025-06-01T09:15:30Z"), UUID::random());
    EXPECT_TRUE(hasAcceptedAcknowledgement(model, catalogue, dataRoot));
    EXPECT_TRUE(hasAcceptedAcknowledgement(model, std::optional<CuratedModelCatalogue>(catalogue), dataRoot));
    // An absent catalogue gives false even though a valid record is on disk.
    EXPECT_FALSE(hasAcceptedAcknowledgement(model, std::optional<CuratedModelCatalogue>(), dataRoot));
    EXPECT_FALSE(hasAcceptedAcknowledgement(fixtureModel("CM-other"), test::fixtureCatalogue({fixtureModel("CM-other")}), dataRoot));

    CuratedModel unrevised = model;
    unrevised.revision.reset();
    EXPECT_FALSE(hasAcceptedAcknowledgement(unrevised, catalogue, dataRoot));
}

TEST(ModelTermsAcknowledgementTests, ARecordCountsOnlyForTheExactTermsAndBothConsents) {
    const CuratedModel model = snapshotModel();
    struct Case {
        const char* name;
        std::function<void(ModelAcknowledgementRecord&)> changeRecord;
        std::function<void(CuratedModelCatalogue&)> changeCatalogue;
    };
    // Each row spoils one thing, either in the record or in the catalogue, and leaves the other
    // function empty.
    const Case cases[] = {
        {"download not authorised", [](auto& record) { record.authorizedNetworkDownload = false; }, {}},
        {"terms not accepted", [](auto& record) { record.acceptedTerms = false; }, {}},
        {"schema 2", [](auto& record) { record.schemaVersion = 2; }, {}},
        {"SHA-1", [](auto& record) { record.termsDigestAlgorithm = "SHA-1"; }, {}},
        {"another digest", [](auto& record) { record.termsDigestSHA256 = std::string(64, '0'); }, {}},
        {"another publisher", [](auto& record) { record.publisher = "Someone"; }, {}},
        {"catalogue acknowledgement version raised", {}, [](auto& catalogue) { catalogue.acknowledgementVersion = "2025-02"; }},
        {"catalogue licence changed", {}, [](auto& catalogue) { catalogue.models[0].licence = "MIT"; }},
        {"catalogue commercial use changed", {}, [](auto& catalogue) { catalogue.models[0].commercialUse = "Not permitted"; }},
    };
    for (const Case& c : cases) {
        const test::TemporaryFolder folder;
        ModelAcknowledgementRecord record = recordFor(model, "2025-01");
        // Calling an empty std::function throws, so each change is tested before it is applied.
        if (c.changeRecord) c.changeRecord(record);
        writeRecord(folder.path(), model.id, "3b5c7d9e-1f2a-4b3c-8d4e-5f6a7b8c9d0e.json", record);
        // The record keeps the terms of the unchanged model, so a later change to the catalogue
        // stands for terms that moved on after consent was given.
        CuratedModelCatalogue catalogue = test::fixtureCatalogue({model});
        if (c.changeCatalogue) c.changeCatalogue(catalogue);
        // The model is taken from the changed catalogue so the two agree with each other, and only
        // the stored record can be out of step.
        EXPECT_FALSE(hasAcceptedAcknowledgement(catalogue.models[0], catalogue, folder.path())) << c.name;
    }
}

TEST(ModelTermsAcknowledgementTests, OtherFilesAndBrokenRecordsHideNoValidOne) {
    const test::TemporaryFolder folder;
    const CuratedModel model = snapshotModel();
    const CuratedModelCatalogue catalogue = test::fixtureCatalogue({model});
    const std::filesystem::path records = folder / "Compliance/ModelAcknowledgements/CM-test";
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    // The content is a valid record, so only the file name can rule it out.
    test::writeFile(records / "notes.txt", toJSON(recordFor(model, "2025-01")).dump());
    test::writeFile(records / "00-other.json", R"({"kind":"something else"})");
    test::writeFile(records / "01-broken.json", "{");
    // 1048577 is 1024 * 1024 + 1, one byte more than a mebibyte.
    test::writeFile(records / "02-huge.json", std::string(1048577, ' '));
    std::filesystem::create_directories(records / "03-folder.json");
    // The link's target is itself a valid record, so the false below shows that a symbolic link is
    // not followed to one.
    test::writeFile(folder / "linked.json", toJSON(recordFor(model, "2025-01")).dump());
    std::filesystem::create_symlink(folder / "linked.json", records / "04-linked.json");
    EXPECT_FALSE(hasAcceptedAcknowledgement(model, catalogue, folder.path()));

    // By name this file sorts after all the unusable ones, so a search in name order must get past
    // each of them to find it.
    test::writeFile(records / "05-valid.json", toJSON(recordFor(model, "2025-01")).dump(2));
    EXPECT_TRUE(hasAcceptedAcknowledgement(model, catalogue, folder.path()));
}

}  // namespace
}  // namespace korvel

/*
 * Checks the store that writes one JSON file for each accepted set of model terms, under
 * ModelAcknowledgements and a folder named after the model. Consent, model and version are checked
 * before anything is created, so a refusal leaves the root empty. Each file is named by the
 * record's id and is never overwritten. The record also holds a digest of the terms, which depends
 * on the exact bytes of a compact JSON text. Listing reads the files back in path order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using korvel::test::TemporaryFolder;

namespace {

using E = ModelAcknowledgementError;

const ModelAcknowledgementConsent fullConsent{true, true};
// Dereferenced at once because the text is a valid UUID. It contains letters so that the tests can
// tell upper from lower case.
const UUID recordID = *UUID::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");

CuratedModel termsModel() {
    auto model = test::installableModel("CM-TERMS-1");
    // The slash gives the digest test something to escape.
    model.repository = "org/name";
    model.publisher = "Org";
    model.licence = "Apache-2.0";
    model.commercialUse = "Allowed.";
    return model;
}

ModelAcknowledgementRecord recordWith(ModelAcknowledgementStore& store, const CuratedModel& model,
                                      const UUID& id = recordID, Date at = Date{800000000.75}) {
    // The spaces around the version are deliberate: they must be kept in the record and in the
    // digest.
    return store.record(model, " terms-1 ", "1.0", "42", fullConsent, at, id);
}

// An empty result means the call succeeded; exceptions of other types pass through and fail the
// test.
std::optional<E::Case> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace

TEST(ModelAcknowledgementStore, TermsDigestEscapesTheSolidus) {
    const auto model = termsModel();
    // The hashed text has sorted keys, no spaces between tokens and "\/" for each slash. Any
    // change to this form gives another digest for the same terms, so it would no longer match
    // records already written.
    const std::string compact =
        R"({"acknowledgementVersion":" terms-1 ","commercialUse":"Allowed.","licence":"Apache-2.0",)"
        R"("modelID":"CM-TERMS-1","publisher":"Org","repository":"org\/name","revision":")" +
        std::string(40, 'a') + R"("})";
    EXPECT_EQ(termsDigestSHA256(model, " terms-1 "), SHA256::hex(compact));

    auto quoted = model;
    quoted.commercialUse = "Say \"no\"\n\\ ok é";
    const std::string escaped =
        R"({"acknowledgementVersion":"v","commercialUse":"Say \"no\"\n\\ ok é","licence":"Apache-2.0",)"
        R"("modelID":"CM-TERMS-1","publisher":"Org","repository":"org\/name","revision":")" +
        std::string(40, 'a') + R"("})";
    EXPECT_EQ(termsDigestSHA256(quoted, "v"), SHA256::hex(escaped));
}

TEST(ModelAcknowledgementStore, WritesOneImmutableFilePerAcceptance) {
    TemporaryFolder root;
    ModelAcknowledgementStore store(root.path());
    const auto model = termsModel();
    const auto written = recordWith(store, model);
    EXPECT_EQ(written.termsDigestSHA256, termsDigestSHA256(model, " terms-1 "));
    EXPECT_EQ(written.acknowledgementVersion, " terms-1 ");
    EXPECT_EQ(written.networkHost, ModelAcknowledgementStore::networkHost);

    // The id is in lower case in the file name but in upper case inside the file.
    const auto path = root / "ModelAcknowledgements/CM-TERMS-1/0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3.json";
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    const std::string bytes = test::readFile(path);
    const JSON file = readJSON(bytes);
    EXPECT_EQ(file["id"], "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    EXPECT_EQ(file["acknowledgedAt"], Date{800000000}.iso8601());
    // The time given was 800000000.75; the fraction is dropped, and the whole second falls at 20
    // past the minute.
    EXPECT_TRUE(file["acknowledgedAt"].get<std::string>().ends_with(":20Z")) << file["acknowledgedAt"];
    EXPECT_EQ(file["termsDigestAlgorithm"], "SHA-256");
    // A field added to or removed from the record changes this count.
    EXPECT_EQ(file.size(), 17u);

    // The same id a second time is refused, and the bytes compared next show that the first file
    // was not rewritten.
    EXPECT_EQ(failureOf([&] { recordWith(store, model); }), E::Case::recordAlreadyExists);
    EXPECT_EQ(test::readFile(path), bytes);

    // The fractions of the time survive in the returned record only.
    const auto readBack = store.records();
    ASSERT_EQ(readBack.size(), 1u);
    EXPECT_NE(readBack[0], written);
    auto whole = written;
    whole.acknowledgedAt = Date{800000000};
    EXPECT_EQ(readBack[0], whole);
}

TEST(ModelAcknowledgementStore, RefusesBeforeWritingAnything) {
    using Change = std::function<void(CuratedModel&, ModelAcknowledgementConsent&, std::string& version)>;
    struct Case { const char* name; Change change; std::optional<E::Case> expected; };
    const Case cases[] = {
        {"download not authorized", [](auto&, auto& c, auto&) { c.authorizedNetworkDownload = false; }, E::Case::consentRequired},
        {"terms not accepted", [](auto&, auto& c, auto&) { c.acceptedTerms = false; }, E::Case::consentRequired},
        {"blocked model",
         [](CuratedModel& m, auto&, auto&) { m.eligibility = CuratedModel::Eligibility::blockedPendingImmutableEvidence; },
         E::Case::invalidRecord},
        {"39-character revision", [](CuratedModel& m, auto&, auto&) { m.revision = std::string(39, 'a'); }, E::Case::invalidRecord},
        {"no revision", [](CuratedModel& m, auto&, auto&) { m.revision.reset(); }, E::Case::invalidRecord},
        {"blank version", [](auto&, auto&, std::string& v) { v = "   "; }, E::Case::invalidRecord},
        {"id naming another folder", [](CuratedModel& m, auto&, auto&) { m.id = "../escape"; }, E::Case::invalidRecord},
        {"id dot-dot", [](CuratedModel& m, auto&, auto&) { m.id = ".."; }, E::Case::invalidRecord},
        {"40 characters that are not hexadecimal", [](CuratedModel& m, auto&, auto&) { m.revision = std::string(40, 'z'); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        TemporaryFolder root;
        ModelAcknowledgementStore store(root.path());
        auto model = termsModel();
        ModelAcknowledgementConsent consent = fullConsent;
        std::string version = "terms-1";
        c.change(model, consent, version);
        // Models and stores are new for each case, so the same record id can be used throughout
        // without running into recordAlreadyExists.
        EXPECT_EQ(failureOf([&] { store.record(model, version, "1.0", "42", consent, Date{0}, recordID); }), c.expected)
            << c.name;
        // The case expected to succeed does write its record, so an untouched root is required of
        // the refusals only.
        if (c.expected) {
            EXPECT_FALSE(std::filesystem::exists(root / "ModelAcknowledgements")) << c.name;
            // Goes further than the line above: no temporary file or other folder may be left in
            // the root either.
            EXPECT_TRUE(std::filesystem::is_empty(root.path())) << c.name;
        }
    }
}

TEST(ModelAcknowledgementStore, ListsRecordsInPathOrder) {
    TemporaryFolder root;
    ModelAcknowledgementStore store(root.path());
    // A root with no acknowledgements folder yet gives an empty list and no error.
    EXPECT_TRUE(store.records().empty());

    auto second = termsModel();
    second.id = "CM-A";
    // The names refer to path order, not time: the later id is saved first and has the earlier
    // date, so neither saving order nor date could produce the expected list.
    const UUID later = *UUID::parse("F0000000-0000-4000-8000-000000000000");
    const UUID earlier = *UUID::parse("10000000-0000-4000-8000-000000000000");
    recordWith(store, termsModel(), later, Date{10});
    recordWith(store, termsModel(), earlier, Date{20});
    // A second store on the same root shows that listing works from the files and not from what
    // one object has saved.
    ModelAcknowledgementStore other(root.path());
    recordWith(other, second, later, Date{30});
    test::writeFile(root / "ModelAcknowledgements/CM-A/notes.txt", "ignored");
    test::writeFile(root / "ModelAcknowledgements/CM-A/.x.tmp", "ignored");

    const auto records = store.records();
    ASSERT_EQ(records.size(), 3u);
    // CM-A sorts before CM-TERMS-1, and within that folder the file starting with 1 comes before
    // the one starting with f.
    EXPECT_EQ(records[0].modelID, "CM-A");
    EXPECT_EQ(records[1].id, earlier);
    EXPECT_EQ(records[2].id, later);

    // Files with other endings were skipped, but one damaged .json file makes the whole listing
    // fail, so a record cannot drop out unnoticed.
    test::writeFile(root / "ModelAcknowledgements/CM-B/broken.json", "{");
    EXPECT_THROW(store.records(), JSONReaderError);
}

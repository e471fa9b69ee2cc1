/*
 * Tests the first-run consent gate from the pinned documents to the saved record. The policy
 * supplies the required documents with versions and digests; a record of what was accepted is
 * checked against that list, and a coordinator holds the record in memory and in a JSON file.
 * Helpers build one passing record, which the tables then alter to show which rule decides.
 * Coordinator calls run as jobs on a test executor, and a file has to be in place before the
 * coordinator that should load it is made. The last tests cover the default file location and the
 * ticks that allow acceptance.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Application/AgreementState.h"
#include "Application/KORVELConsentPolicy.h"
#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "Application/KORVELFirstRunConsentRecord.h"
#include "KORVELBuildPaths.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Driving.h"

namespace korvel {
namespace {

using test::runAsJob;
using test::TemporaryFolder;

const std::filesystem::path packagedResources{KORVEL_PACKAGED_RESOURCES_DIR};

// Points the resource lookup at `folder` while it lives.
class ResourcesAt {
public:
    // The final 1 replaces a value that is already set. The destructor removes the variable and
    // does not put an earlier value back, so two of these should not overlap in time.
    explicit ResourcesAt(const std::filesystem::path& folder) { ::setenv("KORVEL_RESOURCES_DIR", folder.c_str(), 1); }
    ~ResourcesAt() { ::unsetenv("KORVEL_RESOURCES_DIR"); }
};

// Both lookups go by position, so the policy's order matters here. at() throws if the list is
// shorter, and the first test pins which id sits where.
const KORVELConsentDocument& eula() { return KORVELConsentPolicy::requiredDocuments().at(0); }
const KORVELConsentDocument& privacyNotice() { return KORVELConsentPolicy::requiredDocuments().at(1); }

// Takes the documents from the policy, so the record keeps passing when a version or digest
// changes there. The time is a whole second because the file form holds no fraction, which lets a
// loaded record compare equal to this one.
KORVELFirstRunConsentRecord acceptedRecord() {
    KORVELFirstRunConsentRecord record;
    for (const auto& document : KORVELConsentPolicy::requiredDocuments()) {
        record.acceptedDocuments.push_back({document.id, document.version, document.sha256});
    }
    record.confirmedMinimumAgeYears = 18;
    record.acceptedAtUTC = *Date::parseISO8601("2026-01-31T09:15:00Z");
    record.applicationVersion = "1.4.0";
    record.applicationBuild = "212";
    return record;
}

// Edits the JSON, not the record, so a test can produce shapes the struct can't hold, such as a
// missing key or an age given as text. The check below is needed because calling an empty
// std::function throws.
std::string recordText(const std::function<void(JSON&)>& edit = {}) {
    JSON json = toJSON(acceptedRecord());
    if (edit) edit(json);
    return json.dump(2);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type and keeps the permission bits: 0100600 gives 0600. If stat fails, the
    // zeroed struct makes this 0.
    return status.st_mode & 07777;
}

class ConsentTests : public ::testing::Test {
protected:
    TestExecutor executor;
    TemporaryFolder folder;
    // Must stay below folder, since members are initialised in declaration order and this one uses
    // it.
    std::filesystem::path recordURL = folder / "Support/app.korvel.Tessary/Consent/FirstRunConsent.json";

    // Runs work as a job on the executor and hands back its result. Callers capture locals by
    // reference and use the outcome at once, so the job has to be finished when this returns.
    template <class F>
    auto onMain(F work) {
        return runAsJob(executor, std::move(work));
    }

    std::unique_ptr<KORVELFirstRunConsentCoordinator> coordinator(const std::filesystem::path& url) {
        return onMain([&] { return std::make_unique<KORVELFirstRunConsentCoordinator>(executor, url); });
    }
};

// Ties the policy's pins to the packaged files. Replacing a PDF means updating its digest in the
// policy, and records that hold the old digest then stop satisfying it.
TEST(ConsentPolicy, ListsTheTwoDocumentsWhosePinnedDigestsMatchThePackagedPDFs) {
    const auto& documents = KORVELConsentPolicy::requiredDocuments();
    ASSERT_EQ(documents.size(), 2U);
    EXPECT_EQ(eula().id, "eula");
    EXPECT_EQ(eula().title, "KORVEL End User Licence Agreement");
    EXPECT_EQ(eula().version, "1.1");
    EXPECT_EQ(eula().resourceName, "KORVEL_End_User_Licence_Agreement");
    EXPECT_EQ(privacyNotice().id, "privacy-notice");
    EXPECT_EQ(privacyNotice().title, "KORVEL Privacy Notice");
    EXPECT_EQ(privacyNotice().version, "1.2");
    EXPECT_EQ(privacyNotice().resourceName, "KORVEL_Privacy_Notice");
    for (const auto& document : documents) {
        SCOPED_TRACE(document.id);
        const auto packaged = packagedResources / (document.resourceName + ".pdf");
        ASSERT_TRUE(std::filesystem::is_regular_file(packaged));
        EXPECT_EQ(SHA256::hex(test::readFile(packaged)), document.sha256);
        const ResourcesAt resources(packagedResources);
        EXPECT_EQ(KORVELConsentPolicy::bundledDocumentURL(document), packaged);
    }
}

// Works on copies so the packaged PDFs stay intact. The folder is declared before ResourcesAt and
// so outlives it: the variable is unset before the copies go away.
TEST(ConsentPolicy, RefusesADocumentThatIsAlteredMissingOrPinnedInUpperCase) {
    TemporaryFolder copy;
    for (const auto& document : KORVELConsentPolicy::requiredDocuments()) {
        std::filesystem::copy_file(packagedResources / (document.resourceName + ".pdf"), copy / (document.resourceName + ".pdf"));
    }
    const ResourcesAt resources(copy.path());
    const auto altered = copy / (eula().resourceName + ".pdf");
    std::string bytes = test::readFile(altered);
    // Flipping one bit keeps name and length the same, so only the digest can give the change
    // away. The other document still resolves, since each is checked by itself.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    test::writeFile(altered, bytes);
    EXPECT_EQ(KORVELConsentPolicy::bundledDocumentURL(eula()), std::nullopt);
    EXPECT_TRUE(KORVELConsentPolicy::bundledDocumentURL(privacyNotice()).has_value());

    // Same file and same digest value in another letter case: the pin is compared as text. This
    // has to run while the PDF still exists, or the empty result could come from the missing file.
    KORVELConsentDocument upperCase = privacyNotice();
    for (char& c : upperCase.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(KORVELConsentPolicy::bundledDocumentURL(upperCase), std::nullopt);

    std::filesystem::remove(copy / (privacyNotice().resourceName + ".pdf"));
    EXPECT_EQ(KORVELConsentPolicy::bundledDocumentURL(privacyNotice()), std::nullopt);
}

TEST(ConsentPolicy, IntegrityMessageNamesTheDefaultSupportContact) {
    EXPECT_EQ(KORVELConsentPolicy::supportContact(), "the KORVEL maintainers");
    EXPECT_EQ(KORVELConsentPolicy::integrityFailureMessage(),
              "The packaged document failed integrity verification and cannot be displayed. Do not accept; contact the KORVEL "
              "maintainers.");
}

// The schema version must match exactly and the age must reach the given minimum. Each required
// document needs an entry with its version and digest; extra entries and their order make no
// difference.
TEST(ConsentRecord, SatisfiesOnlyTheCurrentSchemaAgeAndEveryRequiredDocumentExactly) {
    struct Case {
        const char* name;
        std::function<void(KORVELFirstRunConsentRecord&)> edit;
        bool satisfies;
    };
    // Each edit starts from a passing record, so a false result has one cause. The changed digest
    // ends in '1' if it ended in '0' and in '0' otherwise, which guarantees a difference.
    const std::vector<Case> cases = {
        {"as written", [](auto&) {}, true},
        {"schema 2", [](auto& r) { r.schemaVersion = 2; }, false},
        {"age 17", [](auto& r) { r.confirmedMinimumAgeYears = 17; }, false},
        {"age 21", [](auto& r) { r.confirmedMinimumAgeYears = 21; }, true},
        {"eula at 1.0", [](auto& r) { r.acceptedDocuments[0].version = "1.0"; }, false},
        {"eula digest changed", [](auto& r) { r.acceptedDocuments[0].sha256.back() = r.acceptedDocuments[0].sha256.back() == '0' ? '1' : '0'; },
         false},
        {"digest in upper case",
         [](auto& r) {
             for (char& c : r.acceptedDocuments[1].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"an extra document", [](auto& r) { r.acceptedDocuments.push_back({"beta-terms", "3", std::string(64, 'a')}); }, true},
        {"no privacy notice", [](auto& r) { r.acceptedDocuments.pop_back(); }, false},
        {"documents in another order", [](auto& r) { std::swap(r.acceptedDocuments[0], r.acceptedDocuments[1]); }, true},
    };
    for (const auto& c : cases) {
        KORVELFirstRunConsentRecord record = acceptedRecord();
        c.edit(record);
        EXPECT_EQ(record.satisfies(KORVELConsentPolicy::requiredDocuments(), 18), c.satisfies) << c.name;
    }
    // With no documents required, schema and age alone decide: a confirmed 18 meets a minimum of
    // 18 but not of 19.
    KORVELFirstRunConsentRecord schemaOnly = acceptedRecord();
    schemaOnly.acceptedDocuments.clear();
    EXPECT_TRUE(schemaOnly.satisfies({}, 18));
    EXPECT_FALSE(schemaOnly.satisfies({}, 19));
}

TEST_F(ConsentTests, LoadsAValidFileAndNothingFromAnIncompleteOrFractionalOne) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool loads;
    };
    // Unknown keys are tolerated, but one missing or wrongly typed field rejects the whole file.
    // 10:15 at +01:00 is 09:15 UTC, so an offset works as well as Z.
    const std::vector<Case> cases = {
        {"valid", recordText(), true},
        {"an unknown key", recordText([](JSON& j) { j["installedFrom"] = "package"; }), true},
        {"an offset instead of Z", recordText([](JSON& j) { j["acceptedAtUTC"] = "2026-01-31T10:15:00+01:00"; }), true},
        {"no applicationBuild", recordText([](JSON& j) { j.erase("applicationBuild"); }), false},
        {"fractional seconds", recordText([](JSON& j) { j["acceptedAtUTC"] = "2026-01-31T09:15:00.250Z"; }), false},
        {"a document without its digest", recordText([](JSON& j) { j["acceptedDocuments"][0].erase("sha256"); }), false},
        {"age as text", recordText([](JSON& j) { j["confirmedMinimumAgeYears"] = "18"; }), false},
        {"not JSON", std::string("{\"schemaVersion\":"), false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's file, which the "no file" case depends on. remove returns
        // false for an absent path and does not throw, so the first pass works too.
        std::filesystem::remove(recordURL);
        if (c.text) test::writeFile(recordURL, *c.text);
        auto consent = coordinator(recordURL);
        EXPECT_EQ(onMain([&] { return consent->record().has_value(); }), c.loads);
    }
    test::writeFile(recordURL, recordText());
    auto consent = coordinator(recordURL);
    EXPECT_EQ(onMain([&] { return consent->record(); }), acceptedRecord());
    EXPECT_TRUE(onMain([&] { return consent->hasValidConsent(); }));
}

TEST_F(ConsentTests, AcceptanceWritesAPrivateSortedFileThatReadsBackWithoutTheFraction) {
    auto consent = coordinator(recordURL);
    ASSERT_FALSE(onMain([&] { return consent->record().has_value(); }));
    KORVELBundleInfo bundle{JSON{{"identifier", "app.korvel.Tessary"}, {"version", "2.0.1"}, {"build", "340"}}};
    // The 0.75 s stays in the record in memory but is lost in the file, so the two differ by
    // exactly that fraction.
    const Date acceptedAt = Date::parseISO8601("2026-03-02T11:22:33Z")->addingSeconds(0.75);
    onMain([&] { consent->recordAcceptance(bundle, acceptedAt); });

    const auto written = onMain([&] { return consent->record(); });
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->satisfies(KORVELConsentPolicy::requiredDocuments(), 18));
    EXPECT_EQ(written->schemaVersion, 1);
    EXPECT_EQ(written->confirmedMinimumAgeYears, 18);
    EXPECT_EQ(written->applicationVersion, "2.0.1");
    EXPECT_EQ(written->applicationBuild, "340");
    EXPECT_EQ(written->acceptedAtUTC, acceptedAt);

    const std::string text = test::readFile(recordURL);
    // The fraction is cut, not rounded: 33.75 is written as 33, where rounding would give 34.
    EXPECT_NE(text.find("\"acceptedAtUTC\": \"2026-03-02T11:22:33Z\""), std::string::npos) << text;
    std::vector<std::size_t> positions;
    // The keys are listed alphabetically, so rising positions mean sorted output. The npos check
    // is needed as well: npos is the largest size_t, so a missing schemaVersion at the end would
    // still look sorted.
    for (const char* key : {"acceptedAtUTC", "acceptedDocuments", "applicationBuild", "applicationVersion", "confirmedMinimumAgeYears",
                            "schemaVersion"}) {
        positions.push_back(text.find("\"" + std::string(key) + "\""));
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_LT(text.find("\"id\""), text.find("\"sha256\""));
    EXPECT_LT(text.find("\"sha256\""), text.find("\"version\""));
    EXPECT_NE(text.find('\n'), std::string::npos);

    // The test made neither file nor folders beforehand, so these modes come from the write
    // itself: owner access only, for the file and the two folders above it.
    EXPECT_EQ(modeOf(recordURL), 0600);
    EXPECT_EQ(modeOf(recordURL.parent_path()), 0700);
    EXPECT_EQ(modeOf(recordURL.parent_path().parent_path()), 0700);

    KORVELFirstRunConsentRecord expected = *written;
    expected.acceptedAtUTC = *Date::parseISO8601("2026-03-02T11:22:33Z");
    EXPECT_EQ(KORVELFirstRunConsentCoordinator::load(recordURL), expected);
    // A second coordinator stands for the next start, with nothing but the file to go on.
    auto reloaded = coordinator(recordURL);
    EXPECT_EQ(onMain([&] { return reloaded->record(); }), expected);
}

TEST_F(ConsentTests, AFailedWriteLeavesNoRecordAndRaisesNothing) {
    // A file where the Consent folder belongs: even root cannot make the folder or write below it.
    test::writeFile(recordURL.parent_path(), "not a folder");
    test::writeFile(folder / "valid.json", recordText());
    auto consent = coordinator(folder / "valid.json");
    ASSERT_TRUE(onMain([&] { return consent->record().has_value(); }));
    auto blocked = coordinator(recordURL);
    onMain([&] { blocked->recordAcceptance(); });
    // The failed write must not leave an accepted record in memory either, or consent would count
    // for this run and be gone in the next.
    EXPECT_FALSE(onMain([&] { return blocked->record().has_value(); }));
    EXPECT_FALSE(onMain([&] { return blocked->hasValidConsent(); }));
    EXPECT_TRUE(std::filesystem::is_regular_file(recordURL.parent_path()));
    // For the same path persist throws, whereas recordAcceptance let nothing out, so a direct
    // caller of persist has to handle the failure.
    EXPECT_THROW(KORVELFirstRunConsentCoordinator::persist(acceptedRecord(), recordURL), std::exception);
}

TEST_F(ConsentTests, FactoryResetRemovesTheFileAndTheRecordAndMayRunTwice) {
    test::writeFile(recordURL, recordText());
    auto consent = coordinator(recordURL);
    ASSERT_TRUE(onMain([&] { return consent->record().has_value(); }));
    onMain([&] { consent->resetForFactoryReset(); });
    EXPECT_FALSE(std::filesystem::exists(recordURL));
    EXPECT_FALSE(onMain([&] { return consent->record().has_value(); }));
    // This time there is neither file nor record left to remove, and the call still has to pass
    // quietly.
    onMain([&] { consent->resetForFactoryReset(); });
    EXPECT_FALSE(onMain([&] { return consent->record().has_value(); }));
}

TEST_F(ConsentTests, OnlyARealChangeOfTheRecordIsHeard) {
    auto consent = coordinator(recordURL);
    int heard = 0;
    auto subscription = onMain([&] {
        return consent->registrar().observe("record", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) ++heard;
        });
    });
    // The record is already empty because no file exists, so this assigns an equal value and
    // nobody is told.
    onMain([&] { consent->record.set(std::nullopt); });
    EXPECT_EQ(heard, 0);
    onMain([&] { consent->record.set(acceptedRecord()); });
    EXPECT_EQ(heard, 1);
    // A separate but equal record: comparison is by value, so the count stays at 1.
    onMain([&] { consent->record.set(acceptedRecord()); });
    EXPECT_EQ(heard, 1);
    KORVELFirstRunConsentRecord later = acceptedRecord();
    later.acceptedAtUTC = later.acceptedAtUTC.addingSeconds(1);
    onMain([&] { consent->record.set(later); });
    EXPECT_EQ(heard, 2);
    onMain([&] { consent->resetForFactoryReset(); });
    EXPECT_EQ(heard, 3);
    // Ends the observation on the executor while the coordinator and the counter still exist.
    onMain([&] { subscription.reset(); });
}

TEST(ConsentRecordLocation, SitsInTheDataFolderUnderTheProgramsIdentifier) {
    const auto data = KORVELStoragePaths::applicationSupportDirectory();
    // The identifier is shared, static state, and nullopt selects app.korvel.Tessary. The last
    // line sets nullopt again so later tests don't inherit the test host's name; a failed EXPECT
    // does not stop the test, so that line is still reached.
    KORVELStoragePaths::setMainBundleIdentifier(std::nullopt);
    EXPECT_EQ(KORVELFirstRunConsentCoordinator::defaultRecordURL(), data / "app.korvel.Tessary" / "Consent" / "FirstRunConsent.json");
    KORVELStoragePaths::setMainBundleIdentifier("app.korvel.Tessary.personaltesthost");
    EXPECT_EQ(KORVELFirstRunConsentCoordinator::defaultRecordURL(),
              data / "app.korvel.Tessary.personaltesthost" / "Consent" / "FirstRunConsent.json");
    KORVELStoragePaths::setMainBundleIdentifier(std::nullopt);
}

TEST(AgreementState, AcceptIsAllowedOnlyWithTheAgeAndEveryDocumentTicked) {
    const auto& documents = KORVELConsentPolicy::requiredDocuments();
    struct Case {
        bool age;
        bool eula;
        bool privacy;
        bool allowed;
    };
    for (const Case& c : {Case{false, false, false, false}, Case{false, true, true, false}, Case{true, false, false, false},
                          Case{true, true, false, false}, Case{true, false, true, false}, Case{true, true, true, true}}) {
        AgreementState state;
        state.confirmedMinimumAge = c.age;
        state.setDocumentAccepted(eula(), c.eula);
        state.setDocumentAccepted(privacyNotice(), c.privacy);
        // An id the policy does not require is present in each case: it neither fills in for a
        // missing tick nor blocks a complete set.
        state.acceptedDocumentIDs.insert("beta-terms");
        EXPECT_EQ(state.allRequirementsConfirmed(documents), c.allowed) << c.age << c.eula << c.privacy;
    }
    AgreementState state;
    state.confirmedMinimumAge = true;
    state.setDocumentAccepted(eula(), true);
    state.setDocumentAccepted(privacyNotice(), true);
    // A tick can be taken back: clearing this one withdraws permission although the age and the
    // other document stay confirmed.
    state.setDocumentAccepted(eula(), false);
    EXPECT_FALSE(state.allRequirementsConfirmed(documents));

    // The heading is title, space and version. The identifiers carry the document id, as in
    // first-run- plus privacy-notice plus -checkbox, so a changed id changes them too.
    EXPECT_EQ(AgreementState::headingText(eula()), "KORVEL End User Licence Agreement 1.1");
    EXPECT_EQ(AgreementState::checkboxLabel(eula()), "I have read and accept the KORVEL End User Licence Agreement.");
    EXPECT_EQ(AgreementState::viewAccessibilityName(privacyNotice()), "View KORVEL Privacy Notice");
    EXPECT_EQ(AgreementState::viewIdentifier(privacyNotice()), "first-run-view-privacy-notice");
    EXPECT_EQ(AgreementState::checkboxIdentifier(privacyNotice()), "first-run-privacy-notice-checkbox");
    EXPECT_EQ(AgreementState::ageConfirmationLabel(18), "I confirm that I am at least 18 years old.");
}

}  // namespace
}  // namespace korvel

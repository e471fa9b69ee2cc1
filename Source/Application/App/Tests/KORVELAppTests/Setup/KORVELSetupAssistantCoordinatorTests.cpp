/*
 * Checks how the set-up assistant's coordinator loads, migrates, changes and stores its progress
 * record. Most tests share one counting defaults object, put JSON under the coordinator's key,
 * build a coordinator over it, and then compare three things: the state in memory, the stored text
 * and the number of writes. Loading happens in the constructor, so building a second coordinator
 * over the same defaults stands for a relaunch. The last test swaps the double for real
 * file-backed defaults whose writes fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/LogCapture.h"
#include "Support/WorkspaceDoubles.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr const char* key = KORVELSetupAssistantCoordinator::stateKey;
// A record in the older shape: it has `didPresentAutomatically` and lacks
// `suppressesAutomaticPresentation`, which a version 2 record must have.
constexpr const char* versionOne = R"({"schemaVersion":1,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})";

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Fields not given here keep the defaults of KORVELSetupPersistentState, so the schema version
// stays current and both optionals stay empty.
KORVELSetupPersistentState record(bool completed, KORVELSetupStep step) {
    KORVELSetupPersistentState state;
    state.isCompleted = completed;
    state.lastStep = step;
    return state;
}

// The defaults object is shared by the coordinators a test builds, so what one of them stores is
// what the next one loads.
class SetupCoordinatorTests : public ::testing::Test {
protected:
    OwningThreadExecutor main;
    std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>();

    // Stores `json` under the key without counting it.
    void store(const std::string& json) {
        defaults->setData(key, bytesOf(json));
        // Zeroing, rather than subtracting one, also drops whatever was counted before, so a later
        // count is of writes made since this store.
        defaults->writes = 0;
    }
    std::optional<std::string> storedText() const {
        const auto bytes = defaults->data(key);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    // A missing entry reads as JSON null, so a comparison with an expected object fails plainly
    // instead of dereferencing an empty optional.
    JSON stored() const { return readJSON(storedText().value_or("null")); }
    // Loads through a second, temporary coordinator and returns a copy of its state. Loading can
    // itself write when the stored record is an old version, so the order matters where writes are
    // counted around it.
    KORVELSetupPersistentState reloaded() { return KORVELSetupAssistantCoordinator(main, defaults).state(); }
};

// Counts the didChange notifications of the coordinator's `state`.
struct Heard {
    // Declared before the subscription, so the counter exists before the callback can run and
    // outlives the subscription on destruction.
    int count = 0;
    ObservationRegistrar::Subscription subscription;
    explicit Heard(KORVELSetupAssistantCoordinator& coordinator)
        : subscription(coordinator.registrar().observe("state", [this](std::string_view, ObservationPhase phase) {
              // The callback also gets other phases of a change; counting them too would make one
              // change look like several. It captures `this`, so a Heard must stay where it was
              // built while it is subscribed.
              if (phase == ObservationPhase::didChange) ++count;
          })) {}
};

// These strings are what `lastStep` holds in stored records, so renaming one would make existing
// records unreadable.
TEST(SetupStep, RawValuesAreTheCaseNamesInStepOrderAndNothingElseDecodes) {
    std::vector<std::string> raws;
    for (const auto step : allSetupSteps) raws.emplace_back(rawValueOf(step));
    EXPECT_EQ(raws, (std::vector<std::string>{"welcome", "memory", "models", "modelRoles", "appearance", "readiness"}));
    for (const auto step : allSetupSteps) EXPECT_EQ(setupStepFromRaw(rawValueOf(step)), step);
    // Matching is case-sensitive: "models" is a step, "Models" is not.
    EXPECT_EQ(setupStepFromRaw("Models"), std::nullopt);
    EXPECT_EQ(setupStepFromRaw(""), std::nullopt);
    // An unknown name is an empty optional from setupStepFromRaw but an exception from the JSON
    // decoder; that exception is how a whole record with a bad step comes to be rejected.
    EXPECT_THROW(decodeJSON<KORVELSetupStep>(JSON("finish")), DecodingError);
}

TEST_F(SetupCoordinatorTests, AnEmptyStoreGivesTheDefaultRecordAndWritesNothing) {
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    // The positional order is schema version, completed, suppresses automatic presentation, last
    // step, preserves restored roles, model verification.
    EXPECT_EQ(coordinator.state(), (KORVELSetupPersistentState{2, false, false, KORVELSetupStep::welcome, std::nullopt, std::nullopt}));
    EXPECT_EQ(defaults->rawValue(key), std::nullopt);
    EXPECT_EQ(defaults->data(key), std::nullopt);
    EXPECT_EQ(defaults->writes, 0);
}

TEST_F(SetupCoordinatorTests, AVersionOneRecordIsMigratedAndStoredAgainAtOnceWithoutItsOldMember) {
    store(versionOne);
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    // Completion and last step carry over. The old `didPresentAutomatically` was true, yet
    // suppression comes out false: the old member is dropped, not translated.
    EXPECT_EQ(coordinator.state(), (KORVELSetupPersistentState{2, true, false, KORVELSetupStep::models, std::nullopt, std::nullopt}));
    EXPECT_EQ(defaults->writes, 1);
    EXPECT_EQ(stored(), readJSON(R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models"})"));
    // None of the record's names or values contains a space, so a space in the text could only
    // come from formatting.
    EXPECT_EQ(storedText()->find(' '), std::string::npos) << "compact JSON";
    EXPECT_EQ(reloaded(), coordinator.state());
    // The count covers two loads: the first migrated and wrote, the second found version 2 and
    // left the store alone.
    EXPECT_EQ(defaults->writes, 1) << "a version-2 record loads without a write";
}

TEST_F(SetupCoordinatorTests, AnUnreadableRecordGivesTheDefaultAndLeavesTheStoredValueAsItWas) {
    // The valid remainder of a version 2 record. Cases built on it are wrong in just one place,
    // such as the version number or the verification.
    const std::string tail = R"(,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version 3", R"({"schemaVersion":3)" + tail + "}"},
        {"version 1 shape at 0", R"({"schemaVersion":0,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})"},
        {"version 1 shape at 2", R"({"schemaVersion":2,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})"},
        {"unknown step", R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"finish"})"},
        {"empty verification", R"({"schemaVersion":2)" + tail + R"(,"modelVerification":{}})"},
        {"both verifications",
         R"({"schemaVersion":2)" + tail + R"(,"modelVerification":{"verified":{"_0":{"modelID":"a","revision":"b"}},"deferred":{}}})"},
        {"verified without a model", R"({"schemaVersion":2)" + tail + R"(,"modelVerification":{"verified":{}}})"},
        {"a text flag", R"({"schemaVersion":2,"isCompleted":"yes","suppressesAutomaticPresentation":false,"lastStep":"models"})"},
        {"no suppression flag", R"({"schemaVersion":2,"isCompleted":true,"lastStep":"models"})"},
        {"not JSON", "{\"schemaVersion\":2"},
        {"not an object", "[2]"},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        // Also resets the write count, so the zero expected below is for this case alone.
        store(json);
        KORVELSetupAssistantCoordinator coordinator(main, defaults);
        EXPECT_EQ(coordinator.state(), KORVELSetupPersistentState{});
        // Falling back to the default happens in memory only. A record this code can't read, for
        // example one with schema version 3, is still there byte for byte after the load.
        EXPECT_EQ(storedText(), json);
        EXPECT_EQ(defaults->writes, 0);
    }

    SCOPED_TRACE("a text value under the key");
    defaults->remove(key);
    // The same text would load and migrate if it were stored as bytes, as in the migration test.
    // Here the kind of the entry is what makes it unreadable, and it must not be converted or
    // replaced.
    defaults->setText(key, versionOne);
    // Preparing the entry went through the counting defaults, so the count starts again here.
    defaults->writes = 0;
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    EXPECT_EQ(coordinator.state(), KORVELSetupPersistentState{});
    EXPECT_EQ(defaults->text(key), versionOne);
    EXPECT_EQ(defaults->writes, 0);
}

TEST_F(SetupCoordinatorTests, VerificationsAndTheOptionalFlagReadBackAsTheyWereStored) {
    const KORVELSetupModelSelection small{"CM-small", "abc"};
    // The encoding is an object with the case name as its one key and the model under "_0". A
    // deferral without a model keeps the key with an empty object.
    EXPECT_EQ(toJSON(KORVELSetupModelVerification::deferred(std::nullopt)), readJSON(R"({"deferred":{}})"));
    EXPECT_EQ(toJSON(KORVELSetupModelVerification::verified(small)), readJSON(R"({"verified":{"_0":{"modelID":"CM-small","revision":"abc"}}})"));
    EXPECT_EQ(toJSON(KORVELSetupModelVerification::deferred(small)), readJSON(R"({"deferred":{"_0":{"modelID":"CM-small","revision":"abc"}}})"));
    // An unknown member beside the case is ignored: "deferred" and "note" make two members, but
    // just one names a case.
    EXPECT_EQ(decodeJSONText<KORVELSetupModelVerification>(R"({"deferred":{"_0":{"modelID":"CM-small","revision":"abc"}},"note":1})"),
              KORVELSetupModelVerification::deferred(small));
    // Caught by hand because EXPECT_THROW would check the type of the error but not its text.
    try {
        decodeJSONText<KORVELSetupModelVerification>("{}");
        ADD_FAILURE() << "an empty verification decoded";
    } catch (const DecodingError& error) {
        EXPECT_NE(error.debugDescription().find("Invalid number of keys found, expected one."), std::string::npos) << error.debugDescription();
    }
    // The struct can be built as verified without a model, but encoding refuses it. Decoding
    // refuses the same combination in the test above, so the rule holds in both directions.
    EXPECT_THROW(toJSON(KORVELSetupModelVerification{KORVELSetupModelVerification::Kind::verified, std::nullopt}), EncodingError);

    // Every decision and every value of the optional flag round-trips through the store, and the
    // three values of the flag are three different records.
    std::vector<KORVELSetupPersistentState> records;
    // Four verifications times three flag values give 12 records. The flag varies fastest, so
    // records 0, 1 and 2 have no verification and a flag that is absent, false and true; the
    // comparisons at the end rely on that order.
    for (const auto& verification : {std::optional<KORVELSetupModelVerification>{}, std::optional(KORVELSetupModelVerification::deferred(std::nullopt)),
                                     std::optional(KORVELSetupModelVerification::deferred(small)), std::optional(KORVELSetupModelVerification::verified(small))}) {
        for (const auto& preserves : {std::optional<bool>{}, std::optional(false), std::optional(true)}) {
            KORVELSetupPersistentState state = record(false, KORVELSetupStep::modelRoles);
            state.modelVerification = verification;
            state.preservesRestoredModelRoles = preserves;
            records.push_back(state);
        }
    }
    for (const auto& state : records) {
        KORVELSetupAssistantCoordinator writer(main, defaults);
        // Replacing the state does not store it, so persist must follow before anything is read
        // back.
        writer.state.set(state);
        writer.persist();
        // An empty optional is left out of the JSON rather than written as null, which is how an
        // absent flag stays distinct from false.
        EXPECT_EQ(stored().contains("preservesRestoredModelRoles"), state.preservesRestoredModelRoles.has_value());
        EXPECT_EQ(stored().contains("modelVerification"), state.modelVerification.has_value());
        EXPECT_EQ(reloaded(), state) << storedText().value_or("");
    }
    EXPECT_NE(records[0], records[1]);
    EXPECT_NE(records[1], records[2]);
    EXPECT_NE(records[0], records[2]);
}

TEST_F(SetupCoordinatorTests, OperationsAreHeardAndPersistedOnlyWhenTheyChangeSomethingAndCompleteAlways) {
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    Heard heard(coordinator);
    struct Step {
        const char* name;
        std::function<void()> run;
        int writes;
        int notifications;
    };
    const auto verified = KORVELSetupModelVerification::verified({"CM-small", "abc"});
    // The steps run in this order on one coordinator, and an expectation depends on what earlier
    // steps left behind: "the same verification" is silent only because the step before recorded
    // it. Inserting or moving a step can change the counts of those after it.
    const std::vector<Step> steps = {
        {"visit of the current step", [&] { coordinator.visit(KORVELSetupStep::welcome); }, 0, 0},
        {"visit of another step", [&] { coordinator.visit(KORVELSetupStep::memory); }, 1, 1},
        {"none over none", [&] { coordinator.recordModelVerification(std::nullopt); }, 0, 0},
        {"a verification", [&] { coordinator.recordModelVerification(verified); }, 1, 1},
        {"the same verification", [&] { coordinator.recordModelVerification(verified); }, 0, 0},
        {"clearing it", [&] { coordinator.recordModelVerification(std::nullopt); }, 1, 1},
        {"the current suppression", [&] { coordinator.setSuppressesAutomaticPresentation(false); }, 0, 0},
        {"suppressing", [&] { coordinator.setSuppressesAutomaticPresentation(true); }, 1, 1},
        {"preserving roles", [&] { coordinator.preserveRestoredModelRoles(); }, 1, 1},
        {"preserving roles again", [&] { coordinator.preserveRestoredModelRoles(); }, 0, 0},
        {"complete", [&] { coordinator.complete(); }, 1, 2},
        {"complete again", [&] { coordinator.complete(); }, 1, 2},
        {"an equal record", [&] { coordinator.state.set(KORVELSetupPersistentState(coordinator.state())); }, 0, 0},
        {"a different record", [&] { coordinator.state.set(KORVELSetupPersistentState{}); }, 0, 1},
        {"persist", [&] { coordinator.persist(); }, 1, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Counts are compared as differences, so a wrong count in one step does not spoil the
        // later ones.
        const int writes = defaults->writes;
        const int notifications = heard.count;
        step.run();
        EXPECT_EQ(defaults->writes - writes, step.writes);
        EXPECT_EQ(heard.count - notifications, step.notifications);
        if (std::string(step.name) == "preserving roles") {
            EXPECT_EQ(stored()["preservesRestoredModelRoles"], true);
        }
        if (std::string(step.name) == "complete again") {
            // Completing sets completed, moves the last step from memory to readiness and leaves
            // the preserved-roles flag from the earlier step in place.
            EXPECT_EQ(coordinator.state(), (KORVELSetupPersistentState{2, true, true, KORVELSetupStep::readiness, true, std::nullopt}));
            EXPECT_EQ(reloaded(), coordinator.state());
        }
        if (std::string(step.name) == "a different record") {
            // The store still holds the completed record from the step before, while memory
            // already holds the default one.
            EXPECT_EQ(stored()["isCompleted"], true) << "replacing the record writes nothing by itself";
        }
    }
    // The final persist wrote the default record over the completed one.
    EXPECT_EQ(stored(), readJSON(R"({"schemaVersion":2,"isCompleted":false,"suppressesAutomaticPresentation":false,"lastStep":"welcome"})"));
}

TEST_F(SetupCoordinatorTests, TheFactoryResetsStepStoresTheDefaultRecordAtOnce) {
    store(R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":true,"lastStep":"readiness","preservesRestoredModelRoles":true,)"
          R"("modelVerification":{"deferred":{}}})");
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    ASSERT_TRUE(coordinator.state().isCompleted);
    Heard heard(coordinator);
    coordinator.resetToDefaultRecord();
    EXPECT_EQ(coordinator.state(), KORVELSetupPersistentState{});
    // Five members change, but the record is replaced as a whole, so observers hear one change.
    EXPECT_EQ(heard.count, 1);
    EXPECT_EQ(stored(), readJSON(R"({"schemaVersion":2,"isCompleted":false,"suppressesAutomaticPresentation":false,"lastStep":"welcome"})"));
    coordinator.resetToDefaultRecord();
    EXPECT_EQ(heard.count, 1) << "a second reset changes nothing but writes again";
    // The stored record is already version 2 and loads without a write, so both writes come from
    // the two resets.
    EXPECT_EQ(defaults->writes, 2);
}

TEST(SetupCoordinatorStore, ARefusedWriteKeepsTheChangeInMemoryAndIsLoggedOnceWithoutTheRecord) {
    OwningThreadExecutor main;
    TemporaryFolder folder;
    // The defaults' folder is a file, so no write can make it.
    std::ofstream(folder / "blocked") << "a file";
    // The path runs through a regular file, so the failure does not depend on permissions or on
    // the account that runs the tests.
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "blocked" / "defaults.json");
    // Capturing starts before the coordinator is built, so lines logged during loading would be
    // counted as well.
    LogCapture log("SetupAssistant");
    KORVELSetupAssistantCoordinator coordinator(main, defaults);
    const auto verification = KORVELSetupModelVerification::verified({"CM-secret-model", "rev-7"});
    EXPECT_NO_THROW(coordinator.recordModelVerification(verification));
    EXPECT_EQ(coordinator.state().modelVerification, verification);
    EXPECT_NO_THROW(coordinator.visit(KORVELSetupStep::readiness));
    EXPECT_EQ(coordinator.state().lastStep, KORVELSetupStep::readiness);
    // A refused write leaves no value in the defaults object either; the change lives on in the
    // coordinator alone.
    EXPECT_EQ(defaults->data(KORVELSetupAssistantCoordinator::stateKey), std::nullopt);
    const auto lines = log.lines();
    // Two operations failed to store, the verification and the visit, but one line is logged. The
    // check is an ASSERT because the next lines index into the vector.
    ASSERT_EQ(lines.size(), 1u);
    // The model ID is a distinctive marker: finding it or the member's name in the line would mean
    // that the record's content had reached the log.
    EXPECT_EQ(lines[0].find("CM-secret-model"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("modelVerification"), std::string::npos) << lines[0];
}

}  // namespace

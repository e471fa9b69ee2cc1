/*
 * Checks that the setup coordinator loads, migrates, changes and saves its one persistent record,
 * stored as JSON bytes under stateKey. The fixture puts a JSON text in a defaults file, builds a
 * coordinator over it, then compares the state in memory, the bytes left in the store and the
 * number of data writes. That count is reset after the test's own writes, so what remains comes
 * from the coordinator. The first test covers loading, the second the operations on a live
 * coordinator, where the signal count and the write count are followed separately.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Setup/KORVELSetupAssistantCoordinator.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The JSON-file defaults, counting the writes of data values.
class CountingDefaults final : public UserDefaults {
public:
    explicit CountingDefaults(const std::filesystem::path& file) : inner_(file) {}
    int dataWrites = 0;

    std::optional<bool> boolean(std::string_view key) const override { return inner_.boolean(key); }
    std::optional<std::int64_t> integer(std::string_view key) const override { return inner_.integer(key); }
    std::optional<std::string> text(std::string_view key) const override { return inner_.text(key); }
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override { return inner_.data(key); }
    void setBoolean(std::string_view key, bool value) override { inner_.setBoolean(key, value); }
    void setInteger(std::string_view key, std::int64_t value) override { inner_.setInteger(key, value); }
    void setText(std::string_view key, std::string_view value) override { inner_.setText(key, value); }
    // Counts the call before passing it on. Writes made through the other setters leave dataWrites
    // unchanged, so the count speaks for data values alone.
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override {
        ++dataWrites;
        inner_.setData(key, value);
    }
    void remove(std::string_view key) override { inner_.remove(key); }
    void removePersistentDomain(std::string_view domainName) override { inner_.removePersistentDomain(domainName); }
    std::optional<std::string> rawValue(std::string_view key) const override { return inner_.rawValue(key); }
    void setRawValue(std::string_view key, const std::optional<std::string>& json) override { inner_.setRawValue(key, json); }

private:
    JSONFileUserDefaults inner_;
};

class SetupCoordinatorTests : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Needs folder to be declared above it: the initializer reads the path, and reverse
    // destruction lets go of this pointer before the folder is destroyed.
    std::shared_ptr<CountingDefaults> defaults = std::make_shared<CountingDefaults>(folder / "defaults.json");

    // Puts a record in place as if an earlier run had left it. The counter goes back to 0
    // afterwards, so a later count of 1 means one write by the coordinator and not this one.
    void store(const std::string& json) {
        defaults->setData(KORVELSetupAssistantCoordinator::stateKey, std::vector<std::uint8_t>(json.begin(), json.end()));
        defaults->dataWrites = 0;
    }
    // Keeps an absent record (nullopt) apart from one with empty bytes, so a before and after
    // comparison also notices a record that was created from nothing.
    std::optional<std::string> storedText() const {
        const auto bytes = defaults->data(KORVELSetupAssistantCoordinator::stateKey);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
    // Parses the record, so comparisons do not depend on the exact text that was written. With no
    // record it reads the JSON text null.
    JSON stored() const { return readJSON(storedText().value_or("null")); }
};

TEST_F(SetupCoordinatorTests, LoadsVersionTwoMigratesVersionOneAndOtherwiseStartsFromTheDefaultWithoutWriting) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        KORVELSetupPersistentState expected;
        int writes;
    };
    // The old didPresentAutomatically flag is true in the version 1 input, yet
    // suppressesAutomaticPresentation stays at its default here: migration carries over completion
    // and the last step only.
    KORVELSetupPersistentState migrated;
    migrated.isCompleted = true;
    migrated.lastStep = KORVELSetupStep::models;
    KORVELSetupPersistentState current;
    current.suppressesAutomaticPresentation = true;
    current.lastStep = KORVELSetupStep::appearance;
    current.preservesRestoredModelRoles = false;
    current.modelVerification = KORVELSetupModelVerification::verified({"CM-small", "abc"});
    // The refused records mostly say isCompleted true and name the step models, while the expected
    // state is the plain default. A loader that kept the readable half of a bad record would
    // therefore fail. The version 1 shape at 2 lacks suppressesAutomaticPresentation, and that is
    // enough to drop it whole.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, {}, 0},
        {"version 2",
         R"({"schemaVersion":2,"isCompleted":false,"suppressesAutomaticPresentation":true,"lastStep":"appearance",)"
         R"("preservesRestoredModelRoles":false,"modelVerification":{"verified":{"_0":{"modelID":"CM-small","revision":"abc"}}}})",
         current, 0},
        {"version 1", R"({"schemaVersion":1,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})", migrated, 1},
        {"version 1 shape at 0", R"({"schemaVersion":0,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})", {}, 0},
        {"version 1 shape at 2", R"({"schemaVersion":2,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})", {}, 0},
        {"version 3", R"({"schemaVersion":3,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models"})", {}, 0},
        {"unknown step", R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"finale"})", {}, 0},
        {"empty verification",
         R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models","modelVerification":{}})", {},
         0},
        {"both verifications",
         R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models",)"
         R"("modelVerification":{"verified":{"_0":{"modelID":"a","revision":"b"}},"deferred":{}}})",
         {}, 0},
        {"not JSON", "{", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so the record of the case before must go first; otherwise
        // "nothing" would load whatever was left there.
        defaults->remove(KORVELSetupAssistantCoordinator::stateKey);
        defaults->dataWrites = 0;
        if (c.stored) store(*c.stored);
        const auto before = storedText();
        KORVELSetupAssistantCoordinator coordinator(defaults);
        EXPECT_EQ(coordinator.state(), c.expected);
        EXPECT_EQ(defaults->dataWrites, c.writes);
        // A record that cannot be used stays byte for byte as it was: loading falls back in memory
        // and does not overwrite it.
        if (c.writes == 0) {
            EXPECT_EQ(storedText(), before);
        }
    }
    store(R"({"schemaVersion":1,"didPresentAutomatically":true,"isCompleted":true,"lastStep":"models"})");
    KORVELSetupAssistantCoordinator coordinator(defaults);
    // The rewritten record has the version 2 keys alone. Unset optional values, such as
    // modelVerification, are left out and not written as null.
    EXPECT_EQ(stored(), readJSON(R"({"schemaVersion":2,"isCompleted":true,"suppressesAutomaticPresentation":false,"lastStep":"models"})"));
}

TEST_F(SetupCoordinatorTests, OperationsNotifyAndPersistOnlyWhenTheyChangeSomething) {
    KORVELSetupAssistantCoordinator coordinator(defaults);
    QSignalSpy changed(&coordinator, &KORVELSetupAssistantCoordinator::stateChanged);

    // These three calls ask for what the default record already holds: no suppression, the welcome
    // step and no verification. That makes them no-ops, with neither a signal nor a write.
    coordinator.setSuppressesAutomaticPresentation(false);
    coordinator.visit(KORVELSetupStep::welcome);
    coordinator.recordModelVerification(std::nullopt);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(defaults->dataWrites, 0);

    coordinator.setSuppressesAutomaticPresentation(true);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(defaults->dataWrites, 1);
    EXPECT_EQ(stored()["suppressesAutomaticPresentation"], true);
    coordinator.setSuppressesAutomaticPresentation(true);
    EXPECT_EQ(defaults->dataWrites, 1);

    coordinator.visit(KORVELSetupStep::memory);
    EXPECT_EQ(stored()["lastStep"], "memory");
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    EXPECT_EQ(stored()["modelVerification"], readJSON(R"({"deferred":{}})"));
    coordinator.recordModelVerification(KORVELSetupModelVerification::deferred(std::nullopt));
    // Three writes so far: the suppression, the visit to memory and the first deferral. The equal
    // second deferral adds none.
    EXPECT_EQ(defaults->dataWrites, 3);
    // A second coordinator over the same store proves that the deferral survives the trip through
    // JSON, not just in the first one's memory.
    EXPECT_EQ(KORVELSetupAssistantCoordinator(defaults).state().modelVerification, KORVELSetupModelVerification::deferred(std::nullopt));

    coordinator.preserveRestoredModelRoles();
    EXPECT_EQ(stored()["preservesRestoredModelRoles"], true);
    coordinator.preserveRestoredModelRoles();
    EXPECT_EQ(defaults->dataWrites, 4);

    // complete() always writes.
    coordinator.complete();
    // Already complete, yet written again: 4 writes before plus 2 calls gives the 6 below.
    coordinator.complete();
    EXPECT_EQ(defaults->dataWrites, 6);
    EXPECT_TRUE(coordinator.state().isCompleted);
    EXPECT_EQ(coordinator.state().lastStep, KORVELSetupStep::readiness);

    // Replacing the record notifies only for a different one and never writes by itself.
    const int heard = changed.count();
    coordinator.setState(coordinator.state());
    EXPECT_EQ(changed.count(), heard);
    coordinator.setState(KORVELSetupPersistentState{});
    EXPECT_EQ(changed.count(), heard + 1);
    EXPECT_EQ(defaults->dataWrites, 6);
    // setState left the old record in the store, so an explicit persist is what brings the default
    // state there.
    coordinator.persist();
    EXPECT_EQ(stored(), readJSON(R"({"schemaVersion":2,"isCompleted":false,"suppressesAutomaticPresentation":false,"lastStep":"welcome"})"));
}

}  // namespace

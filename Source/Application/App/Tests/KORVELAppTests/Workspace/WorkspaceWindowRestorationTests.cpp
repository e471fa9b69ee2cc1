/*
 * Checks how the set of open workspace windows is stored and brought back, and how commands find
 * the window they are meant for. The store turns a snapshot into a JSON record in the user
 * defaults and reads it back, giving the empty snapshot for a record it cannot use; reconciling
 * then drops sessions that no longer exist. The router tests register window states under
 * identifiers and ask for the selection or an attachment import by identifier.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowCommandRouter.h"
#include "Application/Workspace/WorkspaceWindowIdentifiers.h"
#include "Application/Workspace/WorkspaceWindowRestorationStore.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

using Snapshot = WorkspaceWindowRestorationSnapshot;

constexpr std::string_view textA = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
constexpr std::string_view textB = "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB";
constexpr std::string_view textC = "CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC";
// The parse results are dereferenced unchecked, which holds because the three texts are valid. A
// sorts before B and B before C, the order the normalised lists below rely on.
const UUID A = *UUID::parse(textA);
const UUID B = *UUID::parse(textB);
const UUID C = *UUID::parse(textC);

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

class WorkspaceWindowRestorationTests : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the defaults need the folder's
    // path, the store needs the defaults, and the folder must outlast both.
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    WorkspaceWindowRestorationStore store{defaults};

    // The stored record as JSON, read back through a fresh store of the file.
    JSON storedRecord() const {
        const auto bytes = JSONFileUserDefaults(folder / "defaults.json").data(WorkspaceWindowRestorationStore::standardKey);
        EXPECT_TRUE(bytes.has_value());
        // With no record this gives a null value after the failed expectation, so the empty
        // optional is not dereferenced.
        return bytes ? readJSON(std::string(bytes->begin(), bytes->end())) : JSON();
    }
};

TEST_F(WorkspaceWindowRestorationTests, LoadReadsUsableRecordsAndTurnsEverythingElseIntoTheEmptySnapshot) {
    const std::string a(textA), b(textB);
    struct Case {
        const char* name;
        std::optional<std::string> data;  // none: no record at all
        Snapshot expected;
    };
    // Loading mends order, letter case and repeats but not structure. One bad entry, such as
    // "window" in the list, empties the whole snapshot, so the valid A beside it is lost too,
    // while unknown members are passed over.
    const Case cases[] = {
        {"no record", std::nullopt, {}},
        {"schema 2", R"({"schemaVersion":2,"primarySelectedSessionID":")" + a + R"(","detachedSessionIDs":[")" + b + R"("]})", {}},
        {"no detached list", R"({"schemaVersion":1,"primarySelectedSessionID":")" + a + R"("})", {}},
        {"not a UUID in the list", R"({"schemaVersion":1,"detachedSessionIDs":[")" + a + R"(","window"]})", {}},
        {"a number as primary", R"({"schemaVersion":1,"primarySelectedSessionID":7,"detachedSessionIDs":[]})", {}},
        {"schema as text", R"({"schemaVersion":"1","detachedSessionIDs":[]})", {}},
        {"not JSON", "schemaVersion=1", {}},
        {"an array", "[1]", {}},
        {"null primary", R"({"schemaVersion":1,"primarySelectedSessionID":null,"detachedSessionIDs":[")" + a + R"("]})",
         {1, std::nullopt, {A}}},
        {"absent primary", R"({"detachedSessionIDs":[")" + b + R"("],"schemaVersion":1})", {1, std::nullopt, {B}}},
        {"lower case", R"({"schemaVersion":1,"primarySelectedSessionID":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
                       R"("detachedSessionIDs":["bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"]})",
         {1, A, {B}}},
        {"unknown members", R"({"schemaVersion":1,"detachedSessionIDs":[],"windowFrames":{"x":1},"primarySelectedSessionID":")" + b +
                                R"("})",
         {1, B, {}}},
        {"repeated and unsorted", R"({"schemaVersion":1,"detachedSessionIDs":[")" + b + R"(",")" + a + R"(",")" + b + R"("]})",
         {1, std::nullopt, {A, B}}},
    };
    for (const auto& c : cases) {
        // Clears the record of the case before, so that a case without data finds none whatever
        // its place in the table.
        defaults->remove(WorkspaceWindowRestorationStore::standardKey);
        if (c.data) defaults->setData(WorkspaceWindowRestorationStore::standardKey, bytesOf(*c.data));
        EXPECT_EQ(store.load(), c.expected) << c.name;
    }

    // A valid record stored as text rather than data is not the record.
    defaults->setText(WorkspaceWindowRestorationStore::standardKey, R"({"schemaVersion":1,"detachedSessionIDs":[")" + a + R"("]})");
    EXPECT_EQ(store.load(), Snapshot{});
}

TEST_F(WorkspaceWindowRestorationTests, SaveWritesTheNormalisedCompactRecord) {
    store.save(Snapshot{1, std::nullopt, {B, A, B}});
    const JSON record = storedRecord();
    EXPECT_EQ(record, JSON::parse(R"({"schemaVersion":1,"detachedSessionIDs":[")" + std::string(textA) + R"(",")" +
                                  std::string(textB) + R"("]})"));
    EXPECT_FALSE(record.contains("primarySelectedSessionID")) << "no primary, no member (not null)";
    const auto bytes = defaults->data(WorkspaceWindowRestorationStore::standardKey);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()).find_first_of(" \n"), std::string::npos) << "compact";
    EXPECT_EQ(store.load(), (Snapshot{1, std::nullopt, {A, B}}));

    store.save(Snapshot{1, *UUID::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc"), {}});
    EXPECT_EQ(storedRecord()["primarySelectedSessionID"], std::string(textC)) << "upper-case text";
    // The empty list is written out as [] and not left out like a missing primary. It has to be,
    // since load() turns a record with no detached list into the empty snapshot.
    EXPECT_EQ(storedRecord()["detachedSessionIDs"], JSON::array());
}

TEST_F(WorkspaceWindowRestorationTests, ABadRecordStaysUntilASaveReplacesIt) {
    const std::string bad = R"({"schemaVersion":2,"detachedSessionIDs":[]})";
    defaults->setData(WorkspaceWindowRestorationStore::standardKey, bytesOf(bad));
    // The raw value is compared around the load. A record of schema 2 reads as empty, but load()
    // must not write that back, so the old data is still there until something is saved.
    const auto before = defaults->rawValue(WorkspaceWindowRestorationStore::standardKey);
    EXPECT_EQ(store.load(), Snapshot{});
    EXPECT_EQ(defaults->rawValue(WorkspaceWindowRestorationStore::standardKey), before);

    Snapshot snapshot = store.load();
    snapshot.detachedSessionIDs.push_back(A);
    store.save(snapshot);
    EXPECT_EQ(store.load(), (Snapshot{1, std::nullopt, {A}}));
}

// A valid primary is kept; if it is not valid, the fallback takes its place when that is valid,
// and otherwise there is none. Detached IDs are filtered and not replaced: C, B, A, B with A and B
// valid becomes A, B.
TEST_F(WorkspaceWindowRestorationTests, ReconcilingKeepsOnlyValidSessionsAndLeavesTheReceiverAlone) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        std::set<UUID> valid;
        std::optional<UUID> fallback;
        Snapshot expected;
    };
    const Case cases[] = {
        {"deleted primary, valid fallback", {1, C, {}}, {A, B}, B, {1, B, {}}},
        {"deleted primary, invalid fallback", {1, C, {}}, {A, B}, C, {1, std::nullopt, {}}},
        {"deleted primary, no fallback", {1, C, {A}}, {A, B}, std::nullopt, {1, std::nullopt, {A}}},
        {"no primary takes the fallback", {1, std::nullopt, {}}, {A}, A, {1, A, {}}},
        {"valid primary beats the fallback", {1, A, {}}, {A, B}, B, {1, A, {}}},
        {"empty valid set", {1, A, {B, A}}, {}, A, {1, std::nullopt, {}}},
        {"detached filtered and normalised", {1, std::nullopt, {C, B, A, B}}, {A, B}, std::nullopt, {1, std::nullopt, {A, B}}},
        {"primary may stay detached", {1, A, {A}}, {A}, std::nullopt, {1, A, {A}}},
        {"schema carried over", {7, A, {}}, {A}, std::nullopt, {7, A, {}}},
    };
    for (const auto& c : cases) {
        const Snapshot original = c.snapshot;
        EXPECT_EQ(c.snapshot.reconciling(c.valid, c.fallback), c.expected) << c.name;
        EXPECT_EQ(c.snapshot, original) << c.name;
    }
}

// The ID is parsed from lower-case text and comes out in upper case, so a session has one window
// identifier however its ID was written.
TEST(WorkspaceWindowIdentifiers, NameThePrimaryDetachedAndCompanionWindows) {
    EXPECT_EQ(WorkspaceWindowIdentifiers::primaryWorkspace, "tech.quillmark.korvel.tessary.primary-workspace");
    EXPECT_EQ(WorkspaceWindowIdentifiers::companionDesktop, "korvel.tessary.companion.desktop");
    EXPECT_EQ(WorkspaceWindowIdentifiers::detachedSession(*UUID::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")),
              "tech.quillmark.korvel.tessary.session." + std::string(textA));
}

class WorkspaceWindowCommandRouterTests : public ::testing::Test {
protected:
    TestExecutor executor;
    WorkspaceWindowCommandRouter router;

    // Runs the work to its end before returning, so lambdas may capture locals of the test by
    // reference.
    template <class F>
    void onMain(F work) {
        executor.post([&] { work(); });
        executor.runUntilIdle();
    }
    std::shared_ptr<WorkspaceWindowState> makeState(std::optional<UUID> selection) {
        return std::make_shared<WorkspaceWindowState>(executor, UUID::random(), selection, false);
    }
};

TEST_F(WorkspaceWindowCommandRouterTests, AttachmentImportNeedsARegisteredWindowWithASelection) {
    onMain([&] {
        const std::string primary(WorkspaceWindowIdentifiers::primaryWorkspace);
        auto empty = makeState(std::nullopt);
        router.registerState(empty, primary);
        // A registered window with no selection refuses, and the refusal must leave the importer
        // flag alone, as there is no session to attach a file to.
        EXPECT_FALSE(router.requestAttachmentImport(primary));
        EXPECT_FALSE(empty->showsAttachmentImporter());
        EXPECT_EQ(router.selectedSessionID(primary), std::nullopt);

        EXPECT_FALSE(router.requestAttachmentImport(std::nullopt));
        EXPECT_FALSE(router.requestAttachmentImport("some.other.window"));
        EXPECT_EQ(router.selectedSessionID(std::nullopt), std::nullopt);
        EXPECT_EQ(router.selectedSessionID("some.other.window"), std::nullopt);

        // The selection changes after the state was registered and the router sees it at once, so
        // it must read the state on each call and not keep a copy of the selection.
        empty->selectedSessionID.set(A);
        EXPECT_EQ(router.selectedSessionID(primary), A);
        EXPECT_TRUE(router.requestAttachmentImport(primary));
        EXPECT_TRUE(empty->showsAttachmentImporter());
        EXPECT_TRUE(router.requestAttachmentImport(primary)) << "asking again is still a request";
    });
}

TEST_F(WorkspaceWindowCommandRouterTests, RegisteringAgainReplacesAndUnregisteringForgets) {
    onMain([&] {
        const std::string detached = WorkspaceWindowIdentifiers::detachedSession(A);
        // Nothing else here holds these states, so the answers below also show that the router
        // keeps a registered state alive. The second registration takes the place of the first,
        // and the count stays 1.
        router.registerState(makeState(A), detached);
        router.registerState(makeState(B), detached);
        EXPECT_EQ(router.selectedSessionID(detached), B);
        EXPECT_EQ(router.statesByWindowIdentifier().size(), 1u);

        // Forgetting an unknown identifier must leave the other registrations as they are.
        router.unregister("never.registered");
        EXPECT_EQ(router.selectedSessionID(detached), B);
        router.unregister(detached);
        EXPECT_EQ(router.selectedSessionID(detached), std::nullopt);
        EXPECT_FALSE(router.requestAttachmentImport(detached));
        EXPECT_TRUE(router.statesByWindowIdentifier().empty());
    });
}

}  // namespace
}  // namespace korvel

/*
 * Checks how a snapshot of sessions, projects and folders is cut down to the ids named in a
 * restore scope, and how both types pass through JSON. A scope behaves as three sets of ids:
 * repeats and order in its input make no difference. A snapshot is a set of lists, where order and
 * even repeated ids are kept. The report at the end simply hands back what it was built with.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Stores/KORVELDataStoreRecovery.h"

using namespace korvel;

namespace {

// The id can be passed in so that a test can make two sessions sharing one.
KORVELSession session(std::string title, UUID id = UUID::random()) {
    KORVELSession result;
    result.id = id;
    result.title = std::move(title);
    result.createdAt = result.updatedAt = Date{100};
    return result;
}

// Only B is linked to the project and the folder, so a scope naming B alone shows what becomes of
// links whose targets are left out.
KORVELDataStoreSnapshot sampleSnapshot() {
    KORVELDataStoreSnapshot snapshot;
    snapshot.projects = {KORVELProject{UUID::random(), "Notebook", Date{1}, Date{2}}};
    snapshot.folders = {KORVELNotebookFolder{UUID::random(), snapshot.projects[0].id, std::nullopt, "Folder", 0, Date{1}, Date{2}}};
    snapshot.sessions = {session("A"), session("B"), session("C")};
    snapshot.sessions[1].projectID = snapshot.projects[0].id;
    snapshot.sessions[1].folderID = snapshot.folders[0].id;
    return snapshot;
}

}  // namespace

TEST(KORVELDataStoreSnapshot, LimitedKeepsScopedRecordsInOrder) {
    auto snapshot = sampleSnapshot();
    // A scope made from the snapshot names all its ids, so limiting by it must give back an equal
    // snapshot, order included.
    EXPECT_EQ(snapshot.limited(KORVELDataRestoreScope(snapshot)), snapshot);
    EXPECT_EQ(snapshot.limited(KORVELDataRestoreScope()), KORVELDataStoreSnapshot());

    // Only Session B and a stray id: B keeps its Notebook and Folder links although they go.
    const auto limited = snapshot.limited(KORVELDataRestoreScope({snapshot.sessions[1].id, UUID::random()}, {}, {}));
    ASSERT_EQ(limited.sessions.size(), 1u);
    EXPECT_EQ(limited.sessions[0], snapshot.sessions[1]);
    EXPECT_TRUE(limited.projects.empty() && limited.folders.empty());

    // Two Sessions sharing an id are both kept, in order.
    snapshot.sessions.push_back(session("A again", snapshot.sessions[0].id));
    const auto twins = snapshot.limited(KORVELDataRestoreScope({snapshot.sessions[0].id}, {}, {}));
    ASSERT_EQ(twins.sessions.size(), 2u);
    EXPECT_EQ(twins.sessions[1].title, "A again");
}

TEST(KORVELDataStoreSnapshot, JSONNeedsAllThreeLists) {
    const auto snapshot = sampleSnapshot();
    EXPECT_EQ(decodeJSON<KORVELDataStoreSnapshot>(toJSON(snapshot)), snapshot);
    // An empty list is accepted, but a list left out is an error and is not read as empty.
    EXPECT_THROW(decodeJSONText<KORVELDataStoreSnapshot>(R"({"sessions":[],"projects":[]})"), DecodingError);
    EXPECT_EQ(decodeJSONText<KORVELDataStoreSnapshot>(R"({"sessions":[],"projects":[],"folders":[]})"), KORVELDataStoreSnapshot());
}

TEST(KORVELDataRestoreScope, JSONArraysReadAsSets) {
    const std::string a = "0A1B2C3D-0000-4000-8000-000000000001", b = "0A1B2C3D-0000-4000-8000-000000000002";
    const auto repeated = decodeJSONText<KORVELDataRestoreScope>(
        R"({"sessionIDs":[")" + a + R"(",")" + b + R"(",")" + a + R"("],"projectIDs":[")" + b + R"(",")" + b + R"("],"folderIDs":[]})");
    const auto plain = decodeJSONText<KORVELDataRestoreScope>(
        R"({"sessionIDs":[")" + b + R"(",")" + a + R"("],"projectIDs":[")" + b + R"("],"folderIDs":[]})");
    // The ids a, b, a against b, a, and b, b against b: equal once they are read as sets.
    EXPECT_EQ(repeated, plain);
    EXPECT_EQ(decodeJSON<KORVELDataRestoreScope>(toJSON(plain)), plain);
    // The input listed b before a, so the output order comes from sorting and not from the input.
    EXPECT_EQ(toJSON(plain)["sessionIDs"], JSON::parse("[\"" + a + "\",\"" + b + "\"]"));
    EXPECT_THROW(decodeJSONText<KORVELDataRestoreScope>(R"({"sessionIDs":[],"projectIDs":[]})"), DecodingError);
}

TEST(KORVELDataStoreRecoveryReport, KeepsWhatItWasBuiltWith) {
    const auto snapshot = sampleSnapshot();
    const KORVELDataStoreRecoveryReport report(snapshot, 2, std::filesystem::path("/tmp/store.sqlite"));
    EXPECT_EQ(report.healthy(), snapshot);
    EXPECT_EQ(report.unreadableRecordCount(), 2);
    EXPECT_EQ(report.storeURL(), std::filesystem::path("/tmp/store.sqlite"));
}

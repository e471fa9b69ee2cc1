/*
 * Exercises the announcement history in memory, in its JSON form and on disk. Manifests feed
 * records in through reconcile, marks then change those records by identity, and
 * pendingPresentation and prune choose among them. The store tests write and load the same history
 * through a temporary folder, looking at error texts, file modes and what remains after a failed
 * save. The times t1, t2 and t3 lie one hour apart, so an assertion can tell which call set a
 * date.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <unordered_set>

#include "KORVELAnnouncements/AnnouncementHistory.h"
#include "KORVELAnnouncements/AnnouncementHistoryStore.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Whole seconds, as the JSON form keeps them.
const Date t1 = Date::fromUnixTime(1735689600);  // 2025-01-01T00:00:00Z
const Date t2 = Date::fromUnixTime(1735693200);
const Date t3 = Date::fromUnixTime(1735696800);

AnnouncementItem item(std::string id, std::int64_t revision, Date publishedAt = t1) {
    AnnouncementItem item;
    item.identity = {std::move(id), revision};
    item.publishedAt = publishedAt;
    item.title = "Hello";
    return item;
}

AnnouncementManifest manifest(std::int64_t revision, std::vector<AnnouncementItem> items) {
    AnnouncementManifest manifest;
    manifest.feedRevision = revision;
    manifest.generatedAt = t1;
    manifest.items = std::move(items);
    return manifest;
}

// An identity is the pair of id and revision, so a#1 and a#2 are separate records. A known pair is
// left as it was, while the feed revision is overwritten on each call, even by a smaller one (5,
// 6, then 3).
TEST(AnnouncementHistory, ReconcileAddsOnlyNewRevisionsAndAlwaysTakesTheFeedRevision) {
    AnnouncementHistory history;
    history.reconcile(manifest(5, {}), t1);
    EXPECT_TRUE(history.records.empty());
    EXPECT_EQ(history.lastFeedRevision, 5);
    history.lastCheckAt = t1;
    history.lastETag = "\"e\"";

    history.reconcile(manifest(6, {item("a", 1), item("b", 1)}), t2);
    ASSERT_EQ(history.records.size(), 2u);
    // Taken as a copy, not as a pointer into the history, so it can still prove after the next
    // reconcile that the record did not change.
    const AnnouncementRecord first = *history.record({"a", 1});
    // The publication date t1 comes from the item, and the received date t2 is the time handed to
    // reconcile.
    EXPECT_EQ(first, (AnnouncementRecord{{"a", 1}, t1, t2, {}, {}, {}, {}}));
    EXPECT_EQ(history.records.at("a#1").id(), "a#1");

    // Listed again with another date, and a second revision beside the first; a lower feed revision
    // is taken as it stands; the check bookkeeping and records no longer listed stay.
    history.reconcile(manifest(3, {item("a", 1, t3), item("a", 2, t3)}), t3);
    EXPECT_EQ(*history.record({"a", 1}), first);
    ASSERT_NE(history.record({"a", 2}), nullptr);
    // The new revision gets the time of this call, while a#1 keeps t2 from the call before.
    EXPECT_EQ(history.record({"a", 2})->firstReceivedAt, t3);
    EXPECT_NE(history.record({"b", 1}), nullptr);
    EXPECT_EQ(history.records.size(), 3u);
    EXPECT_EQ(history.lastFeedRevision, 3);
    EXPECT_EQ(history.lastCheckAt, t1);
    EXPECT_EQ(history.lastETag, "\"e\"");
}

// Marks look a record up by its full identity and never create one. That is why reconcile has to
// run before any mark can take effect.
TEST(AnnouncementHistory, MarksChangeOnlyExistingRecords) {
    AnnouncementHistory history;
    history.reconcile(manifest(1, {item("a", 1)}), t1);
    const AnnouncementIdentity a{"a", 1};

    history.markShown(a, t1);
    // A second showing moves the last date to t2 and leaves the first at t1.
    history.markShown(a, t2);
    EXPECT_EQ(history.record(a)->firstShownAt, t1);
    EXPECT_EQ(history.record(a)->lastShownAt, t2);

    history.setRead(a, false, t1);
    EXPECT_FALSE(history.record(a)->isRead());
    history.setRead(a, true, t1);
    // Marking as read again replaces the earlier read date, unlike the first shown date, which
    // stays.
    history.setRead(a, true, t2);
    EXPECT_EQ(history.record(a)->readAt, t2);
    history.setRead(a, false, t3);
    EXPECT_EQ(history.record(a)->readAt, std::nullopt);

    history.setSuppressed(a, true, t2);
    EXPECT_TRUE(history.isSuppressed(a));
    EXPECT_EQ(history.record(a)->suppressedAt, t2);
    history.setSuppressed(a, false, t3);
    EXPECT_FALSE(history.isSuppressed(a));

    // Another revision of the same identifier has no record.
    const AnnouncementHistory before = history;
    const AnnouncementIdentity unknown{"a", 2};
    history.markShown(unknown, t3);
    history.setRead(unknown, true, t3);
    history.setSuppressed(unknown, true, t3);
    // Comparing the whole history shows that the three calls neither added a record for a#2 nor
    // touched the one for a#1.
    EXPECT_EQ(history, before);
    EXPECT_FALSE(history.isSuppressed(unknown));
    EXPECT_EQ(history.record(unknown), nullptr);
}

// Only a missing record or a suppressed one drops an item. Having been read or shown before does
// not.
TEST(AnnouncementHistory, PendingPresentationKeepsUnsuppressedRecordedItemsInOrderWithDuplicates) {
    AnnouncementHistory history;
    history.reconcile(manifest(1, {item("read", 1), item("shown", 1), item("hidden", 1), item("plain", 1)}), t1);
    history.setRead({"read", 1}, true, t2);
    history.markShown({"shown", 1}, t2);
    history.setSuppressed({"hidden", 1}, true, t2);
    // Six items go in and four come out: unknown has no record and hidden is suppressed. The
    // result follows the order of the argument, not that of the manifest, and plain appears twice
    // because it was passed twice.
    const auto pending = history.pendingPresentation(
        {item("plain", 1), item("unknown", 1), item("read", 1), item("hidden", 1), item("shown", 1), item("plain", 1)});
    std::vector<std::string> ids;
    for (const auto& kept : pending) ids.push_back(kept.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"plain#1", "read#1", "shown#1", "plain#1"}));
}

// The limit is 2000 records, and the given keys count towards it. With 2005 records, r0 to r9 are
// protected, which leaves 1990 places for the 1995 others. The newest 1990 of those are r15 to
// r2004, so r10 to r14 go.
TEST(AnnouncementHistory, PruneKeepsTheGivenKeysAndThenTheMostRecentlyReceived) {
    const auto historyOf = [](int count) {
        AnnouncementHistory history;
        for (int index = 0; index < count; ++index) {
            const std::string id = "r" + std::to_string(index);
            // The index serves as the received date in seconds, so a higher number means received
            // later. The publication date is the same for all and cannot influence the order.
            history.records.emplace(id + "#1", AnnouncementRecord{{id, 1}, Date{0}, Date{static_cast<double>(index)}, {}, {}, {}, {}});
        }
        return history;
    };
    // Ten current items among the oldest records.
    std::unordered_set<std::string> current;
    for (int index = 0; index < 10; ++index) current.insert("r" + std::to_string(index) + "#1");
    AnnouncementHistory pruned = historyOf(2005);
    pruned.prune(current);
    ASSERT_EQ(pruned.records.size(), 2000u);
    for (const auto& key : current) EXPECT_TRUE(pruned.records.contains(key)) << key;
    EXPECT_TRUE(pruned.records.contains("r15#1"));
    EXPECT_FALSE(pruned.records.contains("r14#1"));

    // Exactly 2000 records is still within the limit, so nothing is removed even though no key is
    // protected.
    const AnnouncementHistory full = historyOf(2000);
    AnnouncementHistory untouched = full;
    untouched.prune({});
    EXPECT_EQ(untouched, full);
}

// Absent dates are left out of the JSON instead of being written as null, and dates use the UTC
// form ending in Z. The expected text has t2 as 01:00:00Z, one hour after t1.
TEST(AnnouncementHistory, JSONFormLeavesOutAbsentDatesAndReadsOnlyWholeSeconds) {
    const AnnouncementRecord bare{{"a", 1}, t1, t2, {}, {}, {}, {}};
    EXPECT_EQ(toJSON(bare).dump(),
              R"({"firstReceivedAt":"2025-01-01T01:00:00Z","identity":{"id":"a","revision":1},"publishedAt":"2025-01-01T00:00:00Z"})");

    AnnouncementHistory history;
    // Every optional date is filled here and none is in the bare record, so the round trip below
    // covers both shapes.
    history.records.emplace("a#1", AnnouncementRecord{{"a", 1}, t1, t1, t1, t2, t3, t2});
    history.records.emplace("a#2", bare);
    history.lastCheckAt = t2;
    history.lastSuccessfulCheckAt = t1;
    history.lastETag = "W/\"x\"";
    history.lastFeedRevision = 9;
    EXPECT_EQ(decodeJSON<AnnouncementHistory>(toJSON(history)), history);
    EXPECT_EQ(toJSON(AnnouncementHistory{}).dump(), R"({"records":{},"schemaVersion":1})");

    // Unknown members are ignored on reading, both beside the records and inside one, so such a
    // file still loads with the same content.
    JSON extra = toJSON(history);
    extra["future"] = 1;
    extra["records"]["a#2"]["note"] = "x";
    EXPECT_EQ(decodeJSON<AnnouncementHistory>(extra), history);

    // Each of these makes the whole history unreadable.
    const auto broken = [&](const std::function<void(JSON&)>& change) {
        JSON json = toJSON(history);
        change(json);
        return test::thrownError<DecodingError>([&] { (void)decodeJSON<AnnouncementHistory>(json); }).has_value();
    };
    EXPECT_TRUE(broken([](JSON& j) { j["records"]["a#2"].erase("firstReceivedAt"); }));
    EXPECT_TRUE(broken([](JSON& j) { j["records"]["a#2"]["publishedAt"] = "2025-01-01T00:00:00.5Z"; }));
    // The offset +00:00 names the same moment as Z, yet it is refused because only the Z form is
    // read.
    EXPECT_TRUE(broken([](JSON& j) { j["records"]["a#1"]["readAt"] = "2025-01-01T00:00:00+00:00"; }));
    EXPECT_TRUE(broken([](JSON& j) { j["lastCheckAt"] = 12.0; }));
    EXPECT_TRUE(broken([](JSON& j) { j["records"]["a#1"] = nullptr; }));
    EXPECT_TRUE(broken([](JSON& j) { j["records"] = JSON::array(); }));
    EXPECT_TRUE(broken([](JSON& j) { j.erase("records"); }));
    EXPECT_TRUE(broken([](JSON& j) { j.erase("schemaVersion"); }));
    EXPECT_TRUE(broken([](JSON& j) { j["lastFeedRevision"] = "9"; }));
}

// The history file sits two folders deep in a temporary folder, and neither folder exists at the
// start. A save therefore has to create them itself.
class AnnouncementHistoryStoreTests : public ::testing::Test {
protected:
    fs::path file() const { return folder.path() / "Deep" / "Announcements" / "AnnouncementHistory.json"; }
    // Puts the bytes in place and loads them, returning the text of the store's error, or nothing
    // when the load succeeds.
    std::optional<std::string> loadFailure(const std::string& bytes) {
        test::writeFile(file(), bytes);
        const auto error = test::thrownError<AnnouncementHistoryStoreError>([&] { (void)AnnouncementHistoryStore(file()).load(); });
        return error ? std::optional<std::string>(error->description()) : std::nullopt;
    }
    // Lists whatever lies beside the history file, which reveals a temporary file that a save did
    // not clear away. The folder has to exist by then, or the iterator throws.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file().parent_path())) {
            if (entry.path() != file()) names.push_back(entry.path().filename().string());
        }
        return names;
    }
    test::TemporaryFolder folder;
};

TEST_F(AnnouncementHistoryStoreTests, DefaultLocationIsBelowTheApplicationSupportFolder) {
    EXPECT_EQ(AnnouncementHistoryStore::defaultLocation("/base").fileURL, "/base/KORVELTessary/Announcements/AnnouncementHistory.json");
}

TEST_F(AnnouncementHistoryStoreTests, LoadsNothingAsEmptyAndRefusesOtherSchemasAndBrokenFiles) {
    const AnnouncementHistory empty = AnnouncementHistoryStore(file()).load();
    EXPECT_EQ(empty, AnnouncementHistory{});
    EXPECT_EQ(empty.schemaVersion, 1);
    // Loading must not create folders as a side effect; a missing file simply reads as an empty
    // history.
    EXPECT_FALSE(fs::exists(file().parent_path()));

    EXPECT_EQ(loadFailure(R"({"schemaVersion": 2, "records": {}})"), "unsupported schema 2");
    EXPECT_EQ(loadFailure(R"({"schemaVersion": 1, "records": {}, "x": 1})"), std::nullopt);
    EXPECT_EQ(loadFailure(R"({"schemaVersion": 1, "records": {)"), "malformed JSON");
    const auto missingDate = loadFailure(R"({"schemaVersion": 1, "records": {"a#1": {"identity": {"id": "a", "revision": 1}, "publishedAt": "2025-01-01T00:00:00Z"}}})");
    ASSERT_TRUE(missingDate);
    // The text has to name the missing member, so that a broken file can be diagnosed; the rest of
    // the wording is left open.
    EXPECT_NE(missingDate->find("firstReceivedAt"), std::string::npos) << *missingDate;

    // A read failure is the file system's own error.
    fs::remove(file());
    // A folder in the place of the file cannot be read as one, which forces the failure without
    // depending on permissions.
    fs::create_directory(file());
    EXPECT_THROW((void)AnnouncementHistoryStore(file()).load(), FileError);
}

TEST_F(AnnouncementHistoryStoreTests, SavesSortedIndentedPrivateFilesAndKeepsTheTargetWhenTheRenameFails) {
    AnnouncementHistory history;
    history.reconcile(manifest(2, {item("a", 1)}), t2);
    const AnnouncementHistoryStore store(file());
    // Under this mask a plain create would usually give 0755 folders and 0644 files, so the modes
    // checked below must be asked for by the store. The mask belongs to the whole process and is
    // put back right after the save.
    const mode_t previous = ::umask(022);
    store.save(history);
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(file().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder.path() / "Deep").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(leftovers().empty());
    // The file holds exactly the JSON form with an indent of two, and no newline at the end.
    EXPECT_EQ(test::readFile(file()), toJSON(history).dump(2));
    EXPECT_NE(test::readFile(file()).find("\n  \"lastFeedRevision\": 2,\n  \"records\": {"), std::string::npos);
    EXPECT_EQ(store.load(), history);

    fs::remove(file());
    // A folder with content now stands at the target path, so a file cannot be renamed onto it.
    // The failed save must leave that content alone and remove its own temporary file.
    test::writeFile(file() / "inside", "kept");
    const auto error = test::thrownError<AnnouncementHistoryStoreError>([&] { store.save(history); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "history could not be committed");
    EXPECT_EQ(test::readFile(file() / "inside"), "kept");
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace korvel

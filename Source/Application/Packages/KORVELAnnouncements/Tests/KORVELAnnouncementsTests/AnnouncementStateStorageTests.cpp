/*
 * Drives a state storage over a temporary Root/Announcements folder and compares its answers with
 * the bytes, modes and entries on disk. The fixture's helpers start a task on a test executor, run
 * it until idle and return its result or its client error, so a test reads as sequential calls.
 * The tests cover the file format, the order of saves and resets, the size limits, the refusal of
 * invalid or linked files, and the migration of two older files into the state file. Broken state
 * files are encoded or edited outside the storage and written directly, since its own save refuses
 * invalid histories.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AnnouncementStateStorageSupport.h"
#include "KORVELAnnouncements/AnnouncementDecodingError.h"
#include "KORVELAnnouncements/AnnouncementHistoryStore.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Kind = AnnouncementClientError::Kind;

// lstat reads a link's own entry instead of its target's, and the mask 07777 drops the file type
// but keeps the permission and special bits, so a regular file of mode 0600 gives exactly 0600.
mode_t permissions(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// No error stays an empty optional, so comparing the result with a Kind fails the test when a task
// unexpectedly succeeded, instead of reading an error that isn't there.
std::optional<Kind> kindOf(const std::optional<AnnouncementClientError>& error) {
    return error ? std::optional<Kind>(error->kind()) : std::nullopt;
}

// Root/Announcements over a test executor; feeds signed by `signer` are trusted.
class AnnouncementStateStorageTests : public ::testing::Test {
protected:
    fs::path root() const { return temporary.path() / "Root"; }
    fs::path folder() const { return root() / "Announcements"; }
    fs::path stateFile() const { return folder() / "NewsState.json"; }

    // The clock stands still at 5000, which makes dates taken by the storage itself predictable: a
    // migrated feed's items count as received at Date{5000}.
    std::unique_ptr<AnnouncementStateStorage> makeStorage(AnnouncementVerifier verifier) {
        AnnouncementStateStorage::Options options;
        options.now = [] { return Date{5000}; };
        return std::make_unique<AnnouncementStateStorage>(executor, folder(), std::move(verifier), AnnouncementFeedEndpoint{"https://news.example"},
                                                          nullptr, std::move(options));
    }
    std::unique_ptr<AnnouncementStateStorage> makeStorage() { return makeStorage(signer.verifier()); }

    AnnouncementLoadedState load() { return test::runToEnd(executor, storage->load()); }
    // Covers client errors only. An exception of another type passes through clientFailure and
    // reaches the test, which is why the corrupt legacy files are checked with EXPECT_THROW on
    // load() instead.
    std::optional<Kind> loadFailure() { return kindOf(test::clientFailure(executor, storage->load())); }
    void save(const AnnouncementPersistentState& state, std::int64_t sequence) { test::runToEnd(executor, storage->save(state, sequence)); }
    std::optional<AnnouncementClientError> saveFailure(const AnnouncementPersistentState& state, std::int64_t sequence) {
        return test::clientFailure(executor, storage->save(state, sequence));
    }
    // Hashes the raw bytes, so equal digests before and after a refused call show that the file
    // was not rewritten even with an equivalent encoding.
    std::string stateDigest() const { return SHA256::hex(test::readFile(stateFile())); }

    // A verified feed with items "a" and "b", their records and one older record "old#1".
    AnnouncementPersistentState sampleState() const {
        // The feed, its digest and the highest revision 3 come from one helper and agree with each
        // other. Tests that need an inconsistent state start here and break a single relation, so
        // the refusal can be traced to that change.
        AnnouncementPersistentState state = test::stateWithFeed(test::signedFeedOf(signer, 3, {"a", "b"}), Date{1000});
        state.history.records.emplace("old#1", test::recordFor("old", 1, Date{10}));
        state.history.lastETag = "\"v3\"";
        state.history.lastCheckAt = Date{2000};
        return state;
    }

    test::TemporaryFolder temporary;
    test::AnnouncementTestSigner signer;
    TestExecutor executor;
    // The initializer uses the folder, the signer and the executor, so this member must stay
    // declared after them. It is also destroyed before them, while the executor it was given still
    // exists.
    std::unique_ptr<AnnouncementStateStorage> storage = makeStorage();
};

// The constructor must only compute paths. Creating a folder there would leave traces for a client
// that never loads or saves.
TEST_F(AnnouncementStateStorageTests, DerivesItsFilesAndTouchesNothingUntilUsed) {
    EXPECT_EQ(storage->stateFile(), folder() / "NewsState.json");
    EXPECT_EQ(storage->cache(), folder() / "MediaCache");
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(AnnouncementStateStorageTests, WritesTheEmptyStateCompactlyWithSortedKeysInAPrivateFile) {
    save(AnnouncementPersistentState{}, 1);
    // Absent optional values are left out instead of written as null, and the keys are in sorted
    // order. The comparison is byte for byte, so a change of spacing, order or schema number shows
    // up here.
    EXPECT_EQ(test::readFile(stateFile()), R"({"history":{"records":{},"schemaVersion":1},"schemaVersion":1})");
    EXPECT_EQ(permissions(stateFile()), 0600);
    EXPECT_EQ(permissions(folder()), 0700);
    EXPECT_EQ(load(), AnnouncementLoadedState{});
}

// Both spellings of a solidus are valid JSON for the same string. The writer has to stick to the
// escaped one, while the reader must accept both.
TEST_F(AnnouncementStateStorageTests, WritesTheSolidusEscapedAndReadsItEitherWay) {
    const AnnouncementPersistentState state = sampleState();
    save(state, 1);
    const std::string written = test::readFile(stateFile());
    // The sample feed guarantees a match. Its title has six question marks, each 0x3F, and one of
    // them falls on the third byte of a Base64 group whatever the alignment. The low six bits of
    // that byte are 111111, which is 63, the solidus.
    EXPECT_NE(written.find("\\/"), std::string::npos);
    for (std::size_t at = written.find('/'); at != std::string::npos; at = written.find('/', at + 1)) {
        // Reading the character before the match stays in range because the file begins with an
        // opening brace, so no solidus can be at index 0.
        EXPECT_EQ(written[at - 1], '\\') << "a plain solidus at " << at;
    }
    EXPECT_EQ(written.find('\n'), std::string::npos);

    std::string plain = written;
    // Erasing one character at the match removes the backslash and leaves the solidus at that
    // index, so the search can go on from the same place without skipping anything.
    for (std::size_t at = plain.find("\\/"); at != std::string::npos; at = plain.find("\\/", at)) plain.erase(at, 1);
    test::writeFile(stateFile(), plain);
    EXPECT_EQ(load().state, state);
}

// The file stores dates in whole seconds, so a state with a fraction doesn't compare equal after a
// round trip. Only the shown dates need adjusting below, as the other dates of the sample are
// whole already.
TEST_F(AnnouncementStateStorageTests, ASavedStateLoadsAgainWithItsManifestAndDatesInWholeSeconds) {
    AnnouncementPersistentState state = sampleState();
    state.history.markShown({"a", 1}, Date{1500.75});
    state.history.setRead({"a", 1}, true, Date{1600});
    save(state, 1);

    AnnouncementPersistentState expected = state;
    // The fraction is cut off, not rounded: 1500.75 comes back as 1500, where rounding would give
    // 1501. A single markShown sets both the first and the last date.
    expected.history.records.at("a#1").firstShownAt = Date{1500};
    expected.history.records.at("a#1").lastShownAt = Date{1500};
    const AnnouncementLoadedState loaded = load();
    EXPECT_EQ(loaded.state, expected);
    ASSERT_TRUE(loaded.manifest);
    EXPECT_EQ(*loaded.manifest, AnnouncementManifestDecoder::decode(*state.signedFeed));

    // A second storage has nothing in memory from the save, so the read mark it reports must come
    // from the file.
    storage = makeStorage();
    EXPECT_TRUE(load().state.history.record({"a", 1})->isRead());
}

// A save numbered below the last accepted one is stale and ends as cancelled, with the file
// untouched. An equal number is still accepted. Reset also sets the number back, so counting can
// start anew.
TEST_F(AnnouncementStateStorageTests, SavesFollowTheSequenceUntilAReset) {
    AnnouncementPersistentState state;
    state.history.records.emplace("x#1", test::recordFor("x", 1, Date{1}));
    save(state, 6);
    const std::string six = stateDigest();

    const auto overtaken = saveFailure(AnnouncementPersistentState{}, 5);
    ASSERT_TRUE(overtaken);
    EXPECT_EQ(overtaken->description(), "The announcement operation was cancelled.");
    EXPECT_EQ(stateDigest(), six);

    // Number 6 is used twice. The refusal is for smaller numbers only, and the empty state
    // replaces the one written first.
    save(AnnouncementPersistentState{}, 6);
    EXPECT_TRUE(load().state.history.records.empty());

    // Without the lowered number the next save, numbered 1, would be cancelled because 6 has
    // already been used.
    test::runToEnd(executor, storage->reset(0));
    EXPECT_FALSE(fs::exists(folder()));
    save(state, 1);
    EXPECT_EQ(load().state, state);
}

TEST_F(AnnouncementStateStorageTests, WritesAnEncodingOfFourMebibytesAndRefusesOneByteMore) {
    // The feed's Base64 grows in steps of four; the tag fills the rest.
    AnnouncementPersistentState state;
    // Both fields are set to empty strings, not left out, so that their keys and quotes are
    // already counted in the overhead. Afterwards each character added to them adds one byte to
    // the file.
    state.history.lastETag = "";
    state.signedFeed = std::string();
    const std::size_t overhead = announcementStateFileBytes(state).size();
    // Four characters are reserved, then the remaining room is cut to whole groups of four, each
    // holding three feed bytes. With 4,194,304 bytes and, say, an overhead of 101, the room is
    // 4,194,199, which gives 1,048,549 groups and 3,145,647 feed bytes. The letter f encodes to
    // ZmZm, with no solidus that escaping would lengthen.
    const std::size_t feedBytes = (AnnouncementStateStorage::maximumStateBytes - overhead - 4) / 4 * 3;
    state.signedFeed = std::string(feedBytes, 'f');
    const std::size_t shortBy = AnnouncementStateStorage::maximumStateBytes - announcementStateFileBytes(state).size();
    // What is left is the reserve of four plus a remainder of zero to three, so 4 to 7 bytes. The
    // bound of 512 is the longest tag that a history may carry; a longer one would be refused for
    // its tag and not test the size.
    ASSERT_LE(shortBy, 512u);
    state.history.lastETag = std::string(shortBy, 'e');
    ASSERT_EQ(announcementStateFileBytes(state).size(), 4194304u);
    save(state, 2);
    EXPECT_EQ(fs::file_size(stateFile()), 4194304u);

    save(AnnouncementPersistentState{}, 3);
    const std::string small = stateDigest();
    // One more character keeps the tag itself valid, so the total size of 4,194,305 bytes is the
    // only reason left for the refusal.
    state.history.lastETag->push_back('e');
    const auto refused = saveFailure(state, 4);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(), "The announcement response exceeds its allowed size.");
    EXPECT_EQ(stateDigest(), small);
}

// Histories the storage refuses to keep, at save and at load alike.
const std::vector<std::pair<std::string, std::function<void(AnnouncementHistory&)>>> invalidHistories = {
    {"record under another key", [](AnnouncementHistory& h) { h.records.emplace("other#1", test::recordFor("old", 1, Date{1})); }},
    {"revision 0", [](AnnouncementHistory& h) { h.records.emplace("zero#0", test::recordFor("zero", 0, Date{1})); }},
    {"space in the id", [](AnnouncementHistory& h) { h.records.emplace("a b#1", test::recordFor("a b", 1, Date{1})); }},
    {"id of 121 bytes", [](AnnouncementHistory& h) {
         // One byte over the longest accepted identifier. The key is built from the same
         // identifier, so that only the length is wrong and not the match of key and record.
         const std::string id(121, 'i');
         h.records.emplace(id + "#1", test::recordFor(id, 1, Date{1}));
     }},
    {"tag of 513 bytes", [](AnnouncementHistory& h) { h.lastETag = std::string(513, 't'); }},
    {"tag with a line feed", [](AnnouncementHistory& h) { h.lastETag = "\"a\nb\""; }},
    {"4,097 records", [](AnnouncementHistory& h) {
         // The loop runs on the size of the map and not on the index, because the history handed
         // in may already hold records. The sample state has three, so 4,094 are added to it.
         for (int index = 0; h.records.size() < 4097; ++index) {
             const std::string id = "r" + std::to_string(index);
             h.records.emplace(id + "#1", test::recordFor(id, 1, Date{1}));
         }
     }},
    {"history schema 2", [](AnnouncementHistory& h) { h.schemaVersion = 2; }},
};

// The refused saves use number 2, the same as the valid one at the end. That they are invalidCache
// and not cancelled shows that the history was the reason. The second half keeps the accepted side
// of the limits: a tag of 512 bytes, an identifier of 120 bytes and one made of letters, digits,
// dot, underscore and hyphen.
TEST_F(AnnouncementStateStorageTests, RefusesAnInvalidHistoryAtSaveAndAtLoad) {
    save(sampleState(), 1);
    const std::string saved = stateDigest();
    for (const auto& [name, breakHistory] : invalidHistories) {
        AnnouncementPersistentState state = sampleState();
        breakHistory(state.history);
        EXPECT_EQ(kindOf(saveFailure(state, 2)), Kind::invalidCache) << name;
        EXPECT_EQ(stateDigest(), saved) << name;
    }
    AnnouncementHistory fine = sampleState().history;
    fine.lastETag = std::string(512, 't');
    fine.records.emplace(std::string(120, 'i') + "#1", test::recordFor(std::string(120, 'i'), 1, Date{1}));
    fine.records.emplace("A.z_9-#2", test::recordFor("A.z_9-", 2, Date{1}));
    AnnouncementPersistentState edge = sampleState();
    edge.history = fine;
    save(edge, 2);
    EXPECT_EQ(load().state, edge);
}

TEST_F(AnnouncementStateStorageTests, RefusesAnInconsistentStateFileAndLeavesItAsItWas) {
    // The encoder doesn't validate, which lets the cases below produce well-formed files with
    // contents that a save would reject.
    const auto encoded = [](const AnnouncementPersistentState& state) { return announcementStateFileBytes(state); };
    // Edits the JSON tree for faults that the state type cannot express, such as a missing key, a
    // line break inside Base64 or a date with a fraction.
    const auto withJSON = [&](const std::function<void(JSON&)>& change) {
        JSON json = readJSON(encoded(sampleState()));
        change(json);
        return json.dump();
    };
    const auto changed = [&](const std::function<void(AnnouncementPersistentState&)>& change) {
        AnnouncementPersistentState state = sampleState();
        change(state);
        return encoded(state);
    };
    // Signs feeds that are complete and consistent but that the storage's verifier does not
    // accept, so the signature is the only fault of its case.
    const test::AnnouncementTestSigner stranger("korvel-test-2026-01");
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"digest with one character changed", changed([](auto& s) { s.canonicalDigest->back() = s.canonicalDigest->back() == '0' ? '1' : '0'; })},
        {"no record for a feed item", changed([](auto& s) { s.history.records.erase("b#1"); })},
        {"tag without a feed", changed([](auto& s) {
             s = AnnouncementPersistentState{};
             s.history.lastETag = "\"v\"";
         })},
        {"feed revision without a feed", changed([](auto& s) {
             s = AnnouncementPersistentState{};
             s.history.lastFeedRevision = 3;
         })},
        {"digest without a feed", changed([](auto& s) {
             const auto digest = s.canonicalDigest;
             s = AnnouncementPersistentState{};
             s.canonicalDigest = digest;
         })},
        {"highest revision unequal", changed([](auto& s) { s.highestRevision = 4; })},
        {"history's revision unequal", changed([](auto& s) { s.history.lastFeedRevision = 2; })},
        {"missing highest revision", changed([](auto& s) { s.highestRevision.reset(); })},
        {"feed signed by a key no longer trusted", changed([&](auto& s) {
             s = test::stateWithFeed(test::signedFeedOf(stranger, 3, {"a"}), Date{1});
         })},
        {"state schema 2", changed([](auto& s) { s.schemaVersion = 2; })},
        {"missing history", withJSON([](JSON& j) { j.erase("history"); })},
        {"missing schema version", withJSON([](JSON& j) { j.erase("schemaVersion"); })},
        {"Base64 with a line break", withJSON([](JSON& j) {
             std::string feed = j["signedFeed"];
             j["signedFeed"] = feed.substr(0, 8) + "\n" + feed.substr(8);
         })},
        {"fractional date", withJSON([](JSON& j) { j["history"]["lastCheckAt"] = "2025-01-01T00:00:00.5Z"; })},
        {"not JSON", "{\"schemaVersion\":1,"},
        {"4,194,305 bytes", test::repeated(" ", 4194305)},
    };
    // The histories refused at save are encoded into files here, so both directions are held to
    // one list. A new entry in it is tested at save and at load.
    for (const auto& invalid : invalidHistories) {
        cases.push_back({"history: " + invalid.first, changed([&](auto& s) { invalid.second(s.history); })});
    }

    for (const auto& c : cases) {
        // Each case begins without the folder, so nothing from the case before can influence the
        // load.
        fs::remove_all(folder());
        test::writeFile(stateFile(), c.bytes);
        const std::string before = stateDigest();
        EXPECT_EQ(loadFailure(), Kind::invalidCache) << c.name;
        // A refused file has to stay as it is: the load neither repairs it nor replaces it with an
        // empty state.
        EXPECT_EQ(stateDigest(), before) << c.name;
    }

    fs::remove_all(folder());
    // Counterpart to the cases above: keys the reader doesn't know are skipped at both levels, and
    // a null counts as an absent value, so the result equals the plain sample state.
    test::writeFile(stateFile(), withJSON([](JSON& j) {
                        j["extra"] = JSON::array({1, 2});
                        j["history"]["future"] = "x";
                        j["history"]["lastSuccessfulCheckAt"] = nullptr;
                    }));
    EXPECT_EQ(load().state, sampleState()) << "unknown keys and nulls alone are fine";
}

TEST_F(AnnouncementStateStorageTests, NeverFollowsALinkToTheStateFile) {
    save(sampleState(), 1);
    // The link leads to a valid state that this storage wrote itself, so the refusal can only come
    // from the link and not from the contents.
    fs::rename(stateFile(), folder() / "Real.json");
    fs::create_symlink("Real.json", stateFile());
    EXPECT_EQ(loadFailure(), Kind::invalidCache);
    EXPECT_TRUE(fs::is_symlink(stateFile()));
}

TEST_F(AnnouncementStateStorageTests, AMissingFolderLoadsAsTheEmptyStateAndCreatesNothing) {
    const AnnouncementLoadedState loaded = load();
    EXPECT_EQ(loaded.state, AnnouncementPersistentState{});
    EXPECT_FALSE(loaded.manifest);
    EXPECT_FALSE(fs::exists(root()));
}

// Reset clears the folder with whatever is in it, including cached media, the older files and a
// leftover temporary file. If the older files survived, the next load would find no state file and
// migrate the old data back in. The parent folder stays.
TEST_F(AnnouncementStateStorageTests, ResetRemovesTheWholeFolder) {
    save(sampleState(), 4);
    test::writeFile(folder() / "MediaCache" / "x.png", "png");
    test::writeFile(folder() / "AnnouncementHistory.json", "{}");
    test::writeFile(folder() / "LastVerifiedFeed.json", "{}");
    test::writeFile(folder() / ".news-1.tmp", "partial");
    test::runToEnd(executor, storage->reset(1));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(fs::is_directory(root()));
    test::runToEnd(executor, storage->reset(2));  // nothing there is no error
}

TEST_F(AnnouncementStateStorageTests, AFailingFolderCheckKeepsTheSequence) {
    save(sampleState(), 6);
    fs::rename(root(), temporary.path() / "Real");
    // The path still leads to the same files, but through a link in place of the root folder.
    // Reset and load both have to refuse it.
    fs::create_symlink(temporary.path() / "Real", root());
    EXPECT_EQ(kindOf(test::clientFailure(executor, storage->reset(1))), Kind::invalidCache);
    EXPECT_EQ(loadFailure(), Kind::invalidCache);
    fs::remove(root());
    fs::rename(temporary.path() / "Real", root());
    // If the failed reset had already set the number to 1, this save numbered 5 would be accepted
    // and overwrite the state. It is cancelled, so the 6 from the first save still counts.
    EXPECT_EQ(kindOf(saveFailure(AnnouncementPersistentState{}, 5)), Kind::cancelled);
    EXPECT_TRUE(fs::exists(stateFile()));
}

// ---- Migration of the older files ----

class AnnouncementStateMigrationTests : public AnnouncementStateStorageTests {
protected:
    fs::path legacyHistory() const { return folder() / "AnnouncementHistory.json"; }
    fs::path legacyFeed() const { return folder() / "LastVerifiedFeed.json"; }
    void writeLegacyHistory(const AnnouncementHistory& history) const { AnnouncementHistoryStore(legacyHistory()).save(history); }
};

TEST_F(AnnouncementStateMigrationTests, MigratesALegacyFeedAloneAndKeepsTheFile) {
    const std::string feed = test::signedFeedOf(signer, 6, {"a", "b"});
    test::writeFile(legacyFeed(), feed);
    const AnnouncementLoadedState migrated = load();
    // With no older history to draw on, the items get the storage's clock as their date of
    // receipt. The remaining fields match those of a state built directly from the feed.
    EXPECT_EQ(migrated.state, test::stateWithFeed(feed, Date{5000}));
    ASSERT_TRUE(migrated.manifest);
    EXPECT_EQ(migrated.manifest->feedRevision, 6);
    EXPECT_EQ(test::readFile(legacyFeed()), feed);
    ASSERT_TRUE(fs::exists(stateFile()));
    EXPECT_EQ(load(), migrated);

    // Once the state file exists the older files are ignored.
    test::writeFile(legacyFeed(), "not a feed");
    EXPECT_EQ(load(), migrated);
}

TEST_F(AnnouncementStateMigrationTests, MigratesAHistoryWithItsFeedAndRefusesAnOlderFeed) {
    AnnouncementHistory history;
    history.records.emplace("seen#1", test::recordFor("seen", 1, Date{1}));
    history.lastETag = "\"v6\"";
    history.lastFeedRevision = 6;
    writeLegacyHistory(history);
    test::writeFile(legacyFeed(), test::signedFeedOf(signer, 6, {"a"}));
    const AnnouncementLoadedState migrated = load();
    EXPECT_EQ(migrated.state.history.lastETag, "\"v6\"");
    // The two records are the old one, seen#1, and a#1, which the migration adds for the feed's
    // item.
    EXPECT_EQ(migrated.state.history.records.size(), 2u);
    EXPECT_EQ(migrated.state.highestRevision, 6);

    // The state file from the first half must go, or the load would use it and never look at the
    // older files again.
    fs::remove(stateFile());
    // The history now claims to have seen revision 7 while the feed beside it is revision 6.
    // Accepting the pair would take the client back to an older feed, so nothing is written.
    history.lastFeedRevision = 7;
    writeLegacyHistory(history);
    storage = makeStorage();
    EXPECT_EQ(loadFailure(), Kind::invalidCache);
    EXPECT_FALSE(fs::exists(stateFile()));
}

TEST_F(AnnouncementStateMigrationTests, AHistoryWithoutItsFeedLosesTheTagAndTheRevision) {
    AnnouncementHistory history;
    history.records.emplace("seen#1", test::recordFor("seen", 1, Date{1}));
    history.lastETag = "\"v6\"";
    history.lastFeedRevision = 6;
    history.lastSuccessfulCheckAt = Date{100};
    writeLegacyHistory(history);
    AnnouncementHistory expected = history;
    // An entity tag is only useful with the body it belongs to: sent without one, it could bring a
    // 304 answer and leave the client with no feed to show. The records and the date of the last
    // successful check don't depend on the feed and stay.
    expected.lastETag.reset();
    expected.lastFeedRevision.reset();
    const AnnouncementLoadedState migrated = load();
    EXPECT_EQ(migrated.state.history, expected);
    EXPECT_FALSE(migrated.state.signedFeed);
    EXPECT_FALSE(migrated.manifest);
    EXPECT_EQ(load(), migrated);
    EXPECT_TRUE(fs::exists(legacyHistory()));
}

TEST_F(AnnouncementStateMigrationTests, KeepsTheFeedsItemsAndThenTheNewestOfTooManyRecords) {
    AnnouncementHistory history;
    for (int index = 0; index < 2500; ++index) {
        const std::string id = "r" + std::to_string(index);
        history.records.emplace(id + "#1", test::recordFor(id, 1, Date{static_cast<double>(index)}));
    }
    writeLegacyHistory(history);
    // The feed's items are among the oldest records.
    test::writeFile(legacyFeed(), test::signedFeedOf(signer, 1, {"r0", "r1"}));
    const AnnouncementHistory migrated = load().state.history;
    // Of the 2,000 places, r0 and r1 take two because the feed lists them. The other 1,998 go to
    // the latest dates, r2499 down to r502, so r501 is the first one dropped.
    ASSERT_EQ(migrated.records.size(), 2000u);
    EXPECT_TRUE(migrated.records.contains("r0#1"));
    EXPECT_TRUE(migrated.records.contains("r1#1"));
    EXPECT_TRUE(migrated.records.contains("r502#1"));
    EXPECT_FALSE(migrated.records.contains("r501#1"));
    EXPECT_TRUE(migrated.records.contains("r2499#1"));
}

TEST_F(AnnouncementStateMigrationTests, ACorruptLegacyFilePassesItsOwnErrorOnAndWritesNothing) {
    test::writeFile(legacyHistory(), "{\"schemaVersion\":");
    // The reader's own exception comes through here, unlike the invalidCache reported for a broken
    // state file.
    EXPECT_THROW(load(), JSONReaderError);
    EXPECT_FALSE(fs::exists(stateFile()));

    fs::remove(legacyHistory());
    // This is valid JSON but not a signed feed, so it passes the parser and fails in decoding,
    // with a different exception type from the truncated history above.
    test::writeFile(legacyFeed(), "{\"schemaVersion\":1}");
    EXPECT_THROW(load(), AnnouncementDecodingError);
    EXPECT_FALSE(fs::exists(stateFile()));
}

}  // namespace
}  // namespace korvel

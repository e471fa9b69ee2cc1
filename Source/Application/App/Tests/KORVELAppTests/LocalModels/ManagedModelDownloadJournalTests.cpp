/*
 * Exercises the per-model download journal, and in the last test the queue file too, through real
 * files in temporary folders. Tests that load first put a journal under its expected name and
 * create the staging folder, because a journal without that folder reads as absent. A journal that
 * breaks a rule is expected back as nullopt with its file untouched, while saving under an
 * unusable identifier or revision throws. The last test kills a forked writer at varied moments to
 * show that a reader finds one whole version of each file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelDownloadQueueStore.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

using test::fixtureJob;
using test::fixtureModel;

// The date form applies while the scope object lives, so it has to be set up before toJSON runs.
// Callers use the text to place a journal by hand, without going through save.
std::string journalText(const ManagedModelDownloadJob& job) {
    const ScopedDateCodingForm dates(DateCodingForm::iso8601);
    return toJSON(job).dump(2);
}

// The top-level keys of a JSON text in the order the text lists them.
std::vector<std::string> keysInTextOrder(const std::string& text) {
    // ordered_json keeps keys as the text lists them. Plain nlohmann::json sorts keys itself, so
    // the sorted check would pass whatever order the file had.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

TEST(ManagedModelDownloadJournalTests, WritesOneSortedPrettyFileNamedFromTheJobAndLeavesAbsentOptionalsOut) {
    const test::TemporaryFolder folder;
    const std::filesystem::path root = folder / "data/Models";  // not there yet
    const CuratedModel model = fixtureModel("CM-x-1");
    ManagedModelDownloadJob job = fixtureJob(model);
    job.createdAt = test::fixtureDate("2025-06-01T09:15:30Z").addingSeconds(0.75);  // written in whole seconds

    // Nothing has created data or Models yet, so save must make both levels before it can write.
    ManagedModelDownloadJournal::save(job, root);

    const std::filesystem::path file = root / (std::string(".download-CM-x-1-") + test::fixtureRevision + ".json");
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    const std::string text = test::readFile(file);
    const std::vector<std::string> keys = keysInTextOrder(text);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
    // Pins the whole key set: an absent optional written as null, or a new field in the format,
    // changes the count.
    EXPECT_EQ(keys.size(), 14u) << text;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "lastError"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "nextRetryAt"), 0);
    // The extra 0.75 seconds is cut off, not rounded: 09:15:30.75 is written as 09:15:30Z, not
    // 09:15:31Z. The newline and two spaces in front also prove the pretty layout with an indent
    // of two.
    EXPECT_NE(text.find("\n  \"createdAt\": \"2025-06-01T09:15:30Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"state\": \"waitingForNetwork\""), std::string::npos) << text;

    // Saving does not need the staging folder, but loading does, so it is made only now.
    std::filesystem::create_directories(test::stagingFolder(model, root));
    const auto loaded = ManagedModelDownloadJournal::load(model, root);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->lastError, std::nullopt);
    EXPECT_EQ(loaded->nextRetryAt, std::nullopt);
    EXPECT_EQ(loaded->createdAt, test::fixtureDate("2025-06-01T09:15:30Z"));

    job.lastError = "The network connection is unavailable.";
    job.nextRetryAt = test::fixtureDate("2025-06-01T09:21:04Z");
    // Back to whole seconds, since the comparison of the complete job below would otherwise fail
    // on the fraction lost in writing. This save also replaces the file from the first one.
    job.createdAt = test::fixtureDate("2025-06-01T09:15:30Z");
    ManagedModelDownloadJournal::save(job, root);
    EXPECT_EQ(ManagedModelDownloadJournal::load(model, root), job);
    EXPECT_NE(test::readFile(file).find("\"nextRetryAt\": \"2025-06-01T09:21:04Z\""), std::string::npos);
}

TEST(ManagedModelDownloadJournalTests, NamesTheQueueFileAndRemovesNothingWhenThereIsNoJournal) {
    EXPECT_EQ(ManagedModelDownloadQueueStore::fileName, ".download-queue.json");
    const test::TemporaryFolder folder;
    const CuratedModel model = fixtureModel("CM-x-1");
    // Removing a journal that does not exist must neither throw nor leave anything behind.
    ManagedModelDownloadJournal::remove(model, folder.path());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    ManagedModelDownloadJournal::save(fixtureJob(model), folder.path());
    ManagedModelDownloadJournal::remove(model, folder.path());
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(ManagedModelDownloadJournalTests, RefusesToNameAFileFromAnIdentifierOrRevisionThatIsNotOneComponent) {
    const test::TemporaryFolder folder;
    const std::filesystem::path root = folder / "Models";
    // The first three pairs break the identifier and the last two the revision, each beside a
    // valid partner. The empty revision shows that an empty component is refused as well as one
    // with separators.
    for (const auto& [id, revision] : std::vector<std::pair<std::string, std::string>>{
             {"../x", test::fixtureRevision}, {"a/b", test::fixtureRevision}, {"..", test::fixtureRevision}, {"CM-x", "r/../../e"}, {"CM-x", ""}}) {
        ManagedModelDownloadJob job = fixtureJob(fixtureModel("CM-x"));
        job.modelID = id;
        job.revision = revision;
        const auto error = test::thrownError<CuratedModelCatalogueError>([&] { ManagedModelDownloadJournal::save(job, root); });
        ASSERT_TRUE(error) << id << " " << revision;
        EXPECT_EQ(error->kind(), CuratedModelCatalogueError::Case::invalidInstallableRecord);
    }
    // No file appears beside the root, and the absent root shows that the name is refused before
    // any folder is created.
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ManagedModelDownloadJournalTests, ReadsAsAbsentWhenAnyRuleBreaksAndLeavesTheFileAsItWas) {
    const CuratedModel model = fixtureModel("CM-x-1");
    // Each hook acts at a different stage: on the job before it is encoded, on the JSON before it
    // is written, on the catalogue entry handed to load, and on the staging folder. A hook given
    // as {} is an empty function, tests false and is skipped.
    struct Case {
        const char* name;
        std::function<void(ManagedModelDownloadJob&)> changeJob;
        std::function<void(JSON&)> changeText;
        std::function<void(CuratedModel&)> changeCatalogueEntry;
        std::function<void(const std::filesystem::path& staging)> changeStaging;
    };
    // The fixture's files add up to 400 bytes, so 401 is one too many both as the total and as the
    // retained count, and -1 is one too few. Shapes a job object cannot hold, such as an unknown
    // state, a missing or null date or a number as text, are made in the JSON instead.
    const Case cases[] = {
        {"schemaVersion 2", [](auto& job) { job.schemaVersion = 2; }, {}, {}, {}},
        {"another modelID", [](auto& job) { job.modelID = "CM-x-2"; }, {}, {}, {}},
        {"another repository", [](auto& job) { job.repository = "example/other"; }, {}, {}, {}},
        {"another revision", [](auto& job) { job.revision = std::string(40, 'f'); }, {}, {}, {}},
        {"display name changed", {}, {}, [](auto& entry) { entry.displayName = "Example Model 2"; }, {}},
        {"empty acknowledgementVersion", [](auto& job) { job.acknowledgementVersion.clear(); }, {}, {}, {}},
        {"totalBytes not the manifest sum", [](auto& job) { job.totalBytes = 401; }, {}, {}, {}},
        {"retainedBytes -1", [](auto& job) { job.retainedBytes = -1; }, {}, {}, {}},
        {"retainedBytes total + 1", [](auto& job) { job.retainedBytes = 401; }, {}, {}, {}},
        {"state paused", {}, [](JSON& json) { json["state"] = "paused"; }, {}, {}},
        {"no updatedAt", {}, [](JSON& json) { json.erase("updatedAt"); }, {}, {}},
        {"updatedAt null", {}, [](JSON& json) { json["updatedAt"] = nullptr; }, {}, {}},
        {"totalBytes as text", {}, [](JSON& json) { json["totalBytes"] = "400"; }, {}, {}},
        {"staging missing", {}, {}, {}, [](const auto& staging) { std::filesystem::remove_all(staging); }},
        {"staging unsafe", {}, {}, {}, [](const auto& staging) { test::writeFile(staging / ".partial", "x"); }},
    };
    for (const Case& c : cases) {
        const test::TemporaryFolder folder;
        const std::filesystem::path root = folder.path();
        std::filesystem::create_directories(test::stagingFolder(model, root));
        ManagedModelDownloadJob job = fixtureJob(model);
        if (c.changeJob) c.changeJob(job);
        JSON json;
        {
            // The block ends the ISO-8601 scope before load runs, so load cannot lean on the date
            // form set here and must choose its own.
            const ScopedDateCodingForm dates(DateCodingForm::iso8601);
            json = toJSON(job);
        }
        if (c.changeText) c.changeText(json);
        // Always at the model's own name, so only the broken rule differs.
        const std::filesystem::path file = root / (std::string(".download-CM-x-1-") + test::fixtureRevision + ".json");
        const std::string text = json.dump(2);
        test::writeFile(file, text);
        // A copy is changed after the journal was made from the unaltered model, so the file
        // describes the old entry and load is asked about the new one.
        CuratedModel entry = model;
        if (c.changeCatalogueEntry) c.changeCatalogueEntry(entry);
        if (c.changeStaging) c.changeStaging(test::stagingFolder(model, root));

        EXPECT_EQ(ManagedModelDownloadJournal::load(entry, root), std::nullopt) << c.name;
        // An unusable journal is only ignored: load must not delete, repair or rewrite it.
        EXPECT_EQ(test::readFile(file), text) << c.name;
    }

    const test::TemporaryFolder folder;
    std::filesystem::create_directories(test::stagingFolder(model, folder.path()));
    ManagedModelDownloadJob valid = fixtureJob(model);
    // Equal to the total, which is still allowed: the upper bound is inclusive, and 401 in the
    // table above is the first value refused.
    valid.retainedBytes = 400;
    valid.state = ManagedModelDownloadJobState::needsAttention;  // state and retries are not judged
    valid.retryCount = 99;
    ManagedModelDownloadJournal::save(valid, folder.path());
    EXPECT_EQ(ManagedModelDownloadJournal::load(model, folder.path()), valid);

    // The valid journal is still in the folder, but a model without a revision cannot be matched
    // to it and must give nullopt, not an exception.
    CuratedModel unrevised = model;
    unrevised.revision.reset();
    EXPECT_EQ(ManagedModelDownloadJournal::load(unrevised, folder.path()), std::nullopt);
}

TEST(ManagedModelDownloadJournalTests, ReadsNoJournalThroughALinkOrPastOneMebibyte) {
    const CuratedModel model = fixtureModel("CM-x-1");
    const test::TemporaryFolder folder;
    const std::filesystem::path root = folder.path();
    std::filesystem::create_directories(test::stagingFolder(model, root));
    const std::filesystem::path file = root / (std::string(".download-CM-x-1-") + test::fixtureRevision + ".json");
    const std::string text = journalText(fixtureJob(model));

    // The link's target is a complete valid journal, so the link itself is the only reason to
    // refuse it.
    test::writeFile(folder / "elsewhere.json", text);
    std::filesystem::create_symlink(folder / "elsewhere.json", file);
    EXPECT_EQ(ManagedModelDownloadJournal::load(model, root), std::nullopt);
    std::filesystem::remove(file);

    // Trailing spaces are legal JSON whitespace, so padding changes the size and nothing else:
    // 1,048,576 bytes still load and one more byte does not. The subtraction relies on the text
    // being shorter than the limit.
    std::string padded = text + std::string(1048576 - text.size(), ' ');
    test::writeFile(file, padded);
    EXPECT_TRUE(ManagedModelDownloadJournal::load(model, root));
    test::writeFile(file, padded + " ");
    EXPECT_EQ(ManagedModelDownloadJournal::load(model, root), std::nullopt);

    std::filesystem::remove(file);
    // A directory under the journal's name must read as absent too, without an error.
    std::filesystem::create_directory(file);
    EXPECT_EQ(ManagedModelDownloadJournal::load(model, root), std::nullopt);
}

// A child rewrites the journal and the queue file, alternating between two versions, until it is
// killed; whenever that happens, each file must still be one whole version.
TEST(ManagedModelDownloadJournalTests, AKilledWriterLeavesEachFileAsOneOfItsTwoVersions) {
    const CuratedModel model = fixtureModel("CM-x-1");
    ManagedModelDownloadJob first = fixtureJob(model);
    ManagedModelDownloadJob second = first;
    // The second version differs in several fields and is much longer, so a mixture of both or a
    // cut-off file equals neither.
    second.retainedBytes = 250;
    second.state = ManagedModelDownloadJobState::retryScheduled;
    second.lastError = std::string(4000, 'e');  // long enough that a torn write would show
    second.nextRetryAt = test::fixtureDate("2025-06-01T10:00:00Z");
    ManagedModelDownloadQueueItem item{1, *UUID::parse("0C6A3F0E-1D2B-4C5D-8E9F-A0B1C2D3E4F5"), "CM-x-1", "example/model",
                                       test::fixtureRevision, ManagedModelDownloadJournal::manifestSHA256(model), "2025-01",
                                       test::fixtureDate("2025-06-01T09:00:00Z")};
    const std::vector<ManagedModelDownloadQueueItem> shortQueue{item};
    // Equal items are fine here because load returns duplicates as they are; they are dropped only
    // by restoredDownloadQueue.
    const std::vector<ManagedModelDownloadQueueItem> longQueue(200, item);

    for (int moment = 0; moment < 20; ++moment) {
        const test::TemporaryFolder folder;
        const std::filesystem::path root = folder.path();
        std::filesystem::create_directories(test::stagingFolder(model, root));
        // Both files exist before the fork, so even a child killed before its first write leaves a
        // complete version to load.
        ManagedModelDownloadJournal::save(first, root);
        ManagedModelDownloadQueueStore::save(shortQueue, root);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no end condition and runs until the signal arrives. Even rounds write
            // the longer versions and odd rounds the shorter ones, so the very first round already
            // changes what the parent saved.
            for (unsigned round = 0;; ++round) {
                ManagedModelDownloadJournal::save(round % 2 == 0 ? second : first, root);
                ManagedModelDownloadQueueStore::save(round % 2 == 0 ? longQueue : shortQueue, root);
            }
        }
        // The wait grows from 1,500 microseconds at moment 0 to 45,200 at moment 19 (1500 + 2300 *
        // 19), which spreads the kills over different points of the writing.
        std::this_thread::sleep_for(std::chrono::microseconds(1500 + 2300 * moment));
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or clean up.
        // Waiting for it below makes sure that no writer is left when the files are read.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        const auto journal = ManagedModelDownloadJournal::load(model, root);
        ASSERT_TRUE(journal) << "moment " << moment;
        // The two files are judged separately, since the kill can fall between the two saves and
        // leave the second journal beside the short queue.
        EXPECT_TRUE(*journal == first || *journal == second) << "moment " << moment;
        const auto queue = ManagedModelDownloadQueueStore::load(root);
        EXPECT_TRUE(queue == shortQueue || queue == longQueue) << "moment " << moment << ": " << queue.size();
    }
}

}  // namespace
}  // namespace korvel

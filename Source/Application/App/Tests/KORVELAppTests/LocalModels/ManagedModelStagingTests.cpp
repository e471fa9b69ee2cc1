/*
 * Checks how staged model files are named, accepted, measured and discarded on disk, with no
 * download involved. Most tests are tables: each row arranges a fresh temporary folder and
 * compares what the installer's static functions say about it. One rule runs through them: links,
 * entries outside the manifest and paths that would leave the folder are refused or left
 * uncounted. The discard test swaps in a file manager with scripted failures, which makes the
 * order of the removals visible.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "LocalModels/ManagedModelPaths.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

using test::fixtureModel;
using test::writeSizedFile;

TEST(ManagedModelPathsTests, JoinsOnlyPlainRelativeComponents) {
    struct Case {
        std::string path;
        // nullopt stands for a refusal. A bad path is turned down as a whole, not normalised into
        // a usable one.
        std::optional<std::string> joined;
    };
    // Only a component that is exactly "." or ".." is refused; "..a" and "b.." are ordinary names.
    // The last row passes a length of 3, because a plain literal would end at the zero byte and
    // test just "a".
    const Case cases[] = {
        {"a.bin", "/m/a.bin"},
        {"sub/c.bin", "/m/sub/c.bin"},
        {".hidden", "/m/.hidden"},
        {"..a/b..", "/m/..a/b.."},
        {"", std::nullopt},
        {"/etc/x", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"./a", std::nullopt},
        {"a/./b", std::nullopt},
        {"..", std::nullopt},
        {"sub/../../x", std::nullopt},
        {"a\\b", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto joined = ManagedModelPaths::joined("/m", c.path);
        // Compares strings and not paths, since path equality ignores doubled separators and could
        // hide a difference.
        EXPECT_EQ(joined ? std::optional<std::string>(joined->string()) : std::nullopt, c.joined) << c.path;
    }
    EXPECT_EQ(ManagedModelPaths::stagingDirectory(fixtureModel("CM-x"), "/m")->string(),
              std::string("/m/.install-CM-x-") + test::fixtureRevision);
    // The id and the revision each become part of one folder name, so a slash in either would move
    // the folder elsewhere and gives no path at all.
    EXPECT_EQ(ManagedModelPaths::stagingDirectory(fixtureModel("../x"), "/m"), std::nullopt);
    EXPECT_EQ(ManagedModelPaths::stagingDirectory(fixtureModel("a/b"), "/m"), std::nullopt);
    CuratedModel revisionWithSlash = fixtureModel("CM-x");
    revisionWithSlash.revision = "r/x";
    EXPECT_EQ(ManagedModelPaths::stagingDirectory(revisionWithSlash, "/m"), std::nullopt);
    EXPECT_EQ(ManagedModelPaths::journalFile(revisionWithSlash, "/m"), std::nullopt);
}

// The manifest is a.bin (100 bytes) and sub/c.bin (300 bytes) unless a row changes it.
TEST(ManagedModelStagingTests, StagingIsSafeOnlyWhenItHoldsNothingButManifestFilesWithinTheirSizes) {
    struct Case {
        const char* name;
        // Builds the row's layout. Its second argument lies beside staging and serves as the
        // target of links that lead out of it.
        std::function<void(const std::filesystem::path& staging, const std::filesystem::path& outside)> arrange;
        bool safe;
        // Empty for most rows. The loop tests it first, because calling an empty std::function
        // throws.
        std::function<void(CuratedModel&)> changeManifest = {};
    };
    using P = const std::filesystem::path&;
    // Rows differ from an acceptable layout in one respect, so a wrong answer points at one rule.
    // Partial and empty files are accepted, since a download may have stopped anywhere; one byte
    // over the size is not.
    const Case cases[] = {
        {"missing", [](P, P) {}, false},
        {"empty", [](P staging, P) { std::filesystem::create_directories(staging); }, true},
        {"exact and partial files", [](P staging, P) { writeSizedFile(staging / "a.bin", 100); writeSizedFile(staging / "sub/c.bin", 7); }, true},
        {"only the folder a file needs", [](P staging, P) { std::filesystem::create_directories(staging / "sub"); }, true},
        {"empty file", [](P staging, P) { writeSizedFile(staging / "a.bin", 0); }, true},
        {"file one byte over", [](P staging, P) { writeSizedFile(staging / "a.bin", 101); }, false},
        {"linked staging folder", [](P staging, P outside) {
             std::filesystem::create_directories(outside);
             std::filesystem::create_symlink(outside, staging);
         }, false},
        {"a link inside", [](P staging, P outside) {
             // The target has a listed name and the right size, so the link itself is the only
             // reason for refusal.
             writeSizedFile(outside / "a.bin", 100);
             std::filesystem::create_directories(staging);
             std::filesystem::create_symlink(outside / "a.bin", staging / "a.bin");
         }, false},
        {"a linked folder inside", [](P staging, P outside) {
             std::filesystem::create_directories(outside);
             std::filesystem::create_directories(staging);
             std::filesystem::create_directory_symlink(outside, staging / "sub");
         }, false},
        {"hidden leftover file", [](P staging, P) { writeSizedFile(staging / ".DS_Store", 1); }, false},
        {"file not in the manifest", [](P staging, P) { writeSizedFile(staging / "sub/b.bin", 1); }, false},
        {"folder leading to no manifest file", [](P staging, P) { std::filesystem::create_directories(staging / "a.bin.d"); }, false},
        {"folder where a file belongs", [](P staging, P) { std::filesystem::create_directories(staging / "a.bin"); }, false},
        {"a FIFO", [](P staging, P) {
             // An entry may have a listed name and still not be a regular file. Opening a FIFO to
             // read it could block until a writer appears.
             std::filesystem::create_directories(staging);
             ASSERT_EQ(::mkfifo((staging / "a.bin").c_str(), 0600), 0);
         }, false},
        {"a path listed twice", [](P staging, P) { std::filesystem::create_directories(staging); }, false,
         [](CuratedModel& model) { model.files.push_back(model.files.front()); }},
        {"an absolute path in the manifest", [](P staging, P) { std::filesystem::create_directories(staging); }, false,
         [](CuratedModel& model) { model.files.push_back({"/etc/x", 10, std::string(64, '0')}); }},
        {"a climbing path in the manifest", [](P staging, P) { std::filesystem::create_directories(staging); }, false,
         [](CuratedModel& model) { model.files.push_back({"sub/../../x", 10, std::string(64, '0')}); }},
        {"no revision", [](P staging, P) { std::filesystem::create_directories(staging); }, false,
         [](CuratedModel& model) { model.revision.reset(); }},
    };
    for (const Case& c : cases) {
        const test::TemporaryFolder folder;
        CuratedModel model = fixtureModel("CM-x-1");
        // Worked out before the manifest is changed: the "no revision" row would otherwise have no
        // folder name to arrange.
        const std::filesystem::path staging = test::stagingFolder(model, folder.path());
        c.arrange(staging, folder / "outside");
        if (c.changeManifest) c.changeManifest(model);
        EXPECT_EQ(ManagedModelInstaller::hasSafeStaging(model, folder.path()), c.safe) << c.name;
    }
}

TEST(ManagedModelStagingTests, MeasuresStagedBytesAsAFractionForPeopleAndAsRetainedBytesForJournals) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& staging, const std::filesystem::path& outside)> arrange;
        // nullopt means that no fraction is shown. A file that is merely absent counts as zero
        // bytes, but one that is empty, too long, a link or a folder takes the whole fraction
        // away.
        std::optional<double> fraction;
        // Sums the bytes of the usable files only. A complete "a" beside a 250-byte "sub/b" with a
        // limit of 200 gives 100, while the fraction is nullopt.
        std::int64_t retained;
    };
    using P = const std::filesystem::path&;
    // The sizes total 300, so 150 bytes give 0.5. Complete staging gives 0.999 and not 1.0,
    // because it is not installed yet.
    const Case cases[] = {
        {"nothing staged", [](P, P) {}, std::nullopt, 0},
        {"both complete", [](P s, P) { writeSizedFile(s / "a", 100); writeSizedFile(s / "sub/b", 200); }, 0.999, 300},
        {"only b, 150", [](P s, P) { writeSizedFile(s / "sub/b", 150); }, 0.5, 150},
        {"a complete, b empty", [](P s, P) { writeSizedFile(s / "a", 100); writeSizedFile(s / "sub/b", 0); }, std::nullopt, 100},
        {"a complete, b 250", [](P s, P) { writeSizedFile(s / "a", 100); writeSizedFile(s / "sub/b", 250); }, std::nullopt, 100},
        {"a as a link", [](P s, P o) {
             writeSizedFile(o / "a", 100);
             writeSizedFile(s / "sub/b", 100);
             std::filesystem::create_symlink(o / "a", s / "a");
         }, std::nullopt, 100},
        {"sub as a linked folder", [](P s, P o) {
             // The file behind the linked folder would fit the manifest; its 100 bytes are still
             // not counted, which leaves the 50 of "a".
             writeSizedFile(o / "b", 100);
             writeSizedFile(s / "a", 50);
             std::filesystem::create_directory_symlink(o, s / "sub");
         }, std::nullopt, 50},
        {"staging as a link", [](P s, P o) {
             writeSizedFile(o / "a", 100);
             std::filesystem::create_directory_symlink(o, s);
         }, std::nullopt, 0},
        {"a folder in a file's place", [](P s, P) { std::filesystem::create_directories(s / "a"); writeSizedFile(s / "sub/b", 20); }, std::nullopt, 20},
    };
    const CuratedModel model = fixtureModel("CM-x-1", {{"a", 100, std::string(64, 'a')}, {"sub/b", 200, std::string(64, 'b')}});
    for (const Case& c : cases) {
        const test::TemporaryFolder folder;
        c.arrange(test::stagingFolder(model, folder.path()), folder / "outside");
        EXPECT_EQ(ManagedModelInstaller::resumableProgress(model, folder.path()), c.fraction) << c.name;
        EXPECT_EQ(ManagedModelInstaller::resumableRetainedBytes(model, folder.path()), c.retained) << c.name;
    }

    const test::TemporaryFolder folder;
    writeSizedFile(folder / "outside/x", 50);
    // A manifest path that would name a file outside staging is never measured.
    CuratedModel escaping = fixtureModel("CM-x-1", {{"a", 100, std::string(64, 'a')}, {(folder / "outside/x").string(), 100, std::string(64, 'b')}});
    writeSizedFile(test::stagingFolder(escaping, folder.path()) / "a", 100);
    EXPECT_EQ(ManagedModelInstaller::resumableRetainedBytes(escaping, folder.path()), 100);
    // The total is 200 and only "a" counts, so 100/200. Measuring the outside file would give 150
    // bytes and 0.75.
    EXPECT_EQ(ManagedModelInstaller::resumableProgress(escaping, folder.path()), 0.5);

    CuratedModel unrevised = model;
    // Without a revision staging has no name. Measuring then answers "nothing", whereas discarding
    // in the same situation throws.
    unrevised.revision.reset();
    EXPECT_EQ(ManagedModelInstaller::resumableProgress(unrevised, folder.path()), std::nullopt);
    EXPECT_EQ(ManagedModelInstaller::resumableRetainedBytes(unrevised, folder.path()), 0);
    CuratedModel empty = fixtureModel("CM-x-1", {});
    // An empty manifest totals zero bytes, so there is no ratio to form.
    EXPECT_EQ(ManagedModelInstaller::resumableProgress(empty, folder.path()), std::nullopt);
}

// A file manager whose removals fail, or do nothing, for paths it is told about.
class ScriptedRemovals final : public FileManager {
public:
    std::function<bool(const std::filesystem::path&)> fails = [](const auto&) { return false; };
    std::function<bool(const std::filesystem::path&)> ignores = [](const auto&) { return false; };
    std::vector<std::filesystem::path> removed;

    void removeItem(const std::filesystem::path& path) override {
        // Tested before ignores, so a path that matches both fails.
        if (fails(path)) throw std::filesystem::filesystem_error("remove", path, std::make_error_code(std::errc::permission_denied));
        if (ignores(path)) return;
        removed.push_back(path);
        FileManager::removeItem(path);
    }
};

bool isJournal(const std::filesystem::path& path) { return path.extension() == ".json"; }

// The boolean says whether the journal must go. Staging is removed first either way, and failing
// to remove it is an error either way; a failure on the journal counts only when the flag is true.
TEST(ManagedModelStagingTests, DiscardRemovesStagingFirstAndFailsOnlyWhenTheJournalMustGo) {
    const CuratedModel model = fixtureModel("CM-x-1");
    // Gives each block its own folder with one staged file and a saved journal, so no block sees
    // what another left.
    struct Setup {
        test::TemporaryFolder folder;
        std::filesystem::path staging;
        std::filesystem::path journal;
        Setup(const CuratedModel& model) {
            staging = test::stagingFolder(model, folder.path());
            writeSizedFile(staging / "sub/c.bin", 10);
            ManagedModelDownloadJournal::save(test::fixtureJob(model), folder.path());
            journal = folder / (std::string(".download-CM-x-1-") + test::fixtureRevision + ".json");
        }
    };
    {
        Setup setup(model);
        ManagedModelInstaller::discardStaging(model, setup.folder.path(), true);
        EXPECT_FALSE(std::filesystem::exists(setup.staging));
        EXPECT_FALSE(std::filesystem::exists(setup.journal));
        ManagedModelInstaller::discardStaging(model, setup.folder.path(), true);  // nothing left is fine
    }
    {
        Setup setup(model);
        ScriptedRemovals files;
        files.fails = isJournal;
        EXPECT_TRUE(test::thrownError<std::filesystem::filesystem_error>(
            [&] { ManagedModelInstaller::discardStaging(model, setup.folder.path(), true, files); }));
        EXPECT_FALSE(std::filesystem::exists(setup.staging));
        EXPECT_TRUE(std::filesystem::exists(setup.journal));

        // Staging went in the call above, so it is made again to give the next call something to
        // remove. The same journal failure now passes without an error.
        writeSizedFile(setup.staging / "a.bin", 1);
        ManagedModelInstaller::discardStaging(model, setup.folder.path(), false, files);
        EXPECT_FALSE(std::filesystem::exists(setup.staging));
        EXPECT_TRUE(std::filesystem::exists(setup.journal));
    }
    {
        Setup setup(model);
        ScriptedRemovals files;
        files.ignores = isJournal;  // reports success but leaves the journal
        const auto error = test::thrownError<FileError>([&] { ManagedModelInstaller::discardStaging(model, setup.folder.path(), true, files); });
        ASSERT_TRUE(error);
        // Success of the removal call is not enough: the journal is looked for afterwards, and
        // finding it becomes an error that names its path.
        EXPECT_EQ(error->errorNumber(), EEXIST);
        EXPECT_EQ(error->path(), setup.journal);
    }
    {
        Setup setup(model);
        ScriptedRemovals files;
        // Lets only the journal be removed. It survives, so the discard stopped at staging and did
        // not go on to it.
        files.fails = [](const auto& path) { return !isJournal(path); };
        EXPECT_TRUE(test::thrownError<std::filesystem::filesystem_error>(
            [&] { ManagedModelInstaller::discardStaging(model, setup.folder.path(), false, files); }));
        EXPECT_TRUE(std::filesystem::exists(setup.journal)) << "nothing else is done after staging fails";
    }
    CuratedModel unrevised = model;
    unrevised.revision.reset();
    // Without a revision neither path can be formed, so the error is about the model's record and
    // not about the missing folder.
    const auto error = test::thrownError<CuratedModelCatalogueError>([&] { ManagedModelInstaller::discardStaging(unrevised, "/nowhere", true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CuratedModelCatalogueError::forModel(CuratedModelCatalogueError::Case::invalidInstallableRecord, "CM-x-1"));
}

}  // namespace
}  // namespace korvel

/*
 * Checks isInstalled, which decides from the installation record and the file sizes whether a
 * directory holds a given model. Each table case starts from a directory that passes and makes one
 * change, so a wrong answer points to a single rule. The second test covers a model without files,
 * file paths that lead out of the directory, and a model without a revision.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "Support/ManagedModelFixture.h"

namespace korvel {
namespace {

using test::fixtureModel;
using test::writeSizedFile;

// Gives the record that matches the model under schema 1. The revision is dereferenced, so the
// model must have one.
std::string recordText(const CuratedModel& model) {
    return installationRecordFileText({1, model.id, model.repository, *model.revision, "2025-06-01T09:15:30Z"});
}

TEST(ManagedModelInstallationCheckTests, TrueOnlyForAnExactRecordAndFilesOfTheirDeclaredSizes) {
    const CuratedModel model = fixtureModel("CM-x-1");
    using P = const std::filesystem::path&;
    // The second folder lies outside the model's directory and holds the targets for the cases
    // that use links.
    struct Case {
        const char* name;
        std::function<void(P directory, P outside)> change;
        bool installed;
    };
    const Case cases[] = {
        {"a match", [](P, P) {}, true},
        {"no record", [](P d, P) { std::filesystem::remove(d / "KORVELInstallation.json"); }, false},
        {"a linked record", [&](P d, P o) {
             // The linked record is correct in itself, so it is refused only for being reached
             // through a link.
             test::writeFile(o / "record.json", recordText(model));
             std::filesystem::remove(d / "KORVELInstallation.json");
             std::filesystem::create_symlink(o / "record.json", d / "KORVELInstallation.json");
         }, false},
        {"an empty record", [](P d, P) { test::writeFile(d / "KORVELInstallation.json", ""); }, false},
        {"a record of exactly 1,048,576 bytes", [&](P d, P) {
             // Spaces after the JSON do not alter its meaning, so this case and the next differ
             // only in size: 1,048,576 bytes is the largest record accepted.
             const std::string text = recordText(model);
             test::writeFile(d / "KORVELInstallation.json", text + std::string(1048576 - text.size(), ' '));
         }, true},
        {"a record of 1,048,577 bytes", [&](P d, P) {
             const std::string text = recordText(model);
             test::writeFile(d / "KORVELInstallation.json", text + std::string(1048577 - text.size(), ' '));
         }, false},
        {"schema 2", [&](P d, P) {
             test::writeFile(d / "KORVELInstallation.json",
                             installationRecordFileText({2, model.id, model.repository, *model.revision, "2025-06-01T09:15:30Z"}));
         }, false},
        {"another revision", [&](P d, P) {
             test::writeFile(d / "KORVELInstallation.json",
                             installationRecordFileText({1, model.id, model.repository, std::string(40, 'f'), "2025-06-01T09:15:30Z"}));
         }, false},
        {"another repository", [&](P d, P) {
             test::writeFile(d / "KORVELInstallation.json",
                             installationRecordFileText({1, model.id, "example/fork", *model.revision, "2025-06-01T09:15:30Z"}));
         }, false},
        {"a file one byte short", [](P d, P) { writeSizedFile(d / "sub/c.bin", 299); }, false},
        {"a file one byte long", [](P d, P) { writeSizedFile(d / "a.bin", 101); }, false},
        {"a missing file", [](P d, P) { std::filesystem::remove(d / "a.bin"); }, false},
        {"a file linked to one of its size", [](P d, P o) {
             // The target has the declared 100 bytes, so a size check that followed the link would
             // wrongly pass.
             writeSizedFile(o / "a.bin", 100);
             std::filesystem::remove(d / "a.bin");
             std::filesystem::create_symlink(o / "a.bin", d / "a.bin");
         }, false},
    };
    for (const Case& c : cases) {
        const test::TemporaryFolder folder;
        const std::filesystem::path directory = folder / "Models/CM-x-1";
        // Builds the complete installation first: the record, a.bin with 100 bytes and sub/c.bin
        // with 300. The case then spoils one part of it, so 299 and 101 in the table are each one
        // byte off.
        test::writeFile(directory / "KORVELInstallation.json", recordText(model));
        writeSizedFile(directory / "a.bin", 100);
        writeSizedFile(directory / "sub/c.bin", 300);
        std::filesystem::create_directories(folder / "outside");
        c.change(directory, folder / "outside");
        EXPECT_EQ(isInstalled(model, directory), c.installed) << c.name;
    }
}

TEST(ManagedModelInstallationCheckTests, AModelWithoutFilesNeedsOnlyTheRecordAndAnUnsafePathNeverPasses) {
    const test::TemporaryFolder folder;
    const std::filesystem::path directory = folder / "Models/CM-x-1";
    // With an empty file list there is nothing to measure, and the record alone decides.
    const CuratedModel bare = fixtureModel("CM-x-1", {});
    test::writeFile(directory / "KORVELInstallation.json", recordText(bare));
    EXPECT_TRUE(isInstalled(bare, directory));

    // This file exists with the declared size, so the two models below can fail only because of
    // their paths. Joining an absolute path to a directory yields the absolute path itself, and
    // ../../ from Models/CM-x-1 climbs to the same file.
    writeSizedFile(folder / "elsewhere.bin", 100);
    const CuratedModel escaping = fixtureModel("CM-x-1", {{(folder / "elsewhere.bin").string(), 100, std::string(64, 'a')}});
    EXPECT_FALSE(isInstalled(escaping, directory));
    const CuratedModel climbing = fixtureModel("CM-x-1", {{"../../elsewhere.bin", 100, std::string(64, 'a')}});
    EXPECT_FALSE(isInstalled(climbing, directory));

    // The directory still passes for the model with a revision; without one there is nothing to
    // compare with the record, and the answer must be false.
    CuratedModel unrevised = bare;
    unrevised.revision.reset();
    EXPECT_FALSE(isInstalled(unrevised, directory));
}

}  // namespace
}  // namespace korvel

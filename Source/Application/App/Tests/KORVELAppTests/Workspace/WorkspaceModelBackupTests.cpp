/*
 * Checks how the workspace names and writes model archives, how it treats selections and failures,
 * and whether data and settings backups survive a round trip. The model tests run on the fixture's
 * scripted engine, whose hook and call log show where work stopped, while the last two clear the
 * factory to use the default engine on real files. Progress goes through recorder() into the
 * shared reports list, which is cleared before a second operation whose first report matters. One
 * test forks a child process to see a permission error as an unprivileged user.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"

namespace korvel {
namespace {

using test::describe;
namespace fs = std::filesystem;

class WorkspaceModelBackupTests : public ::testing::Test, public test::MaintenanceFixture {
protected:
    // Creates an empty model folder, not real model files. addInstalled needs a string, so a
    // missing revision goes in as empty text and is then set back to nullopt in both the catalogue
    // entry and the returned copy.
    CuratedModel install(const std::string& id, std::optional<std::string> revision) {
        CuratedModel model = localModels->addInstalled(id, revision.value_or(""));
        localModels->catalogueValue->models.back().revision = revision;
        model.revision = revision;
        fs::create_directories(modelRoot / id);
        return model;
    }
    // Directory iteration has no fixed order, so the names are sorted before a test compares them
    // with a list.
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(WorkspaceModelBackupTests, ArchiveNamesAreSanitisedAndNeverReuseAnExistingFile) {
    // The slash and the space each become an underscore, giving a_b_c, and the missing revision
    // becomes "unknown". An unchanged slash would point into a subfolder.
    install("a/b c", std::nullopt);
    auto& model = makeLoadedWith(maintenanceCollaborators());
    // Takes the -2 name in advance. The first backup gets the plain name; the second finds both
    // the plain name and -2 in use and moves on to -3.
    test::writeFile(backups / "KORVEL-Model-a_b_c-unknown-2.zip", "someone else's");

    const auto first = run(model.writeInstalledModelBackups(backups, std::nullopt, recorder()));
    const auto second = run(model.writeInstalledModelBackups(backups, std::nullopt, recorder()));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].filename(), "KORVEL-Model-a_b_c-unknown.zip");
    EXPECT_EQ(second[0].filename(), "KORVEL-Model-a_b_c-unknown-3.zip");
    // The file that was there first must keep its contents, not just its name.
    EXPECT_EQ(test::readFile(backups / "KORVEL-Model-a_b_c-unknown-2.zip"), "someone else's");
}

TEST_F(WorkspaceModelBackupTests, AFolderWhoseEntriesCannotBeExaminedEndsTheNameSearchWithAFileError) {
    // Search permission binds only a user without root's rights: the check runs in a child that
    // becomes one, and reports the text it got through a pipe.
    const fs::path parent = backups / "Shared";
    const fs::path closed = parent / "Closed";
    fs::create_directories(closed);
    // Walks from Shared up to and including the fixture's folder, granting others the right to
    // pass through, so that Closed is the only one of these folders that can stop the child. The
    // loop ends when the path becomes shorter than the fixture's.
    for (fs::path open = parent; open.string().size() >= folder.path().string().size(); open = open.parent_path()) {
        fs::permissions(open, fs::perms::others_exec, fs::perm_options::add);
    }
    // Read and write without execute lets a user list names but not examine entries. The existence
    // check therefore fails with an error instead of answering that a name is free.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::others_write);
    CuratedModel model;
    model.id = "m1";
    model.revision = "r1";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the parent's exit handlers or gtest's
    // reporting a second time.
    if (child == 0) {
        ::close(fds[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change it. Exit status 3 tells the parent that the switch failed; a run that is not root
        // skips both calls.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string text = "no error";
        try {
            // If no error is raised, the path itself is sent and the parent's comparison fails.
            text = WorkspaceModel::modelBackupArchivePath(closed, model).string();
        } catch (const Error& error) {
            text = error.description();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string heard;
    // The limit of 30000 ms applies to each wait. The parent has closed its own write end, so the
    // child's exit shows up as end of file and read returns 0, which ends the loop early.
    pollfd readable{fds[0], POLLIN, 0};
    // Bounded: a search that never ends is killed and fails the test.
    while (::poll(&readable, 1, 30000) == 1) {
        char buffer[512];
        const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
        if (count <= 0) break;
        heard.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    // Until waitpid collects it, an exited child keeps its process ID, so the kill above cannot
    // hit an unrelated process.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Reports a failed change of user on its own, so that it is not mistaken for a wrong error
    // text.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "could not become an unprivileged user";
    // The message names the folder, not the archive name being tried.
    EXPECT_EQ(heard, "The file \u201CClosed\u201D couldn\u2019t be read: Permission denied.");
}

TEST_F(WorkspaceModelBackupTests, AnEmptySelectionStillChecksTheDestinationAndReportsZeroOfZero) {
    install("m1", "r1");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    // An empty set means no models, whereas nullopt in the other tests selects the installed ones.
    EXPECT_TRUE(run(model.writeInstalledModelBackups(backups, std::set<std::string>{}, recorder())).empty());
    // With no model to write, there are no reports between the first and the last.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].phase, "Checking backup disk space");
    EXPECT_EQ(reports[1].phase, "Model backups verified");
    EXPECT_EQ(reports[1].completed, 0u);
    EXPECT_EQ(reports[1].total, 0u);
    // A destination inside the managed library is refused even when nothing would be written
    // there.
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(modelRoot / "m1", std::set<std::string>{}, recorder()))),
              "Choose a backup folder outside KORVEL\u2019s managed model library.");
}

TEST_F(WorkspaceModelBackupTests, ASelectionNamingAModelNotInstalledFailsBeforeAnyFile) {
    install("m1", "r1");
    auto& model = makeLoadedWith(maintenanceCollaborators());
    // m1 is valid, yet one unknown name rejects the whole selection. The checks below show that
    // neither a file nor an engine call came first.
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(backups, std::set<std::string>{"m1", "gone"}, recorder()))),
              "The installed model list changed. Review the model selection and confirm again.");
    EXPECT_TRUE(filesIn(backups).empty());
    EXPECT_TRUE(engine->callLog().empty());
}

TEST_F(WorkspaceModelBackupTests, AFailureStopsTheLoopAndKeepsTheArchivesWrittenBeforeIt) {
    for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) install(id, std::string("rev-") + id);
    // The hook throws when the engine is asked for m3, so two archives are complete and m4 and m5
    // are never begun.
    engine->hook = [](const std::string& point) {
        if (point == "createModelBackup m3") throw KORVELBackupError::insufficientSpace();
    };
    auto& model = makeLoadedWith(maintenanceCollaborators());
    EXPECT_EQ(describe(failureOf(model.writeInstalledModelBackups(backups, std::nullopt, recorder()))),
              "There is insufficient available disk space for this backup or restore.");
    EXPECT_EQ(filesIn(backups), (std::vector<std::string>{"KORVEL-Model-m1-rev-m1.zip", "KORVEL-Model-m2-rev-m2.zip"}));
    std::vector<std::string> backingUp;
    for (const auto& report : reports) {
        EXPECT_NE(report.phase, "Model backups verified");
        // The count is the number of models finished before the one named. m3 is reported with 2
        // before its backup fails, so it appears here although it has no archive.
        if (report.phase == "Backing up models") backingUp.push_back(*report.detail + " " + std::to_string(*report.completed));
    }
    EXPECT_EQ(backingUp, (std::vector<std::string>{"m1 0", "m2 1", "m3 2"}));
}

TEST_F(WorkspaceModelBackupTests, TheDefaultEngineWritesARealDataBackupThatTheRestoreValidates) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", storageRoot.c_str());
    auto c = maintenanceCollaborators();
    c.backupServiceFactory = {};
    auto& model = makeLoadedWith(std::move(c));
    KORVELSession session = test::sampleSession("With a file", Date{1});
    KORVELAcceptedAttachment attachment = test::textAttachment("notes.txt");
    // The digest is taken from the same text that is stored on the next line, so the attachment's
    // record matches its managed copy.
    attachment.contentSHA256 = SHA256::hex("hello");
    KORVELManagedAttachmentStorage::writeManagedCopy(storageRoot, session.id, attachment.id, "notes.txt", "hello");
    session.attachments.push_back(attachment);
    const KORVELProject notebook = test::sampleNotebook("Work");
    onMain([&] {
        model.sessions.set({session});
        model.projects.set({notebook});
    });

    run(model.createDataBackup(backups / "data.zip", {true, true, true}, recorder()));
    const std::string test = "unzip -tq '" + (backups / "data.zip").string() + "' >/dev/null";
    const int status = std::system(test.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reports.back().phase, "Verifying written archive");
    // The flag has to drop when the backup ends; while it is set, model preparation does not
    // start.
    EXPECT_FALSE(onMain([&] { return model.isDataMaintenanceInProgress(); }));

    // The restore gets as far as the repository, which this fixture's store is not.
    reports.clear();
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "data.zip", recorder()))),
              "The required KORVEL persistence repository is unavailable. Nothing was deleted.");
    EXPECT_EQ(reports.front().phase, "Inspecting archive");
    // Ending on this phase shows that the archive was opened and its files were being validated
    // before the repository was found missing.
    EXPECT_EQ(reports.back().phase, "Validating files");
    // The restore failed, yet its temporary files must be gone.
    EXPECT_TRUE(fs::is_empty(storageRoot / "Temporary"));

    // Plain text under a .zip name must be recognised by its content and refused as an archive.
    test::writeFile(backups / "other.zip", "not an archive at all");
    EXPECT_EQ(describe(failureOf(model.restoreDataBackup(backups / "other.zip", recorder()))),
              KORVELBackupError::unsupportedArchive("Not a ZIP archive.").description());
}

TEST_F(WorkspaceModelBackupTests, TheDefaultEngineWritesASettingsBackupThatLoadsBackEqual) {
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", storageRoot.c_str());
    auto c = maintenanceCollaborators();
    c.backupServiceFactory = {};
    auto& model = makeLoadedWith(std::move(c));
    // Values are set in several fields, among them a list with fractional numbers, so that one
    // lost on the way would break the equality below.
    KORVELSystemSettingsSnapshot snapshot;
    snapshot.appearance = "Dark";
    snapshot.preferredModelID = "CM-abc";
    snapshot.userFriendlyName = "Ana";
    snapshot.readerVoiceProfiles = std::vector<ReaderVoiceProfile>{{UUID::random(), "Evening", "voice.en", 0.4F, 1.0F, 0.8F}};

    run(model.createSystemSettingsBackup(snapshot, backups / "settings.zip", recorder()));
    EXPECT_EQ(reports.front().phase, "Preparing System Settings backup");
    // Cleared so that front() is the first report of the load, not of the backup.
    reports.clear();
    EXPECT_EQ(run(model.loadSystemSettingsBackup(backups / "settings.zip", std::nullopt, recorder())), snapshot);
    EXPECT_EQ(reports.front().phase, "Inspecting archive");
    EXPECT_TRUE(fs::is_empty(storageRoot / "Temporary"));
}

}  // namespace
}  // namespace korvel

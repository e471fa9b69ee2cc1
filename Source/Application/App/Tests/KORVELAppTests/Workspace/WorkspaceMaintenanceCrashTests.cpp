/*
 * Checks what data maintenance leaves on disk when its process dies at a chosen moment. A test
 * seeds a temporary root, starts a child that runs one scenario over that root, kills it at a
 * point or once a file has grown far enough, and then reads the store and folders itself. Many
 * tests start a second child with the scenario "load" to see what the next start undoes or
 * removes. Parent and child share nothing but the root folder, four environment variables and a
 * pipe, so scenario and point names have to match on both sides.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELAttachmentStorageAudit.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Backup/KORVELArchiveBackupService.h"
#include "Backup/KORVELBackupSetManifestFile.h"
#include "Backup/KORVELJournaledDataRestore.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/ChildTestRun.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/MaintenanceFixture.h"
#include "Support/MaintenanceRecords.h"
#include "Support/ScriptedRuntimeServing.h"

extern char** environ;

namespace korvel {
namespace {

using test::sampleNotebook;
using test::sampleSession;
namespace fs = std::filesystem;

// A maintenance operation run in a child process of this test program, which stops it at a named
// point: the hook there writes the point's name to a pipe and blocks, and the test then kills the
// child with SIGKILL and inspects the store and the files it left.
//
// The child is this program started again with only MaintenanceCrashChild.Run selected and the
// scenario in its environment; without that environment the child test does nothing.
constexpr const char* scenarioVariable = "KORVEL_CRASH_SCENARIO";
constexpr const char* pointVariable = "KORVEL_CRASH_POINT";
constexpr const char* rootVariable = "KORVEL_CRASH_ROOT";
// Holds the number of the pipe's write end. The number is valid in the child because the
// descriptor is inherited across the program start.
constexpr const char* pipeVariable = "KORVEL_CRASH_FD";

// An unset variable and an empty one look the same to callers. The child test relies on this to
// end at once in an ordinary test run.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Does not return, so code after a call is reached only if no stop took place. The line goes out
// with a plain `write`, as buffered output could be lost when SIGKILL ends the process.
[[noreturn]] void announceAndBlock(const std::string& point) {
    const int fd = std::atoi(environment(pipeVariable).c_str());
    const std::string line = point + "\n";
    (void)::write(fd, line.data(), line.size());
    // `pause` returns when a signal handler has run, so the loop keeps the process in place until
    // it is killed.
    for (;;) ::pause();
}

fs::path storeURL(const fs::path& root) { return root / "Database" / "KORVEL.sqlite"; }

// The Sessions a voice copy reads from and writes to.
const UUID voiceSource = *UUID::parse("0A1B2C3D-0000-4000-8000-000000000001");
// Both Session IDs are constants because parent and child each build them on their own and have to
// name the same folders.
const UUID voiceTarget = *UUID::parse("0A1B2C3D-0000-4000-8000-000000000002");

// The source Session's files as attachment records, by file name.
std::vector<KORVELAcceptedAttachment> voiceSelection(const fs::path& root) {
    std::vector<KORVELAcceptedAttachment> selection;
    // Each attachment has a folder named after its ID, with the file inside; the ID is read back
    // from that name, so any other folder name here would break the parse.
    for (const auto& folder : fs::directory_iterator(root / "Sessions" / voiceSource.uuidString() / "Attachments")) {
        for (const auto& file : fs::directory_iterator(folder.path())) {
            const std::string bytes = test::readFile(file.path());
            KORVELAcceptedAttachment attachment;
            attachment.id = *UUID::parse(folder.path().filename().string());
            attachment.displayName = file.path().filename().string();
            attachment.byteCount = static_cast<std::int64_t>(bytes.size());
            attachment.contentSHA256 = SHA256::hex(bytes);
            selection.push_back(attachment);
        }
    }
    // Directory order is unspecified. Sorting makes "the second copy" the same file in each run:
    // b.wav out of a.wav, b.wav and c.wav.
    std::sort(selection.begin(), selection.end(), [](const auto& a, const auto& b) { return a.displayName < b.displayName; });
    return selection;
}

// The files an import child offers, under the test's root.
std::vector<fs::path> offeredFiles(const fs::path& root) { return {root / "Offered" / "a.txt", root / "Offered" / "b.txt", root / "Offered" / "c.txt"}; }

// The import service of the workspace model, stopping at the first removal of a journal record,
// which follows the save of the Session: "session-saved".
class SessionSavedStop final : public AttachmentImportService {
public:
    // Takes the real service so that both overrides can pass their calls on; with a point other
    // than "session-saved" the wrapper changes nothing.
    SessionSavedStop(std::shared_ptr<StorageRootAttachmentImportService> real, std::string point)
        : real_(std::move(real)), point_(std::move(point)) {}
    void removeManagedSessionCopies(const UUID& sessionID) override { real_->removeManagedSessionCopies(sessionID); }
    void removePendingAttachmentCommit(const UUID& attachmentID, const UUID& sessionID,
                                       const std::optional<fs::path>& applicationSupportOverride) override {
        // Announces before the record is removed. Stopping at the first removal therefore leaves
        // the journal records of all three imported files in place next to the saved Session.
        if (point_ == "session-saved") announceAndBlock(point_);
        real_->removePendingAttachmentCommit(attachmentID, sessionID, applicationSupportOverride);
    }

private:
    std::shared_ptr<StorageRootAttachmentImportService> real_;
    std::string point_;
};

// The file manager of a managed removal, stopping part-way through the deletion of the renamed
// folder: half of its files are gone when it announces "deleting".
class DeletionStop final : public FileManager {
public:
    void removeItem(const fs::path& path) override {
        // Folders without the removal prefix are deleted as usual, so the stop affects just the
        // renamed model folder.
        if (!path.filename().string().starts_with(".removal-")) return FileManager::removeItem(path);
        // The paths are collected before anything is deleted, since removing entries under a
        // running directory iterator gives unspecified results.
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        // Integer division rounds down. A model folder with 400 shards, its weights and its
        // installation record holds 402 files, so 201 go and 201 stay, along with the folder
        // itself.
        for (std::size_t index = 0; index < files.size() / 2; ++index) fs::remove(files[index]);
        announceAndBlock("deleting");
    }
};

// The catalogue's file list of the model folder `folder`: every regular file but its
// installation record.
std::vector<CuratedModelFile> sourceModelFiles(const fs::path& folder) {
    std::vector<CuratedModelFile> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // Paths are relative to the model folder with forward slashes, for example
        // "tokenizer/vocab.txt", so entries don't depend on where the folder lies.
        const std::string relative = item.path().lexically_relative(folder).generic_string();
        if (!item.is_regular_file() || relative == "KORVELInstallation.json") continue;
        const std::string bytes = test::readFile(item.path());
        files.push_back({relative, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
    }
    return files;
}

// The fixture members, such as `engine`, `restore` and `localModels`, are created inside the child
// process; the parent can't reach them and judges by the files alone.
class MaintenanceCrashChild : public ::testing::Test, public test::MaintenanceFixture {};

// Runs one scenario. The branches up to the reset build their own collaborators and nearly all end
// in `announceAndBlock`, so they don't reach the shared model built further down. When the
// requested point isn't met, the closing announcement of a branch, such as "finished" or
// "published", is what the parent hears, and its comparison with the expected line fails.
TEST_F(MaintenanceCrashChild, Run) {
    const std::string scenario = environment(scenarioVariable);
    if (scenario.empty()) return;
    const std::string point = environment(pointVariable);
    const fs::path root = environment(rootVariable);
    if (scenario == "voice") {
        // Three Voice Chat copies, stopped at the named step of the second.
        StorageRootAttachmentImportService service(root);
        VoiceAttachmentCopyHooks hooks;
        // Counts reserved folders, and so copies begun. The increment comes before the comparison,
        // so the point "folder-reserved" stops at the second reservation; the later steps are then
        // those of the second copy, with the first complete and the third not begun.
        auto reserved = std::make_shared<int>(0);
        hooks.observeStep = [point, reserved](std::string_view step, const UUID&) {
            if (step == "folder-reserved") ++*reserved;
            if (*reserved == 2 && step == point) announceAndBlock(point);
        };
        service.setVoiceCopyHooks(hooks);
        ThreadPool caller(1);
        (void)start(caller, service.prepareVoiceAttachmentCopies(voiceSelection(root), voiceSource, voiceTarget, root)).wait();
        // Reached when all three copies finished without a stop; the parent then hears "prepared"
        // in place of its point.
        announceAndBlock("prepared");
    }

    CoreDataSessionRepository::Options options;
    // A count of -1 means that counting is off, so store calls made while the model loads are
    // ignored. It is set to 0 just before the clear begins, and "store call 3" then stops at the
    // third call from there, before that call's work starts.
    auto storeCalls = std::make_shared<int>(-1);
    options.storeWorkWillStart = [storeCalls, point] {
        // Counts store calls once the clear has begun (the count starts at 0 there).
        if (*storeCalls < 0) return;
        if ("store call " + std::to_string(++*storeCalls) == point) announceAndBlock(point);
    };
    auto store = std::make_shared<CoreDataSessionRepository>(storeURL(root), false, options);
    engine->temporaryRoot = root / "Temporary";
    fs::create_directories(engine->temporaryRoot);
    // One hook serves the backup engine, the data restore and the model library. Their step names
    // therefore share a single name space, and a point stops whichever of them reaches it first.
    const auto blockAt = [point](const std::string& reached) {
        if (reached == point) announceAndBlock(reached);
    };
    engine->hook = blockAt;
    restore->hook = blockAt;
    localModels->hook = blockAt;
    localModels->modelRoot = root / "Models";
    // Registers as installed just those models whose folders the parent wrote into the root, so
    // the library agrees with the disk.
    for (const char* id : {"m1", "m2", "m3"}) {
        if (fs::exists(root / "Models" / id)) localModels->addInstalled(id, std::string("rev-") + id);
    }
    if (scenario == "set") {
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        auto& model = makeLoadedWith(std::move(c));
        // Backs up the settings and two models into "D". The points come from the fixture's hooks,
        // apart from "published", which is announced after the whole call has returned.
        run(model.backUpMaintenanceSet(root / "D", KORVELSystemSettingsSnapshot{}, {"m1", "m2"}, {}));
        announceAndBlock("published");
    }
    if (scenario == "real set" || scenario == "counted set") {
        // The production engine over the installed files; each catalogue entry lists the files
        // its folder holds.
        ::setenv("KORVEL_STORAGE_ROOT", root.c_str(), 1);
        for (CuratedModel& entry : localModels->catalogueValue->models) {
            for (const auto& item : fs::recursive_directory_iterator(root / "Models" / entry.id)) {
                const std::string relative = item.path().lexically_relative(root / "Models" / entry.id).generic_string();
                // The installation record is left out of the list, as it isn't part of the model's
                // own files.
                if (!item.is_regular_file() || relative == "KORVELInstallation.json") continue;
                const std::string bytes = test::readFile(item.path());
                entry.files.push_back({relative, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
            }
        }
        KORVELArchiveBackupService::Options engineOptions;
        // Compares whole step names. An archiver's start goes on with a process number, so it
        // can't be chosen as a point in this scenario.
        engineOptions.stepObserver = [point](std::string_view step) {
            if (step == point) announceAndBlock(point);
        };
        if (scenario == "counted set") {
            // Stops at the step whose number the point names, counting every step but an
            // archiver's start (a kill there would leave the archiver running).
            engineOptions.stepObserver = [point, count = std::make_shared<int>(0)](std::string_view step) {
                if (step.starts_with("archiver started")) return;
                if (std::to_string(++*count) == point) announceAndBlock(point);
            };
        }
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        c.backupServiceFactory = [engineOptions] { return std::make_unique<KORVELArchiveBackupService>(engineOptions); };
        auto& model = makeLoadedWith(std::move(c));
        // A setting is given a value so that the archived settings hold something chosen by the
        // test.
        KORVELSystemSettingsSnapshot snapshot;
        snapshot.appearance = "Dark";
        run(model.backUpMaintenanceSet(root / "D", snapshot, {"m1", "m2"}, {}));
        announceAndBlock("published");
    }
    if (scenario == "removal") {
        // The first catalogue entry is the model whose folder the test wrote, as nothing else is
        // added in this scenario.
        CuratedModel model = localModels->catalogueValue->models.front();
        DeletionStop files;
        (void)ManagedModelLifecycle::removeManagedInstallation(model, root / "Models", files);
        announceAndBlock("removed");
    }
    if (scenario == "single") {
        // Adding a model and then erasing it from `installed` leaves its catalogue entry behind.
        // The restore therefore knows m2 but doesn't find it installed.
        localModels->addInstalled("m2", "rev-m2");
        localModels->installed.erase("m2");
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        auto& model = makeLoadedWith(std::move(c));
        run(model.restoreModelBackup(root / "Backups" / "m2.zip", {}));
        announceAndBlock("finished");
    }
    if (scenario == "batch") {
        // Catalogue models that only the backups hold.
        for (const char* id : {"m2", "m3"}) {
            // A model that an earlier run already restored has its folder on disk and was
            // registered above; erasing it here would contradict the files.
            if (localModels->installed.contains(id)) continue;
            localModels->addInstalled(id, std::string("rev-") + id);
            localModels->installed.erase(id);
        }
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        auto& model = makeLoadedWith(std::move(c));
        // The preview reads the backups folder first, and the models it finds are what the batch
        // restore is given.
        const auto inventory = run(model.previewModelRestore(root / "Backups"));
        run(model.restoreModelBackups(inventory.models, {}));
        announceAndBlock("finished");
    }
    if (scenario == "real single" || scenario == "real batch") {
        // The production engine restores "Backups/m2.zip", made from "Source/m2", whose files the
        // catalogue entry lists; the child is killed from outside while it extracts.
        ::setenv("KORVEL_STORAGE_ROOT", root.c_str(), 1);
        localModels->addInstalled("m2", "rev-m2");
        localModels->installed.erase("m2");
        // The entry must list the files of "Source/m2" with sizes and digests, because the
        // production engine works on real content. The source folder has to exist before the child
        // starts.
        for (CuratedModel& entry : localModels->catalogueValue->models) {
            if (entry.id == "m2") entry.files = sourceModelFiles(root / "Source" / "m2");
        }
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        c.backupServiceFactory = [] { return std::make_unique<KORVELArchiveBackupService>(); };
        auto& model = makeLoadedWith(std::move(c));
        // Both ways of restoring the same archive use one set-up, so the parent can switch between
        // them by scenario name alone.
        if (scenario == "real single") {
            run(model.restoreModelBackup(root / "Backups" / "m2.zip", {}));
        } else {
            const auto inventory = run(model.previewModelRestore(root / "Backups"));
            run(model.restoreModelBackups(inventory.models, {}));
        }
        announceAndBlock("finished");
    }
    if (scenario == "reset") {
        auto c = maintenanceCollaborators();
        c.runtimeClient = std::make_shared<test::ScriptedRuntimeServing>();
        auto& model = makeLoadedWith(std::move(c));
        WorkspaceModel::FactoryResetRequest request;
        // Preferences live in a file under the root, so the parent can read them after the kill.
        request.defaults = std::make_shared<JSONFileUserDefaults>(root / "defaults.json");
        request.modelBackupDirectory = root / "Backups";
        run(model.resetToFactorySettings(request, {}));
    }
    // From here on the model works over the root's own database through `store`, where the
    // branches above used the fixture's repository.
    auto c = maintenanceCollaborators();
    c.repository = store;
    std::shared_ptr<StorageRootAttachmentImportService> imports;
    if (scenario == "import") {
        // The production import over this root, stopping at the named step of the second file.
        AttachmentImportOptions importOptions;
        // The IDs are collected as journal records are staged, and the stop needs exactly two of
        // them with the current step belonging to the second. The size is tested first, so
        // `back()` isn't called on an empty list. The ID goes in before the comparison, so
        // "journal-staged" itself can be the point.
        importOptions.stepObserver = [point, staged = std::make_shared<std::vector<UUID>>()](std::string_view step, const UUID& id,
                                                                                             std::int64_t) {
            if (step == "journal-staged") staged->push_back(id);
            if (staged->size() == 2 && staged->back() == id && step == point) announceAndBlock(point);
        };
        imports = std::make_shared<StorageRootAttachmentImportService>(root, std::move(importOptions));
        // The model gets the wrapper, while the import below calls the real service directly. The
        // wrapper matters later, when the model removes journal records after saving the Session.
        c.attachmentImportService = std::make_shared<SessionSavedStop>(imports, point);
    }
    if (scenario == "backup" || scenario == "load" || scenario == "real restore") {
        // The production engines over this root, its temporary root included; they stop at the
        // step named, whose text may go on with a process identifier.
        ::setenv("KORVEL_STORAGE_ROOT", root.c_str(), 1);
        // Matches the whole name or the name followed by a space. "archiver started" matches
        // "archiver started 1234", while "installed 1" doesn't match a step called "installed 10".
        // The full step is announced, so the parent can read the process number from it.
        const auto stopAt = [point](std::string_view step) {
            if (step == point || step.starts_with(point + " ")) announceAndBlock(std::string(step));
        };
        KORVELArchiveBackupService::Options engineOptions;
        engineOptions.stepObserver = stopAt;
        c.backupServiceFactory = [engineOptions] { return std::make_unique<KORVELArchiveBackupService>(engineOptions); };
        // The restore gets the same observer as the engine, so a point can lie in the extraction
        // or in the journalled installation that follows.
        c.dataRestore = std::make_shared<KORVELJournaledDataRestore>(stopAt);
    }
    auto& model = make(std::move(c));
    // The load comes before all remaining scenarios. It is also the "next start" that the tests
    // rely on for undoing restores and clearing leftovers.
    run(model.load());
    // A recovery message changes the announced line, so a parent that expects exactly "loaded"
    // also checks that the store opened without recovery.
    if (scenario == "load") announceAndBlock(onMain([&] { return model.sessionRecoveryMessage().has_value(); }) ? "loaded in recovery" : "loaded");
    if (scenario == "import") {
        const UUID sessionID = onMain([&] { return model.sessions().front().id; });
        const KORVELAttachmentImportResult result =
            run(imports->importFiles(offeredFiles(root), sessionID, {}, {KORVELModelInputModality::text}, std::nullopt, false, std::nullopt));
        // A failed assertion ends the test body and with it the child. The parent then doesn't get
        // its line, and its own check fails too.
        ASSERT_EQ(result.accepted.size(), 3u);
        // Saves the attachments into the Session and then removes their journal records.
        // "session-saved" lies between those two steps and "appended" after both.
        run(model.appendAttachmentsDurably(result.accepted, sessionID));
        announceAndBlock("appended");
    }
    if (scenario == "real restore") run(model.restoreDataBackup(root / "real-data.zip", {}));
    if (scenario == "backup") run(model.createDataBackup(root / "Out" / "data.zip", {true, true, true}, {}));
    if (scenario == "restore") {
        run(model.restoreDataBackup(root / "data.zip", {}));
    } else if (scenario == "clear") {
        *storeCalls = 0;
        run(model.clearLocalData({true, true, true}, root / "before-clear.zip", {}));
    }
    // Reached if the operation ran to its end without meeting the point, for example when a step
    // has been renamed on one side only.
    FAIL() << "the child passed " << point << " without stopping";
}

// Each test gets its own root folder, and the children work inside it. Since a child is killed and
// not closed, the state that the checks read is whatever had reached the file system by then.
class WorkspaceMaintenanceCrashTests : public ::testing::Test {
protected:
    // Runs `scenario` in a child that stops at `point`, kills it there and reaps it. Fails the
    // test when the child ends or stays silent instead.
    void runAndKill(const std::string& scenario, const std::string& point) {
        std::string heard;
        runAndKill(scenario, point, heard);
        // The assertion returns from this helper alone; the calling test goes on to its own
        // checks, which then show what was on disk.
        ASSERT_EQ(heard, point + "\n") << "the child did not stop at " << point;
    }
    // The same for a point whose announcement may go on after a space; `heard` gets the line.
    void runAndKill(const std::string& scenario, const std::string& point, std::string& heard) { runAndKill(scenario, point, heard, {}); }
    // The same, calling `beforeKill` with the line heard while the child still waits there.
    void runAndKill(const std::string& scenario, const std::string& point, std::string& heard,
                    const std::function<void(const std::string&)>& beforeKill) {
        int readEnd = -1;
        const pid_t child = spawnChild(scenario, point, readEnd);
        // The line is appended, so a caller has to pass an empty string for each run; a reused one
        // would still start with the earlier line.
        heard += test::readFirstLine(readEnd);
        // The callback runs only for a complete line. A child that died while silent gives no line
        // end, and there would be nothing to wait on.
        if (beforeKill && heard.find('\n') != std::string::npos) beforeKill(heard);
        // Killing comes after the callback, so whatever the callback waits for happens while the
        // child stands still at its point.
        test::killAndReap(child);
    }
    // Runs `scenario` in a child that stops nowhere and kills it once `ready` holds, polled every
    // millisecond; a child that ends first is only reaped. True when it was killed.
    bool runAndKillWhen(const std::string& scenario, const std::function<bool()>& ready) {
        int readEnd = -1;
        // An empty point matches none of the named steps, so the child runs at full speed and the
        // moment of the kill is decided by `ready` alone.
        const pid_t child = spawnChild(scenario, "", readEnd);
        ::close(readEnd);
        bool killed = false;
        int status = 0;
        // At least a millisecond passes per poll, so 60000 polls give the child a minute or more.
        // After that it is killed anyway, but the result stays false, as the wanted state wasn't
        // seen.
        for (int polls = 0; polls < 60000; ++polls) {
            if (ready()) {
                killed = ::kill(child, SIGKILL) == 0;
                break;
            }
            // `WNOHANG` makes this a check without waiting. Once it has returned the child's
            // number the child is reaped, so the function must not wait for it again.
            if (::waitpid(child, &status, WNOHANG) == child) return false;
            ::usleep(1000);
        }
        if (!killed) ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return killed;
    }
    pid_t spawnChild(const std::string& scenario, const std::string& point, int& readEnd) {
        int fds[2];
        // Both ends start as close-on-exec, and the flag is then cleared on the write end. A read
        // end kept open in the child would serve no purpose there.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Only the write end crosses into the child.
        EXPECT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
        // These strings own the memory that `envp` points into, so the list has to be complete
        // before the pointers are taken; a later addition could move the strings.
        std::vector<std::string> variables = {std::string(scenarioVariable) + "=" + scenario, std::string(pointVariable) + "=" + point,
                                              std::string(rootVariable) + "=" + root.path().string(),
                                              std::string(pipeVariable) + "=" + std::to_string(fds[1])};
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        // The inherited variables come after the new ones. `getenv` in glibc returns the first
        // match, so the child's own values win if a name occurs twice.
        for (char** item = environ; *item != nullptr; ++item) envp.push_back(*item);
        envp.push_back(nullptr);
        // Resolves to the running test program itself, so parent and child are built from the same
        // code and agree on scenario and step names.
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=MaintenanceCrashChild.Run";
        char* argv[] = {program.data(), filter.data(), nullptr};
        pid_t child = 0;
        EXPECT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        ::close(fds[1]);
        // By now the parent has closed its copy of the write end. Otherwise the child's death
        // wouldn't end the stream, and a read for a line that never comes would go on waiting.
        readEnd = fds[0];
        return child;
    }

    void seedStore(const KORVELDataStoreSnapshot& records) {
        // The repository is local to this call, so it is gone before a child opens the same
        // database. Notebooks and folders are saved ahead of the Sessions.
        CoreDataSessionRepository store(storeURL(root.path()), false);
        for (const auto& notebook : records.projects) store.save(notebook);
        for (const auto& folder : records.folders) store.save(folder);
        for (const auto& session : records.sessions) store.save(session);
    }
    // Opens the store afresh on each call, so the answer comes from what the killed child left in
    // the database.
    KORVELDataStoreSnapshot stored() { return CoreDataSessionRepository(storeURL(root.path()), false).dataSnapshot(); }

    test::TemporaryFolder root;
};

TEST_F(WorkspaceMaintenanceCrashTests, AKilledRestoreLeavesTheOriginalOrTheReplacementAndAJournalThatCanUndoIt) {
    const KORVELProject before = sampleNotebook("Before");
    // Copied with its ID, so the replacement changes the existing Notebook's name and doesn't add
    // a second Notebook.
    KORVELProject after = before;
    after.name = "After";
    const KORVELSession untouched = sampleSession("Untouched", Date{1});
    const KORVELSession added = sampleSession("Added", Date{2});
    const KORVELDataStoreSnapshot replacement{{added}, {after}, {}};
    for (const std::string point : {"staged", "installing Attachments/a.txt", "committing", "committed"}) {
        // Each point starts from the same state. A journal left by the previous kill would
        // otherwise be found as pending again and spoil the count below.
        fs::remove_all(root.path() / "Database");
        fs::remove_all(root.path() / "Attachments");
        fs::remove_all(root.path() / "RestoreTransactions");
        seedStore({{untouched}, {before}, {}});
        test::writeFile(root.path() / "Attachments" / "a.txt", "original a");
        fs::remove(root.path() / "data.zip");
        test::writeFakeDataBackup(root.path() / "data.zip", replacement, {{"Attachments/a.txt", "new a"}, {"Attachments/b.txt", "new b"}});

        runAndKill("restore", point);

        const KORVELDataStoreSnapshot now = stored();
        // The scope covers the records that the backup concerns. Limiting the store to it leaves
        // out the Session that the restore must not touch, so what remains is either the old
        // Notebook alone or the full replacement.
        const KORVELDataRestoreScope scope(replacement);
        const KORVELDataStoreSnapshot scoped = now.limited(scope);
        const bool original = scoped.hasSameRecords(KORVELDataStoreSnapshot{{}, {before}, {}});
        const bool replaced = scoped.hasSameRecords(replacement);
        EXPECT_TRUE(original || replaced) << point;
        // One Session lies outside the scope in both outcomes: 1 - 0 = 1 if the original stands,
        // and 2 - 1 = 1 if the replacement was written.
        EXPECT_EQ(now.sessions.size() - scoped.sessions.size(), 1u) << point;
        EXPECT_TRUE(std::find(now.sessions.begin(), now.sessions.end(), untouched) != now.sessions.end()) << point;

        std::vector<KORVELRecoverableDataRestore::Prepared> pending = test::FileDataRestore().pending(root.path());
        // If the replacement is in the store and its journal is still there, that journal has to
        // hold the original records, as they are what an undo would write back.
        if (replaced && !pending.empty()) {
            EXPECT_TRUE(pending.front().journal.original.hasSameRecords(KORVELDataStoreSnapshot{{}, {before}, {}})) << point;
        }
        // Before the store is changed the original has to stand, with exactly one journal waiting
        // to be undone.
        if (point == "staged" || point == "installing Attachments/a.txt") {
            EXPECT_TRUE(original) << point;
            ASSERT_EQ(pending.size(), 1u) << point;
        }
        // The point "committing" is announced after the records have been replaced and before the
        // restore is finished, so the replacement is expected already.
        if (point == "committing") {
            EXPECT_TRUE(replaced) << point;
        }
    }
}

// The SHA-256 of every file below `folder`, by path.
std::map<std::string, std::string> digestsBelow(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    if (!fs::exists(folder)) return digests;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Keys are relative to the folder, so two states of a tree can be compared as maps: an
        // added, missing or changed file each makes them unequal. A folder that doesn't exist
        // gives an empty map.
        if (entry.is_regular_file()) digests[fs::relative(entry.path(), folder).string()] = SHA256::hex(test::readFile(entry.path()));
    }
    return digests;
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledVoiceCopyLeavesStagedRecordsForReviewAndOnlyCopiesThatMatchThem) {
    std::vector<KORVELAttachmentReference> sourceReferences;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        // 300000 equal letters plus the name, so "a.wav" has 300005 bytes. The letter differs from
        // file to file, so a copy stored under the wrong record would show in its digest.
        const std::string bytes = std::string(300000, name[0]) + name;
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), voiceSource, attachment.id, name, bytes);
        sourceReferences.push_back(KORVELAttachmentReference::transmittedReference(attachment));
    }
    const KORVELAttachmentStorageAudit sourceAudit = auditManagedSessionStorageNow(sourceReferences, voiceSource, root.path());
    // Confirms that the source is sound before any child runs; the same audit and digests are
    // compared again after each kill.
    ASSERT_EQ(sourceAudit.verifiedAttachmentCount, 3);
    const auto sourceFiles = digestsBelow(root.path() / "Sessions" / voiceSource.uuidString());
    const fs::path attachments = root.path() / "Sessions" / voiceTarget.uuidString() / "Attachments";

    for (const std::string point : {"folder-reserved", "record-staged", "temporary-written", "copy-published"}) {
        // Clears just the target Session. The source stays as it is through all four points, so
        // damage from any of them would be noticed.
        fs::remove_all(root.path() / "Sessions" / voiceTarget.uuidString());
        runAndKill("voice", point);

        const std::vector<PendingAttachmentCommit> records = KORVELManagedAttachmentStorage::pendingAttachmentCommits(voiceTarget, root.path());
        // The first copy has its record at all four points. At "folder-reserved" the second has
        // none yet, which gives 1; from "record-staged" on there are 2.
        EXPECT_EQ(records.size(), point == "folder-reserved" ? 1u : 2u) << point;
        std::map<KORVELAttachmentStorageIssue::Kind, std::size_t> kinds;
        for (const auto& issue : auditManagedSessionStorageNow({}, voiceTarget, root.path()).issues) ++kinds[issue.kind];
        using Kind = KORVELAttachmentStorageIssue::Kind;
        // The audit is given no references, as the target Session was never saved with these
        // attachments. Each staged record then counts as an interrupted commit.
        EXPECT_EQ(kinds[Kind::interruptedMetadataCommit], records.size()) << point;
        EXPECT_EQ(kinds[Kind::invalidManagedEntry], 0u) << point;
        // The second copy's folder is reserved before its record is staged.
        EXPECT_EQ(kinds[Kind::orphanedManagedCopy], point == "folder-reserved" ? 1u : 0u) << point;

        std::size_t published = 0;
        for (const PendingAttachmentCommit& record : records) {
            for (const auto& entry : fs::directory_iterator(attachments / record.attachmentID.uuidString())) {
                const std::string name = entry.path().filename().string();
                // Names with a leading dot are temporary files still being written, so they don't
                // count as published copies.
                if (name.starts_with(".")) continue;
                ++published;
                EXPECT_EQ(name, record.relativeFileName) << point;
                EXPECT_EQ(SHA256::hex(test::readFile(entry.path())), record.contentSHA256) << point << " " << name;
            }
        }
        // The first copy is complete each time. The second adds to it only once its temporary file
        // has been given its final name, so 2 is expected at "copy-published" and 1 before.
        EXPECT_EQ(published, point == "copy-published" ? 2u : 1u) << point;

        EXPECT_EQ(auditManagedSessionStorageNow(sourceReferences, voiceSource, root.path()), sourceAudit) << point;
        EXPECT_EQ(digestsBelow(root.path() / "Sessions" / voiceSource.uuidString()), sourceFiles) << point;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledDataBackupLeavesNoArchiveOrAVerifiedOneAndNothingOfItselfAfterTheNextStart) {
    KORVELSession session = sampleSession("With files", Date{1});
    for (const char* name : {"a.txt", "b.bin"}) {
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        const std::string bytes = std::string("bytes of ") + name;
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    const KORVELProject notebook = sampleNotebook("Work");
    seedStore({{session}, {notebook}, {}});
    const KORVELDataStoreSnapshot records = stored();
    // Taken after `stored()` has opened the database once, so this later comparison of raw bytes
    // starts from a database that has already been read.
    const std::string storeBytes = test::readFile(storeURL(root.path()));
    const auto managedFiles = digestsBelow(root.path() / "Sessions");
    const fs::path destination = root.path() / "Out" / "data.zip";

    // Orphaned archivers come to this process, which collects them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The points follow the archive from the start of the archiver process to its final name. In
    // the first, a separate process may still be alive after the kill and has to be dealt with
    // before the files are checked.
    for (const std::string point : {"archiver started", "written archive verified", "archive synced", "archive renamed"}) {
        fs::remove_all(root.path() / "Out");
        std::string heard;
        runAndKill("backup", point, heard);
        ASSERT_TRUE(heard.starts_with(point)) << heard;
        if (point == "archiver started") {
            // The announced line reads like "archiver started 1234". Skipping the 16 characters of
            // the point and one space leaves the number, and `atoi` stops at the line end.
            const pid_t archiver = std::atoi(heard.substr(point.size() + 1).c_str());
            // Has to hold before the signal is sent: `kill` with process number 0 would reach the
            // whole process group of this test.
            ASSERT_GT(archiver, 0) << heard;
            ::kill(archiver, SIGKILL);
            int status = 0;
            // Waiting for a process that this one didn't start works because orphans are handed to
            // it as the subreaper. Once it is collected, nothing is writing to the staging files
            // any more.
            EXPECT_EQ(::waitpid(archiver, &status, 0), archiver);
        }

        // The archive appears under its own name by a rename, so a kill at any of the earlier
        // points must leave nothing at the destination.
        EXPECT_EQ(fs::exists(destination), point == "archive renamed") << point;
        if (fs::exists(destination)) {
            KORVELArchiveBackupService::Options options;
            options.applicationSupportRootOverride = root.path();
            // Validation unpacks into its own folder, so it doesn't mix with the leftovers in
            // "Temporary" that are examined below.
            options.temporaryRootOverride = root.path() / "Check";
            const auto validated = KORVELArchiveBackupService(options).validateDataBackup(destination, KORVELMaintenanceOperation::dataRestore, {});
            EXPECT_EQ(validated.manifest.sessions, std::vector<KORVELSession>{session}) << point;
            fs::remove_all(root.path() / "Check");
        }
        EXPECT_TRUE(stored().hasSameRecords(records)) << point;
        EXPECT_EQ(test::readFile(storeURL(root.path())), storeBytes) << point;
        EXPECT_EQ(digestsBelow(root.path() / "Sessions"), managedFiles) << point;

        // Proves that there is something to clean up; without it the empty folder after the next
        // start would say nothing.
        EXPECT_FALSE(fs::is_empty(root.path() / "Temporary")) << point << ": the killed run left its payload folder";
        runAndKill("load", "loaded");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(root.path() / "Temporary")) left.push_back(entry.path().filename().string());
        EXPECT_TRUE(left.empty()) << point << ": " << (left.empty() ? "" : left.front());
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The hidden staging folders in `folder`, by name.
std::vector<fs::path> pendingFoldersIn(const fs::path& folder) {
    // The iterator throws if `folder` doesn't exist, so callers create it first.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".KORVEL-Backup-Pending-")) found.push_back(entry.path());
    }
    return found;
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledDataBackupTakesItsArchiverAlongAndTheNextStartRemovesItsStagingFolder) {
    // 320 MiB of incompressible bytes: the archiver is still writing when its parent is killed.
    std::string bytes(320U << 20, '\0');
    std::mt19937_64 random(209);
    for (std::size_t offset = 0; offset + 8 <= bytes.size(); offset += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + offset, &word, 8);
    }
    KORVELSession session = sampleSession("Large file", Date{1});
    KORVELAcceptedAttachment attachment;
    attachment.id = UUID::random();
    attachment.displayName = "noise.bin";
    attachment.byteCount = static_cast<std::int64_t>(bytes.size());
    attachment.contentSHA256 = SHA256::hex(bytes);
    KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, attachment.displayName, bytes);
    bytes = {};
    session.attachments.push_back(attachment);
    seedStore({{session}, {}, {}});
    const fs::path out = root.path() / "Out";
    // Created ahead of the child, because the callback lists this folder straight after the
    // archiver has been announced and the staging folder may not be there yet.
    fs::create_directories(out);
    // A folder of that name that no run of this root recorded belongs to someone else.
    const fs::path foreign = out / (".KORVEL-Backup-Pending-" + UUID::random().uuidString());
    test::writeFile(foreign / "Backup.zip", "not ours");

    // The killed program's archiver comes to this process once orphaned, which collects it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t archiver = 0;
    std::string heard;
    // The callback gets the line while the child stands still, but the archiver is a process of
    // its own and goes on writing. The child is killed as soon as the callback returns.
    runAndKill("backup", "archiver started", heard, [&](const std::string& line) {
        archiver = std::atoi(line.substr(std::string("archiver started ").size()).c_str());
        // Killed only once the archiver is writing, so it runs its own program by then.
        for (int polls = 0; polls < 3000; ++polls) {
            for (const fs::path& staging : pendingFoldersIn(out)) {
                if (staging == foreign) continue;
                for (const auto& entry : fs::directory_iterator(staging)) {
                    // The error code keeps the check from throwing if a file is renamed or removed
                    // between listing and measuring it.
                    std::error_code error;
                    if (entry.is_regular_file(error) && entry.file_size(error) > 0) return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Records the failure without leaving `runAndKill`, so the child is still killed and
        // reaped.
        ADD_FAILURE() << "the archiver wrote nothing";
    });
    ASSERT_TRUE(heard.starts_with("archiver started ")) << heard;
    ASSERT_GT(archiver, 0) << heard;
    // Left to itself it would finish the archive and exit normally.
    int status = 0;
    EXPECT_EQ(::waitpid(archiver, &status, 0), archiver);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The archiver has to have died by SIGKILL. This test sends that signal to the child only, so
    // an archiver that exited normally would have outlived its parent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the archiver outlived its program: status " << status;
    // Two folders: the foreign one and the one of the killed run. A single one would mean that the
    // staging folder was already gone, and the check after the load would prove nothing.
    EXPECT_EQ(pendingFoldersIn(out).size(), 2u) << "the killed run's staging folder stays until the next start";

    runAndKill("load", "loaded");
    // The next start removes the staging folder that the killed run had recorded and leaves the
    // other alone, though their names follow the same pattern.
    EXPECT_EQ(pendingFoldersIn(out), std::vector<fs::path>{foreign});
    EXPECT_EQ(test::readFile(foreign / "Backup.zip"), "not ours");
    EXPECT_TRUE(fs::is_empty(root.path() / "Temporary"));
    EXPECT_FALSE(fs::exists(root.path() / "PendingArchiveStaging.json"));

    KORVELArchiveBackupService::Options options;
    options.applicationSupportRootOverride = root.path();
    KORVELArchiveBackupService service(options);
    // A fresh backup to the same destination shows that the cleanup left nothing that stands in
    // its way, and that a finished run removes its own staging folder.
    service.createDataBackup(out / "data.zip", {true, true, true}, {}, {}, {session}, {});
    EXPECT_EQ(service.validateDataBackup(out / "data.zip", KORVELMaintenanceOperation::dataRestore, {}).manifest.sessions,
              std::vector<KORVELSession>{session});
    EXPECT_EQ(pendingFoldersIn(out), std::vector<fs::path>{foreign});
}

// Every file below `folder` whose name starts with `prefix`.
std::vector<fs::path> filesNamed(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    // Errors end the walk quietly, since folders can vanish while a child is working in them. The
    // result is then what was found up to that point, and a missing folder gives an empty list.
    // Folders with a matching name are returned as well.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    }
    return found;
}

TEST_F(WorkspaceMaintenanceCrashTests, ARestoreKilledAnywhereLeavesOneWholeStateAndNoHiddenCopyAfterTheNextStart) {
    constexpr std::size_t fileBytes = 8U << 20;
    const auto bytesOf = [](char fill, std::uint64_t seed) {
        std::string bytes(fileBytes, fill);
        std::mt19937_64 random(seed);
        // One random word for each 4096 bytes, 2048 words in 8 MiB. This is enough to make
        // contents with different seeds differ, at far less cost than filling the whole file.
        for (std::size_t offset = 0; offset + 8 <= bytes.size(); offset += 4096) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + offset, &word, 8);
        }
        return bytes;
    };
    const KORVELProject notebook = sampleNotebook("Work");
    KORVELSession session = sampleSession("As backed up", Date{10});
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        // Seed 1 marks the backed-up content; `arrange` writes the same files with seed 2. Both
        // have the same size, so only the digests tell them apart.
        const std::string bytes = bytesOf(name[0], 1);
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = root.path();
        // Keeps the engine's working files out of "Temporary", which has to show only what the
        // children leave there.
        options.temporaryRootOverride = root.path() / "Check";
        KORVELArchiveBackupService(options).createDataBackup(root.path() / "real-data.zip", {true, true, true}, {notebook}, {}, {session}, {});
        fs::remove_all(root.path() / "Check");
    }
    const auto backedUpFiles = digestsBelow(root.path() / "Sessions");
    const KORVELDataStoreSnapshot backedUp{{session}, {notebook}, {}};
    // Same ID as the backed-up Session but a changed title and date, so the store tells whether
    // the restore took effect or was undone.
    KORVELSession edited = session;
    edited.title = "Edited since";
    edited.updatedAt = Date{20};
    const auto arrange = [&] {
        for (const char* folder : {"Database", "Sessions", "RestoreTransactions", "Temporary"}) fs::remove_all(root.path() / folder);
        seedStore({{edited}, {notebook}, {}});
        for (const auto& attachment : session.attachments) {
            KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, attachment.displayName,
                                                             bytesOf(attachment.displayName[0], 2));
        }
    };
    // Run once before the loop to take the two references. `arrange` writes the same records and
    // bytes each time, so they hold for all 30 runs.
    arrange();
    const KORVELDataStoreSnapshot before = stored();
    const auto filesBefore = digestsBelow(root.path() / "Sessions");

    // Kill points spread over the whole run by the progress seen on disk: part-way through the
    // extraction, through each staged copy ("New/", "Original/") and through each installing
    // temporary, at a fifth to four fifths of a file.
    const fs::path sessionFolder = root.path() / "Sessions" / session.id.uuidString() / "Attachments";
    std::size_t killed = 0;
    for (int run = 0; run < 30; ++run) {
        arrange();
        // The run number is split into three choices. Run 17 gives stage 1, attachment 17 / 4 % 3
        // = 1, which is b.bin, and 17 / 12 + 1 = 2 fifths of 8 MiB, or 3355443 bytes.
        const int stage = run % 4;
        const auto& attachment = session.attachments[static_cast<std::size_t>(run / 4) % 3];
        const std::uintmax_t reached = fileBytes * static_cast<std::uintmax_t>(run / 12 % 4 + 1) / 5;
        const auto grown = [reached](const std::vector<fs::path>& paths) {
            for (const fs::path& path : paths) {
                std::error_code error;
                // `file_size` returns the largest possible value when it fails, which would pass
                // the comparison, so the error has to be tested as well.
                if (fs::file_size(path, error) >= reached && !error) return true;
            }
            return false;
        };
        const bool wasKilled = runAndKillWhen("real restore", [&] {
            switch (stage) {
                case 0: return grown(filesNamed(root.path() / "Temporary", attachment.displayName));
                case 1: return grown(filesNamed(root.path() / "RestoreTransactions", attachment.displayName));
                case 2: {
                    for (const fs::path& path : filesNamed(root.path() / "RestoreTransactions", attachment.displayName)) {
                        // The search by name alone finds both staged copies, so this stage looks
                        // at the path to wait for the copy of the existing file.
                        if (path.string().find("/Original/") != std::string::npos && grown({path})) return true;
                    }
                    return false;
                }
                default: return grown(filesNamed(sessionFolder / attachment.id.uuidString(), ".KORVEL-Restore-"));
            }
        });
        killed += wasKilled ? 1 : 0;
        std::string heard;
        runAndKill("load", "loaded", heard);
        // Compared in full, as "loaded in recovery" begins the same way and must not pass.
        EXPECT_EQ(heard, "loaded\n") << run;

        const KORVELDataStoreSnapshot now = stored();
        const bool restored = now.hasSameRecords(backedUp);
        EXPECT_TRUE(restored || now.hasSameRecords(before)) << run;
        // The files have to match the records: restored records with restored files, or the
        // earlier records with the earlier files. A mixture of the two fails here even if each
        // half is sound.
        EXPECT_EQ(digestsBelow(root.path() / "Sessions"), restored ? backedUpFiles : filesBefore) << run;
        EXPECT_TRUE(filesNamed(root.path() / "Sessions", ".KORVEL-Restore-").empty()) << run;
        // Either no transaction folder or an empty one will do, since a kill during the extraction
        // can come before any transaction was made.
        EXPECT_TRUE(!fs::exists(root.path() / "RestoreTransactions") || fs::is_empty(root.path() / "RestoreTransactions")) << run;
        EXPECT_TRUE(fs::is_empty(root.path() / "Temporary")) << run;
    }
    // Some runs may miss their state, if the restore passes it between two polls or ends first. At
    // least half of the 30 have to be real kills, so the test can't pass on undisturbed restores.
    EXPECT_GE(killed, 15u) << "most kill points were reached before the restore ended";
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledJournaledRestoreIsUndoneAtTheNextStartUntilItsJournalIsCommitted) {
    // The backup: one Session with three files, and a Notebook.
    const KORVELProject notebook = sampleNotebook("Work");
    KORVELSession session = sampleSession("As backed up", Date{10});
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        // The texts differ from those in `arrange`: "backed up a.txt" against "current a.txt".
        // Each of the three files therefore shows which state it belongs to.
        const std::string bytes = std::string("backed up ") + name;
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, name, bytes);
        session.attachments.push_back(attachment);
    }
    {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = root.path();
        options.temporaryRootOverride = root.path() / "Check";
        KORVELArchiveBackupService(options).createDataBackup(root.path() / "real-data.zip", {true, true, true}, {notebook}, {}, {session}, {});
        fs::remove_all(root.path() / "Check");
    }
    const auto backedUpFiles = digestsBelow(root.path() / "Sessions");
    const KORVELDataStoreSnapshot backedUp{{session}, {notebook}, {}};

    // What stands before each restore: the records edited, one more Session, every file changed.
    KORVELSession edited = session;
    edited.title = "Edited since";
    edited.updatedAt = Date{20};
    KORVELProject renamed = notebook;
    renamed.name = "Renamed since";
    const KORVELSession outside = sampleSession("Outside the backup", Date{30});
    const auto arrange = [&] {
        for (const char* folder : {"Database", "Sessions", "RestoreTransactions", "Temporary"}) fs::remove_all(root.path() / folder);
        seedStore({{edited, outside}, {renamed}, {}});
        for (const auto& attachment : session.attachments) {
            KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), session.id, attachment.id, attachment.displayName,
                                                             "current " + attachment.displayName);
        }
    };
    arrange();
    const KORVELDataStoreSnapshot before = stored();
    const auto filesBefore = digestsBelow(root.path() / "Sessions");
    // Guards the checks below, which would hold for either outcome if both states had the same
    // files.
    ASSERT_NE(filesBefore, backedUpFiles);

    // The points follow the transaction in order, with one for each of the three installed files.
    // All but the last lie before the journal is committed, so the next start has to undo them,
    // even when all the files are already in place.
    for (const std::string point : {"transaction created", "journal staged", "journal installing", "installed 1", "installed 2", "installed 3",
                                    "commit starting", "journal committed"}) {
        arrange();
        // The kill comes first and the load second, on the same root. The checks then concern the
        // state after recovery and not the one right after the kill.
        runAndKill("real restore", point);
        std::string heard;
        runAndKill("load", "loaded", heard);
        EXPECT_EQ(heard, "loaded\n") << point;

        const KORVELDataStoreSnapshot now = stored();
        if (point == "journal committed") {
            // Limited to the backup's records, because the Session outside it is still in the
            // store and would make a full comparison fail.
            EXPECT_TRUE(now.limited(KORVELDataRestoreScope(backedUp)).hasSameRecords(backedUp)) << point;
            EXPECT_NE(std::find(now.sessions.begin(), now.sessions.end(), outside), now.sessions.end()) << point;
            EXPECT_EQ(digestsBelow(root.path() / "Sessions"), backedUpFiles) << point;
        } else {
            // Here the whole store is compared, as an undone restore has to bring back the edited
            // Session, the renamed Notebook and the extra Session alike.
            EXPECT_TRUE(now.hasSameRecords(before)) << point;
            EXPECT_EQ(digestsBelow(root.path() / "Sessions"), filesBefore) << point;
        }
        EXPECT_TRUE(!fs::exists(root.path() / "RestoreTransactions") || fs::is_empty(root.path() / "RestoreTransactions")) << point;
        EXPECT_TRUE(fs::is_empty(root.path() / "Temporary")) << point;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledImportLeavesJournalledCopiesThatTheAuditExplains) {
    using Kind = KORVELAttachmentStorageIssue::Kind;
    const KORVELSession session = sampleSession("Imports", Date{1});
    for (const std::string point : {"journal-staged", "folder-created", "temporary-written", "copy-published", "session-saved", "appended"}) {
        // Removes the database and the managed copies of the previous point, so the counts below
        // belong to a single import.
        for (const char* folder : {"Database", "Sessions"}) fs::remove_all(root.path() / folder);
        seedStore({{session}, {}, {}});
        for (const fs::path& file : offeredFiles(root.path())) test::writeFile(file, "the words of " + file.filename().string());

        runAndKill("import", point);

        const KORVELDataStoreSnapshot now = stored();
        // Asserted because `front()` on an empty list would be undefined.
        ASSERT_EQ(now.sessions.size(), 1u) << point;
        const KORVELSession& saved = now.sessions.front();
        std::vector<KORVELAttachmentReference> references;
        for (const auto& attachment : saved.attachments) references.push_back(KORVELAttachmentReference::transmittedReference(attachment));
        const KORVELAttachmentStorageAudit audit = auditManagedSessionStorageNow(references, session.id, root.path());
        const auto records = KORVELManagedAttachmentStorage::pendingAttachmentCommits(session.id, root.path());
        std::map<Kind, std::size_t> kinds;
        // Just the kinds that occur get an entry, so comparing the whole map also rules out kinds
        // that nobody expected.
        for (const auto& issue : audit.issues) ++kinds[issue.kind];

        if (point == "session-saved" || point == "appended") {
            ASSERT_EQ(saved.attachments.size(), 3u) << point;
            EXPECT_EQ(audit.verifiedAttachmentCount, 3) << point;
            // After "session-saved" all three journal records remain next to attachments that are
            // already stored, so they count as stale. After "appended" they are gone. The outer
            // parentheses keep the commas in the template arguments from splitting the macro's
            // arguments.
            EXPECT_EQ(kinds, (point == "appended" ? std::map<Kind, std::size_t>{} : std::map<Kind, std::size_t>{{Kind::staleCommitJournal, 3}}))
                << point;
            continue;
        }
        // Before the save: no attachment in the store, one interrupted commit per staged record,
        // and every published copy is the one its record describes.
        EXPECT_TRUE(saved.attachments.empty()) << point;
        // The child stops at the second of three files, so there are two records at each of these
        // four points and none for the third.
        EXPECT_EQ(records.size(), 2u) << point;
        EXPECT_EQ(kinds, (std::map<Kind, std::size_t>{{Kind::interruptedMetadataCommit, records.size()}})) << point;
        std::size_t copies = 0;
        for (const auto& record : records) {
            const fs::path folder = root.path() / "Sessions" / session.id.uuidString() / "Attachments" / record.attachmentID.uuidString();
            // At "journal-staged" the second file's folder hasn't been created yet, and a
            // directory iterator would throw on it.
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.path().filename().string().starts_with(".")) continue;
                EXPECT_EQ(entry.path().filename().string(), record.relativeFileName) << point;
                EXPECT_EQ(SHA256::hex(test::readFile(entry.path())), record.contentSHA256) << point;
                ++copies;
            }
        }
        EXPECT_EQ(copies, point == "copy-published" ? 2u : 1u) << point;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledClearLeavesEveryOtherRecordReadable) {
    std::vector<KORVELSession> sessions;
    for (int i = 0; i < 5; ++i) sessions.push_back(sampleSession("S" + std::to_string(i), Date{double(10 - i)}));
    const KORVELProject notebook = sampleNotebook("Work");

    seedStore({sessions, {notebook}, {}});
    // Stops in the backup that precedes the clear. All five Sessions have to be there still, as
    // nothing may be deleted before that backup is done.
    runAndKill("clear", "createDataBackup");
    EXPECT_TRUE(stored().hasSameRecords({sessions, {notebook}, {}}));

    fs::remove(root.path() / "before-clear.zip");
    // The third store call is stopped before its work begins, so two have run. The three Sessions
    // left out of five match two finished deletions.
    runAndKill("clear", "store call 3");
    // The report counts unreadable records apart from the healthy ones, so a record that was only
    // half deleted would be seen and not just be missing.
    const auto report = CoreDataSessionRepository(storeURL(root.path()), false).recoveryReport();
    EXPECT_EQ(report.unreadableRecordCount(), 0);
    EXPECT_EQ(report.healthy().sessions.size(), 3u);
    EXPECT_EQ(report.healthy().projects.size(), 1u);
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledSetNeverShowsAnIncompleteFolderUnderAVisibleName) {
    for (const char* id : {"m1", "m2"}) test::writeFile(root.path() / "Models" / id / "weights.bin", id);
    const fs::path destination = root.path() / "D";
    for (const std::string point : {"createSystemSettingsBackup", "createModelBackup m1", "createModelBackup m2", "writeSetManifest",
                                    "published"}) {
        fs::remove_all(destination);
        // A file that was there before the set, to show that neither the run nor its kill touches
        // other content of the destination.
        test::writeFile(destination / "earlier.txt", "kept");
        runAndKill("set", point);
        bool publishedFolder = false;
        for (const auto& entry : fs::directory_iterator(destination)) {
            const std::string name = entry.path().filename().string();
            // Hidden names are allowed, since an unfinished set is kept under one; a visible
            // folder is taken as a claim that the set is complete.
            if (name.starts_with(".") || name == "earlier.txt") continue;
            publishedFolder = true;
            const auto manifest = KORVELBackupSetManifestFile::load(entry.path());
            ASSERT_TRUE(manifest.has_value()) << point;
            // Three archives: the settings and the models m1 and m2.
            EXPECT_EQ(manifest->archives.size(), 3u) << point;
            for (const auto& archive : manifest->archives) {
                EXPECT_EQ(fs::file_size(entry.path() / archive.filename), archive.archiveBytes) << point << " " << archive.filename;
            }
        }
        // A visible folder must appear at "published" and at no earlier point, not even once the
        // set's manifest is being written.
        EXPECT_EQ(publishedFolder, point == "published") << point;
        EXPECT_EQ(test::readFile(destination / "earlier.txt"), "kept") << point;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledRealSetShowsOnlyProvenFoldersAndItsModelStagingGoesAtTheNextStart) {
    const fs::path models = root.path() / "Models";
    for (const char* id : {"m1", "m2"}) {
        test::writeFile(models / id / "weights.bin", std::string(50000, id[1]));
        test::writeFile(models / id / "tokenizer" / "vocab.txt", std::string("vocabulary of ") + id);
        // An installation record is needed besides the payload, as this scenario runs the
        // production engine over the model folders.
        const ManagedModelInstallationRecord record{1, id, std::string("korvel-test/") + id, std::string("rev-") + id, "2026-01-02T03:04:05Z"};
        test::writeFile(models / id / "KORVELInstallation.json", toJSON(record).dump(2));
    }
    // Digests of both model folders, taken again after the kill and after the next start, since a
    // backup only reads the models.
    const auto installed = [&] { return std::make_pair(digestsBelow(models / "m1"), digestsBelow(models / "m2")); };
    const auto before = installed();
    const fs::path destination = root.path() / "D";
    KORVELArchiveBackupService engine;
    for (const std::string point : {"archive renamed", "model staged m1", "set manifest written", "published"}) {
        fs::remove_all(destination);
        test::writeFile(destination / "earlier.txt", "kept");
        runAndKill("real set", point);
        bool publishedFolder = false;
        for (const auto& entry : fs::directory_iterator(destination)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".") || name == "earlier.txt") continue;
            publishedFolder = true;
            const auto manifest = KORVELBackupSetManifestFile::load(entry.path());
            ASSERT_TRUE(manifest.has_value()) << point;
            EXPECT_EQ(manifest->archives.size(), 3u) << point;
            for (const auto& archive : manifest->archives) {
                // The engine computes the fingerprint anew from the archive on disk, and it has to
                // equal the manifest's entry as a whole, not just in size.
                EXPECT_EQ(engine.fingerprint(entry.path() / archive.filename, archive.kind), archive) << point << " " << archive.filename;
            }
        }
        EXPECT_EQ(publishedFolder, point == "published") << point;
        EXPECT_EQ(test::readFile(destination / "earlier.txt"), "kept") << point;
        EXPECT_EQ(installed(), before) << point;

        runAndKill("load", "loaded");
        for (const auto& entry : fs::directory_iterator(models)) {
            // The engine stages a model under a hidden name inside the model folder. The next
            // start has to clear it without changing the installed models beside it.
            EXPECT_FALSE(entry.path().filename().string().starts_with(".KORVEL-Model-Backup")) << point << " " << entry.path();
        }
        EXPECT_EQ(installed(), before) << point;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, ASetKilledAnywhereLeavesNoHiddenFolderAfterTheNextStart) {
    const fs::path models = root.path() / "Models";
    for (const char* id : {"m1", "m2"}) {
        test::writeFile(models / id / "weights.bin", std::string(200000, id[1]));
        const ManagedModelInstallationRecord record{1, id, std::string("korvel-test/") + id, std::string("rev-") + id, "2026-01-02T03:04:05Z"};
        test::writeFile(models / id / "KORVELInstallation.json", toJSON(record).dump(2));
    }
    const fs::path destination = root.path() / "D";
    // Has the name pattern of a hidden set folder, but no run recorded it, so a cleanup that went
    // by name alone would wrongly remove it.
    const std::string unrecorded = ".KORVEL-Backup-" + UUID::random().uuidString();
    // A link with the same kind of name, leading to a folder outside. The file there shows whether
    // a cleanup followed the link.
    const std::string linked = ".KORVEL-Backup-" + UUID::random().uuidString();
    test::writeFile(root.path() / "Outside" / "keep.txt", "outside");
    KORVELArchiveBackupService engine;
    // The steps of a set of settings and two models, past each archiver's start: three archives
    // of three steps each, two model stagings, the manifest; one more reaches the published set.
    constexpr int steps = 12;
    std::vector<int> points;
    for (int point = 1; point <= steps + 1; ++point) points.push_back(point);
    // Seeded anew for each run, so over time all 13 points are tried while one run covers 10. A
    // failure names its point, so that point can be run again alone.
    std::mt19937 random(std::random_device{}());
    std::shuffle(points.begin(), points.end(), random);
    points.resize(10);
    for (const int point : points) {
        // `remove_all` deletes the link itself and not the folder it leads to, so "Outside"
        // survives the reset between points.
        fs::remove_all(destination);
        test::writeFile(destination / "earlier.txt", "kept");
        test::writeFile(destination / unrecorded / "mine.txt", "not a set of this process");
        fs::create_directory_symlink(root.path() / "Outside", destination / linked);
        // Points 1 to 12 are passed as plain numbers to the counting scenario. Point 13 becomes
        // "published" and goes to the uncounted one, which announces it after the set is complete.
        const std::string name = point > steps ? std::string("published") : std::to_string(point);
        runAndKill(point > steps ? "real set" : "counted set", name);
        runAndKill("load", "loaded");

        std::size_t publishedFolders = 0;
        for (const auto& entry : fs::directory_iterator(destination)) {
            const std::string entryName = entry.path().filename().string();
            if (entryName == "earlier.txt" || entryName == unrecorded || entryName == linked) continue;
            // After a load, the only other thing allowed here is a visible set folder. A hidden
            // one left by the killed run fails at this line because of its leading dot.
            ASSERT_TRUE(entryName.starts_with("KORVEL-Backup-")) << name << " left " << entryName;
            ++publishedFolders;
            const auto manifest = KORVELBackupSetManifestFile::load(entry.path());
            ASSERT_TRUE(manifest.has_value()) << name;
            EXPECT_EQ(manifest->archives.size(), 3u) << name;
            for (const auto& archive : manifest->archives) {
                EXPECT_EQ(engine.fingerprint(entry.path() / archive.filename, archive.kind), archive) << name << " " << archive.filename;
            }
        }
        EXPECT_EQ(publishedFolders, point > steps ? 1u : 0u) << name;
        EXPECT_EQ(test::readFile(destination / "earlier.txt"), "kept") << name;
        EXPECT_EQ(test::readFile(destination / unrecorded / "mine.txt"), "not a set of this process") << name;
        EXPECT_TRUE(fs::is_symlink(destination / linked)) << name;
        EXPECT_EQ(test::readFile(root.path() / "Outside" / "keep.txt"), "outside") << name;
    }
}

TEST_F(WorkspaceMaintenanceCrashTests, AResetKilledWhileRemovingModelsKeepsItsBackupsAndThePreferences) {
    for (const char* id : {"m1", "m2", "m3"}) test::writeFile(root.path() / "Models" / id / "weights.bin", id);
    JSONFileUserDefaults(root.path() / "defaults.json").setInteger("maxMemoryLocalGB", 12);
    fs::create_directories(root.path() / "Backups");
    // Stops as m2 is about to be removed: m1 is gone by then, and m2 is still there.
    runAndKill("reset", "remove m2");
    std::size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(root.path() / "Backups")) {
        // Looks at the entry itself without following it, so a link to the model's data would not
        // pass as a backup.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry.path()))) << entry.path();
        EXPECT_GT(fs::file_size(entry.path()), 0u) << entry.path();
        ++backups;
    }
    // All three backups have to exist although only one model has been removed, so the backups
    // come before the first removal.
    EXPECT_EQ(backups, 3u);
    EXPECT_FALSE(fs::exists(root.path() / "Models" / "m1"));
    EXPECT_TRUE(fs::exists(root.path() / "Models" / "m2"));
    // The preference keeps its value of 12, which shows that they are reset only after the models
    // have been removed.
    EXPECT_EQ(JSONFileUserDefaults(root.path() / "defaults.json").integer("maxMemoryLocalGB"), 12);
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledBatchRestoreLeavesInstalledModelsAlone) {
    const auto files = [](const std::string& id) {
        return std::map<std::string, std::string>{{"Model/KORVELInstallation.json", "{\"modelID\":\"" + id + "\"}"},
                                                  {"Model/weights.bin", "weights of " + id}};
    };
    // Archive paths start with "Model/", which is six characters, so "Model/weights.bin" becomes
    // "weights.bin" in the installed folder.
    for (const auto& [path, bytes] : files("m1")) test::writeFile(root.path() / "Models" / "m1" / path.substr(6), bytes);
    for (const std::string id : {"m1", "m2", "m3"}) {
        CuratedModel model;
        model.id = id;
        model.repository = "korvel-test/" + id;
        model.displayName = id;
        model.revision = "rev-" + id;
        test::writeFakeModelBackup(root.path() / "Backups" / (id + ".zip"), test::fakeModelManifest(model, files(id)), files(id));
    }
    const auto modelEntries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.path() / "Models")) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted. The dot sorts before letters,
        // which puts the staging folder ahead of "m1".
        std::sort(names.begin(), names.end());
        return names;
    };

    runAndKill("batch", "securelyExtract m3.zip");
    // At the extraction of m3 the batch already has m2's content, but m2 must not appear yet: a
    // model shows under its own name only once the extractions are past.
    EXPECT_EQ(modelEntries(), (std::vector<std::string>{".KORVEL-Model-Batch-Restore", "m1"}));
    EXPECT_EQ(test::readFile(root.path() / "Models" / "m1" / "weights.bin"), "weights of m1");
    EXPECT_EQ(test::readFile(root.path() / "Models" / "m1" / "KORVELInstallation.json"), "{\"modelID\":\"m1\"}");

    // The same batch again over the leftovers, this time to its end. It has to succeed in spite of
    // the old staging folder and leave none behind.
    runAndKill("batch", "finished");
    EXPECT_EQ(modelEntries(), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(test::readFile(root.path() / "Models" / "m3" / "weights.bin"), "weights of m3");
}

TEST_F(WorkspaceMaintenanceCrashTests, AKilledModelRestoreOrRemovalLeavesNoWorkingFolderAfterTheNextStart) {
    const fs::path models = root.path() / "Models";
    const auto files = [](const std::string& id) {
        return std::map<std::string, std::string>{{"Model/KORVELInstallation.json", "{\"modelID\":\"" + id + "\"}"},
                                                  {"Model/weights.bin", "weights of " + id}};
    };
    for (const std::string id : {"m2", "m3"}) {
        CuratedModel model;
        model.id = id;
        model.repository = "korvel-test/" + id;
        model.displayName = id;
        model.revision = "rev-" + id;
        test::writeFakeModelBackup(root.path() / "Backups" / (id + ".zip"), test::fakeModelManifest(model, files(id)), files(id));
    }
    const auto modelEntries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const ManagedModelInstallationRecord record{1, "m1", "korvel-test/m1", "rev-m1", "2026-01-02T03:04:05Z"};
    test::writeFile(models / "m1" / "KORVELInstallation.json", toJSON(record).dump(2));
    test::writeFile(models / "m1" / "weights.bin", "weights of m1");

    // A single restore and a batch, each killed while it extracts, then started again.
    for (const auto& [scenario, point] : std::vector<std::pair<std::string, std::string>>{
             {"single", "securelyExtract m2.zip"}, {"batch", "securelyExtract m2.zip"}, {"batch", "securelyExtract m3.zip"}}) {
        runAndKill(scenario, point);
        // More than one entry means that the kill left something beside m1; otherwise the cleanup
        // check after it would be empty.
        ASSERT_GT(modelEntries().size(), 1u) << scenario << " " << point << ": the kill left its extraction folder";
        runAndKill("load", "loaded");
        EXPECT_EQ(modelEntries(), std::vector<std::string>{"m1"}) << scenario << " " << point;
        EXPECT_EQ(test::readFile(models / "m1" / "weights.bin"), "weights of m1");
    }

    // A removal killed while it deletes the renamed folder of many files.
    for (int index = 0; index < 400; ++index) test::writeFile(models / "m1" / "shards" / (std::to_string(index) + ".bin"), "shard");
    runAndKill("removal", "deleting");
    const std::vector<std::string> killed = modelEntries();
    ASSERT_EQ(killed.size(), 1u);
    // The folder is renamed before its files are deleted, so a half-deleted model isn't found
    // under the name "m1".
    EXPECT_TRUE(killed.front().starts_with(".removal-m1-")) << killed.front();
    runAndKill("load", "loaded");
    EXPECT_TRUE(modelEntries().empty()) << "not installed, and nothing of it left";
}

TEST_F(WorkspaceMaintenanceCrashTests, AModelRestoreKilledWhileItExtractsLeavesTheModelWholeOrAbsentAfterTheNextStart) {
    // A model of 192 MiB in two files, backed up by the production engine.
    const fs::path source = root.path() / "Source" / "m2";
    const auto bytesOf = [](std::size_t size, std::uint64_t seed) {
        std::string bytes(size, '\0');
        std::mt19937_64 random(seed);
        // Writes one random word per 4096 bytes, which keeps the building of 192 MiB quick while
        // the two files still differ.
        for (std::size_t offset = 0; offset + 8 <= bytes.size(); offset += 4096) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + offset, &word, 8);
        }
        return bytes;
    };
    constexpr std::size_t weightBytes = 128U << 20;
    test::writeFile(source / "weights.bin", bytesOf(weightBytes, 1));
    test::writeFile(source / "tokenizer" / "vocab.bin", bytesOf(64U << 20, 2));
    const ManagedModelInstallationRecord record{1, "m2", "korvel-test/m2", "rev-m2", "2026-01-02T03:04:05Z"};
    test::writeFile(source / "KORVELInstallation.json", toJSON(record).dump(2));
    CuratedModel model;
    model.id = "m2";
    model.repository = "korvel-test/m2";
    model.displayName = "m2";
    model.revision = "rev-m2";
    // Listed from the source folder, by the same function the child uses, so the backup and the
    // restoring child agree on files, sizes and digests.
    model.files = sourceModelFiles(source);
    {
        KORVELArchiveBackupService::Options options;
        options.applicationSupportRootOverride = root.path();
        options.temporaryRootOverride = root.path() / "Check";
        fs::create_directories(root.path() / "Backups");
        KORVELArchiveBackupService(options).createModelBackup(model, source, root.path() / "Backups" / "m2.zip", {});
        fs::remove_all(root.path() / "Check");
    }
    // The payload, without the installation record that the library writes for itself.
    const auto payload = [](const fs::path& folder) {
        auto digests = digestsBelow(folder);
        digests.erase("KORVELInstallation.json");
        return digests;
    };
    const auto sourceFiles = payload(source);
    const fs::path models = root.path() / "Models";
    const auto modelEntries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // Kill points at random fractions of the extraction of the weights, seen on disk.
    std::mt19937 random(215);
    std::uniform_int_distribution<int> percent(5, 95);
    std::size_t killed = 0;
    for (int run = 0; run < 12; ++run) {
        // Each run starts with no model installed, and the folder is made again at once because
        // `modelEntries` would throw without it.
        fs::remove_all(models);
        fs::create_directories(models);
        // Even runs restore the single archive and odd ones take the batch path, so each path gets
        // six kills at most.
        const std::string scenario = run % 2 == 0 ? "real single" : "real batch";
        // Divides before multiplying: 134217728 / 100 is 1342177, so 50 percent gives 67108850
        // bytes, slightly under half.
        const std::uintmax_t reached = weightBytes / 100 * static_cast<std::uintmax_t>(percent(random));
        const bool wasKilled = runAndKillWhen(scenario, [&] {
            for (const fs::path& path : filesNamed(models, "weights.bin")) {
                std::error_code error;
                // Leaves out the final folder, so just the copy being extracted is measured. As a
                // failed `file_size` returns a huge value, the error is tested too.
                if (path.parent_path() != models / "m2" && fs::file_size(path, error) >= reached && !error) return true;
            }
            return false;
        });
        killed += wasKilled ? 1 : 0;
        if (wasKilled) {
            const std::vector<std::string> extracting = modelEntries();
            // The two paths extract under different folder names, a numbered one for the single
            // restore and a fixed one for the batch. In both cases m2 itself must not be visible
            // yet.
            EXPECT_TRUE(extracting.size() == 1 && (extracting.front().starts_with("KORVEL-Backup-Restore-") ||
                                                   extracting.front() == ".KORVEL-Model-Batch-Restore"))
                << scenario << " " << run << ": the kill left its extraction folder";
        }
        std::string heard;
        runAndKill("load", "loaded", heard);
        EXPECT_EQ(heard, "loaded\n") << run;
        const std::vector<std::string> left = modelEntries();
        // Absent is a valid outcome. If anything is left it has to be m2 alone, with each payload
        // file equal to the source.
        if (left.empty()) continue;
        EXPECT_EQ(left, std::vector<std::string>{"m2"}) << scenario << " " << run;
        EXPECT_EQ(payload(models / "m2"), sourceFiles) << scenario << " " << run;
    }
    // At least 10 of the 12 runs have to be killed during the extraction, or the test would mostly
    // be looking at restores that finished undisturbed.
    EXPECT_GE(killed, 10u) << "the kills came while the model was extracted";
}

}  // namespace
}  // namespace korvel

#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "Backup/KORVELMaintenanceProgress.h"
#include "Support/MaintenanceDoubles.h"
#include "Support/WorkspaceFixture.h"

namespace korvel::test {

// A workspace fixture whose maintenance collaborators are the file-backed doubles, with the
// storage root, a model root and a backup folder under the test's folder. Maintenance work runs
// on the application's background pool, so tests drive the main executor in real time.
class MaintenanceFixture : public WorkspaceFixture {
public:
    std::shared_ptr<FakeBackupEngine> engine = std::make_shared<FakeBackupEngine>();
    std::shared_ptr<FileDataRestore> restore = std::make_shared<FileDataRestore>();
    std::shared_ptr<RecordingAttachmentImports> attachments = std::make_shared<RecordingAttachmentImports>();
    std::filesystem::path storageRoot = folder / "Storage";
    std::filesystem::path modelRoot = folder / "Storage" / "Models";
    std::filesystem::path backups = folder / "Backups";
    std::vector<KORVELMaintenanceProgress> reports;

    MaintenanceFixture() {
        std::filesystem::create_directories(storageRoot);
        std::filesystem::create_directories(modelRoot);
        std::filesystem::create_directories(backups);
        std::filesystem::create_directories(folder / "Temporary");
        engine->temporaryRoot = folder / "Temporary";
        localModels->modelRoot = modelRoot;
    }

    WorkspaceModel::Collaborators maintenanceCollaborators() {
        auto c = collaborators();
        c.backupServiceFactory = fakeBackupFactory(engine);
        c.dataRestore = restore;
        c.attachmentImportService = attachments;
        return c;
    }

    // A loaded model over `c` with these records in memory (not in the store).
    WorkspaceModel& makeLoadedWith(WorkspaceModel::Collaborators c) {
        auto& m = make(std::move(c));
        onMain([&] {
            m.isSessionStoreLoaded.set(true);
            m.didLoadSessionStoreSuccessfully.set(true);
        });
        return m;
    }

    KORVELMaintenanceReport recorder() {
        return [this](const KORVELMaintenanceProgress& value) { reports.push_back(value); };
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> result;
        for (const auto& report : reports) result.push_back(report.phase);
        return result;
    }
    // The error `task` ends with, driven on the main executor.
    template <class T>
    std::exception_ptr failureOf(Task<T> task) {
        try {
            run(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

// The description of `error`, or "no error".
inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace korvel::test

#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Application/KORVELLaunchPreferences.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "Maintenance/MaintenancePageFixture.h"
#include "Support/BackupTestText.h"
#include "Support/MaintenanceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Views/Shell/FileChooser.h"

namespace korvel::test {

namespace fs = std::filesystem;
using MaintenanceOutcome = KORVELMaintenanceCoordinator::Outcome;

inline Date sampleNow() { return *Date::parseISO8601("2025-01-02T03:04:05Z"); }

inline std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

template <class Condition>
bool waitFor(Condition condition, int milliseconds = 20000) {
    for (int waited = 0; waited < milliseconds && !condition(); waited += 5) QTest::qWait(5);
    return condition();
}

// The visible QFileDialog with this object name, once it is shown.
inline QFileDialog* shownDialog(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible() && dialog->objectName() == name) return dialog;
    }
    return nullptr;
}

// The shortcut manager, telling `onReset` when reset.
struct ResettableShortcuts final : CompanionShortcutManager {
    using CompanionShortcutManager::CompanionShortcutManager;
    std::function<void()> onReset;
    void reset() override {
        if (onReset) onReset();
    }
};

// The page model over a workspace loaded from a real store in the test's storage root, with
// every place System Settings live in one user-defaults file. `engine` stands in for the archive
// engine when a test makes the model with it.
struct BackupFixture {
    QtMainExecutor executor;
    TemporaryFolder folder;
    fs::path storage = folder / "Storage";
    fs::path out = folder / "Out";
    ScopedEnvironment storageRoot{"KORVEL_STORAGE_ROOT", storage.c_str()};
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "settings.json");
    std::shared_ptr<FakeLocalModels> library = std::make_shared<FakeLocalModels>();
    std::shared_ptr<ListedConnections> connections = std::make_shared<ListedConnections>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    std::shared_ptr<ScriptedCompanion> companion = std::make_shared<ScriptedCompanion>();
    std::shared_ptr<FakeBackupEngine> engine = std::make_shared<FakeBackupEngine>();
    KORVELMaintenanceCoordinator coordinator{executor};
    FolderChooser folderChooser;
    RecordingAlerts alerts;
    KORVELAppearanceCoordinator appearance{defaults};
    ScriptedReader reader{executor, defaults};
    KORVELLaunchPreferences launch{defaults};
    ResettableShortcuts shortcuts{std::make_shared<CompanionShortcutStore>(defaults)};
    KORVELSetupAssistantCoordinator setup{executor, defaults};
    // The saved Client store over keys in memory, used in place of `connections` when made.
    std::shared_ptr<ProviderCredentialMemoryStore> keys = std::make_shared<ProviderCredentialMemoryStore>();
    std::shared_ptr<StoredProviderConnectionStore> stored;
    std::unique_ptr<WorkspaceModel> model;
    std::unique_ptr<MaintenancePageModel> page;
    // The titles of the folder dialogs asked for.
    QStringList folderTitles;
    // The titles of the file dialogs asked for.
    QStringList fileTitles;
    // Presents the page's alerts in place of `alerts` when set before `make`.
    KORVELAlertPresenting* presenter = nullptr;
    // What a factory reset calls besides the sources above; set before `make`.
    std::function<void()> resetFirstRunConsent;
    KORVELAnnouncementCoordinator* announcements = nullptr;
    // The runtime the model talks to when set before `make`.
    std::shared_ptr<RuntimeServing> runtime;

    BackupFixture() {
        fs::create_directories(out);
        fs::create_directories(storage / "Models");
        fs::create_directories(folder / "Temporary");
        engine->temporaryRoot = folder / "Temporary";
        library->modelRoot = storage / "Models";
        answerFolder(out);
    }
    ~BackupFixture() {
        if (page && page->runningOperation) page->runningOperation->cancel();
        if (page && page->runningOperation) waitFor([&] { return page->runningOperation->isFinished(); });
        // A model operation the page started (a reset turns caching back on) runs detached and
        // holds the workspace model, so the model stays until the last one ended.
        if (model) waitFor([&] { return model->activeModelManagementOperations() == 0; });
        MaintenancePageFixture::settle();
        page.reset();
        model.reset();
    }

    fs::path storeURL() const { return storage / "Database" / "KORVEL.sqlite"; }

    void make(KORVELBackupServiceFactory factory = {}, std::shared_ptr<KORVELRecoverableDataRestore> restore = nullptr) {
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.repository = std::make_shared<CoreDataSessionRepository>(storeURL(), false);
        c.localModels = library;
        c.providers = stored ? std::shared_ptr<ProviderConnectionStore>(stored) : connections;
        c.privateModePreferences = privateMode;
        c.companionDesktopState = companion;
        c.backupServiceFactory = std::move(factory);
        if (restore) c.dataRestore = std::move(restore);
        if (runtime) c.runtimeClient = runtime;
        c.machineMemoryBytes = 64ULL << 30;
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        auto loading = start(executor, model->load());
        EXPECT_TRUE(waitFor([&] { return loading.isDecided(); }));
        page = std::make_unique<MaintenancePageModel>(*model, coordinator, folderChooser, presenter ? *presenter : alerts,
                                                      [] { return sampleNow(); },
                                                      MaintenancePageModel::Actions{});
        MaintenancePageModel::SettingsSources sources;
        sources.appearance = &appearance;
        sources.reader = &reader;
        sources.defaults = defaults;
        sources.launch = &launch;
        sources.shortcuts = &shortcuts;
        sources.setupAssistant = &setup;
        sources.resetFirstRunConsent = resetFirstRunConsent;
        sources.announcements = [this] { return announcements; };
        page->setSettingsSources(std::move(sources));
    }
    void makeWithFakeEngine() { make(fakeBackupFactory(engine)); }

    // The page's file chooser answers `answer`, or cancels without one.
    void answerFile(std::optional<fs::path> answer) {
        page->fileChooser().setScript([this, answer](QFileDialog& dialog) {
            fileTitles << dialog.windowTitle();
            FileChooser::Outcome outcome;
            if (answer) outcome.files = {QUrl::fromLocalFile(QString::fromStdString(answer->string()))};
            return outcome;
        });
    }

    void answerFolder(std::optional<fs::path> answer) {
        folderChooser.setScript([this, answer](QFileDialog& dialog) {
            folderTitles << dialog.windowTitle();
            return answer;
        });
    }

    // A Session with one attachment, saved in the store with its managed copy.
    KORVELSession saveSessionWithAttachment() {
        KORVELSession session = sampleSession("Trip notes", Date{100});
        const std::string bytes = "packing list";
        KORVELAcceptedAttachment attachment = textAttachment("list.txt");
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, attachment.id, "list.txt", bytes);
        session.attachments.push_back(attachment);
        CoreDataSessionRepository store(storeURL(), false);
        (void)store.sessions();
        store.save(session);
        return session;
    }

    void install(const std::string& id) {
        library->addInstalled(id, "rev-" + id);
        fs::create_directories(storage / "Models" / id);
        library->changes().notifyChanged();
    }

    // An installed catalogue model whose entry lists exactly these files, with its record.
    CuratedModel installReal(const std::string& id, const std::map<std::string, std::string>& files) {
        library->addInstalled(id, "rev-" + id);
        CuratedModel& entry = library->catalogueValue->models.back();
        entry.displayName = "Model " + id;
        for (const auto& [path, bytes] : files) {
            writeFile(storage / "Models" / id / path, bytes);
            entry.files.push_back({path, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)});
        }
        const ManagedModelInstallationRecord record{1, id, entry.repository, *entry.revision, "2026-01-02T03:04:05Z"};
        writeFile(storage / "Models" / id / "KORVELInstallation.json", toJSON(record).dump(2));
        library->changes().notifyChanged();
        return entry;
    }

    bool finished() { return !coordinator.isRunning() && coordinator.outcome().has_value(); }
    void waitUntilFinished() { ASSERT_TRUE(waitFor([&] { return finished(); })) << "the operation did not end"; }
};


}  // namespace korvel::test

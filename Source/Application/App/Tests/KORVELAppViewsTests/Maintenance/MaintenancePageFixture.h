#pragma once

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Shell/DelegateFixture.h"
#include "Support/CatalogueModelFixture.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Workspace/WorkspaceViewSupport.h"

namespace korvel::test {

// A connection store that lists what the test put in it and tells its readers.
class ListedConnections final : public ProviderConnectionStore {
public:
    std::vector<ProviderConnection> listed;
    std::vector<ProviderConnection> connections() const override { return listed; }
    std::optional<KORVELProviderTarget> defaultTarget() const override { return std::nullopt; }
    std::optional<ProviderConnection> connection(const UUID& id) const override {
        for (const ProviderConnection& each : listed) {
            if (each.id == id) return each;
        }
        return std::nullopt;
    }
    std::optional<std::string> credential(const ProviderConnection&, const std::string&) const override { return std::nullopt; }
    void add(std::string name) {
        ProviderConnection connection;
        connection.name = std::move(name);
        listed.push_back(connection);
        changes().notifyChanged();
    }
};

// The page model over a loaded workspace on the real main executor, with a library of two
// catalogue models (none installed), a connection store, its own coordinator, a folder chooser
// and recorded alerts; its card actions record their names in `calls`.
struct MaintenancePageFixture {
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<MemoryRecoverableStore> store = std::make_shared<MemoryRecoverableStore>();
    std::shared_ptr<FakeLocalModels> library = std::make_shared<FakeLocalModels>();
    std::shared_ptr<ListedConnections> connections = std::make_shared<ListedConnections>();
    std::shared_ptr<FakePrivateMode> privateMode = std::make_shared<FakePrivateMode>();
    KORVELMaintenanceCoordinator coordinator{executor};
    FolderChooser folderChooser;
    RecordingAlerts alerts;
    std::vector<std::string> calls;
    std::unique_ptr<WorkspaceModel> model;
    std::unique_ptr<MaintenancePageModel> page;

    MaintenancePageFixture() {
        CuratedModelCatalogue catalogue;
        catalogue.models = {catalogueTestModel("model-a", "Model A"), catalogueTestModel("model-b", "Model B")};
        library->catalogueValue = catalogue;
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        c.repository = store;
        c.localModels = library;
        c.providers = connections;
        c.privateModePreferences = privateMode;
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
        model->isSessionStoreLoaded.set(true);
        model->didLoadSessionStoreSuccessfully.set(true);
        page = std::make_unique<MaintenancePageModel>(*model, coordinator, folderChooser, alerts, [] { return Date{100}; }, recordingActions());
    }

    MaintenancePageModel::Actions recordingActions() {
        MaintenancePageModel::Actions actions;
        const auto record = [this](const char* name) { return [this, name] { calls.emplace_back(name); }; };
        actions.prepareFactoryReset = record("prepareFactoryReset");
        actions.prepareClearLocalData = record("prepareClearLocalData");
        const auto execute = [this](const char* name) {
            return [this, name] { calls.push_back(std::string(name) + (page && page->confirmationKind() ? " while confirming" : "")); };
        };
        actions.executeFactoryReset = execute("executeFactoryReset");
        actions.executeClearLocalData = execute("executeClearLocalData");
        actions.executeBackupSetRestore = execute("executeBackupSetRestore");
        return actions;
    }

    // Installs the models with these identifiers and tells the library's readers.
    void install(std::set<std::string> ids) {
        library->installed = std::move(ids);
        library->changes().notifyChanged();
    }
    void endLocalRequests() { model->generationRequestIDsBySession.set({}); }
    // Marks a Local request of a Session active, as while a response streams.
    void startLocalRequest() {
        model->generationRequestIDsBySession.modify([](auto& map) { map[UUID::random()] = UUID::random(); });
    }

    ~MaintenancePageFixture() {
        // Model operations run detached and hold the workspace model: it stays until they ended.
        for (int waited = 0; model && model->activeModelManagementOperations() != 0 && waited < 20000; waited += 5) QTest::qWait(5);
        settle();
        page.reset();
        model.reset();
    }
    static void settle() {
        for (int i = 0; i < 4; ++i) QApplication::processEvents();
    }
};

}  // namespace korvel::test

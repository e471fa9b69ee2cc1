/*
 * Checks what a workspace model builds for itself when collaborators are left out, and that
 * collaborators it is given are used as they are. The tests take a full set from collaborators(),
 * clear the ones under test, build the model with make() and inspect the result by object identity
 * or concrete type. A last test covers when writes to the model's properties reach an observer.
 * State bound to the main executor is read inside onMain().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceModelDefaults.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "Providers/ProviderKeychain.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Runtime/RuntimeClient.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/RuntimeExecutable.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

class WorkspaceConstructionTests : public ::testing::Test, public test::WorkspaceFixture {
protected:
    // The default supervisor runs on the model's background executor, here the test's executor.
    std::uint64_t configuredMaximum(SessionWorkerMemorySupervisor& supervisor) {
        // A supervisor without a snapshot yields 0, which differs from the expected maximum and so
        // shows up as a failed comparison instead of an access to an empty optional.
        const auto snapshot = run(supervisor.snapshot());
        return snapshot ? snapshot->configuredMaxBytes : 0;
    }
};

// The two arrangements: a given `runtimeClient` runs every Session on it; otherwise Sessions get
// workers and the shared client only changes when overridden.
TEST_F(WorkspaceConstructionTests, TheGivenClientsDecideTheArrangement) {
    auto given = std::make_shared<test::ScriptedRuntimeServing>();
    auto shared = std::make_shared<test::ScriptedRuntimeServing>();
    auto supervisor = std::make_shared<SessionWorkerMemorySupervisor>(SessionWorkerMemorySupervisor::Options{});
    // Pointers are compared by identity, so a row can tell the given client from the override
    // although both have the same type.
    struct Row {
        const char* name;
        bool giveClient;
        bool giveOverride;
        bool giveSupervisor;
        RuntimeServing* expectedShared;  // null: a default RuntimeClient
        bool expectsFactory;
        enum { none, theOverride, aDefault } expectedSupervisor;
    };
    // The two choices are independent. With both a client and an override, the override becomes
    // the shared client, yet the given client still means no Session workers. A supervisor that is
    // passed in is kept in both arrangements; a default one appears just where workers are used.
    const std::vector<Row> rows = {
        {"client alone", true, false, false, given.get(), false, Row::none},
        {"client and supervisor", true, false, true, given.get(), false, Row::theOverride},
        {"client and shared override", true, true, false, shared.get(), false, Row::none},
        {"shared override alone", false, true, false, shared.get(), true, Row::aDefault},
        {"shared override and supervisor", false, true, true, shared.get(), true, Row::theOverride},
        {"neither", false, false, false, nullptr, true, Row::aDefault},
    };
    for (const Row& row : rows) {
        auto c = collaborators();
        // Clears the factory in the fixture's collaborators, so that the model has to decide by
        // itself whether to create one.
        c.sessionRuntimeClientFactory = {};
        if (row.giveClient) c.runtimeClient = given;
        if (row.giveOverride) c.sharedRuntimeClientOverride = shared;
        if (row.giveSupervisor) c.sessionWorkerMemorySupervisorOverride = supervisor;
        auto& model = make(std::move(c));
        if (row.expectedShared) {
            EXPECT_EQ(&model.runtimeClient(), row.expectedShared) << row.name;
        } else {
            EXPECT_NE(dynamic_cast<RuntimeClient*>(&model.runtimeClient()), nullptr) << row.name;
        }
        EXPECT_EQ(model.hasSessionWorkers(), row.expectsFactory) << row.name;
        switch (row.expectedSupervisor) {
        case Row::none:
            EXPECT_EQ(model.sessionWorkerMemorySupervisor(), nullptr) << row.name;
            break;
        case Row::theOverride:
            EXPECT_EQ(model.sessionWorkerMemorySupervisor(), supervisor.get()) << row.name;
            break;
        case Row::aDefault:
            // Must hold before the supervisor is dereferenced below. Being different from the
            // override shows that the model made its own, with a limit of 4 * 1024 * 1024 * 1024 =
            // 4294967296 bytes.
            ASSERT_NE(model.sessionWorkerMemorySupervisor(), nullptr) << row.name;
            EXPECT_NE(model.sessionWorkerMemorySupervisor(), supervisor.get()) << row.name;
            EXPECT_EQ(configuredMaximum(*model.sessionWorkerMemorySupervisor()), 4294967296u) << row.name;
            break;
        }
        if (row.expectsFactory) {
            // The default factory makes a worker client per Session and starts no process.
            const UUID session = UUID::random();
            auto client = model.sessionRuntimeClientFactory()(session);
            EXPECT_NE(dynamic_cast<SessionWorkerRuntimeClient*>(client.get()), nullptr) << row.name;
            // Asking twice for the same Session id gives two objects: the factory does not cache,
            // so whoever calls it has to keep the client.
            EXPECT_NE(client, model.sessionRuntimeClientFactory()(session)) << row.name;
        }
    }
}

TEST_F(WorkspaceConstructionTests, DefaultClientCollaboratorsAndTheLogger) {
    auto c = collaborators();
    // A null provider store and client ask the model for its defaults. The casts that follow
    // establish the concrete types before their file path and keychain service are checked.
    c.providers = nullptr;
    c.providerClient = nullptr;
    auto& model = make(std::move(c));
    const auto* store = dynamic_cast<const StoredProviderConnectionStore*>(&model.providers());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->fileURL(), KORVELStoragePaths::root() / "Client" / "Connections.json");
    const auto* keychain = dynamic_cast<const ProviderKeychain*>(&store->credentials());
    ASSERT_NE(keychain, nullptr);
    // Keychain items are looked up by service name, so credentials saved under one name are not
    // found under another.
    EXPECT_EQ(keychain->service(), "app.korvel.KORVELTessary.provider-credentials");
    onMain([&] {
        EXPECT_FALSE(store->defaultTarget().has_value());
        EXPECT_EQ(store->loadError(), std::nullopt);
    });
    // The random id belongs to no request, so the default client has to accept cancelling
    // something it does not know.
    model.providerClient().cancel(UUID::random());
    EXPECT_EQ(model.logger().category(), "Runtime");
}

// Without a library the model builds the curated one: the shipped catalogue, "Models" under the
// storage root, its keys in the model's own defaults.
TEST_F(WorkspaceConstructionTests, WithoutALibraryTheCuratedOneReadsTheShippedCatalogue) {
    const std::filesystem::path resources = test::runtimeExecutable().parent_path() / "Resources";
    // Points resource lookup at the folder beside the runtime executable. The override lasts for
    // this object's scope, so it is created before the model and outlives the reset at the end.
    const test::ScopedEnvironment resourceOverride(std::string(ApplicationResources::environmentOverride).c_str(), resources.c_str());
    auto c = collaborators();
    c.localModels = nullptr;
    onMain([&] { make(std::move(c)); });
    onMain([&] {
        auto* library = dynamic_cast<CuratedLocalModelLibrary*>(&model->localModels());
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(library->catalogue());
        // The expected catalogue is decoded here from the same file, so the comparison follows the
        // shipped contents without listing them.
        EXPECT_EQ(*library->catalogue(), CuratedModelCatalogueLoader::decode(test::readFile(resources / "PublicCuratedModels.json")));
        EXPECT_EQ(library->root(), KORVELStoragePaths::modelsRoot());
        EXPECT_EQ(library->defaults(), defaults.get());
        EXPECT_NE(library->networkPathMonitor(), nullptr);
        // The model installed its budget provider.
        ASSERT_TRUE(library->localMemoryBudgetGiBProvider());
        // Just a lower bound is checked, since no exact budget is fixed by this test.
        EXPECT_GE(library->localMemoryBudgetGiBProvider()(), 1);
    });
    // Destroys the model on the main executor, where it was also made, before the environment
    // override ends.
    onMain([&] { model.reset(); });
}

// Maps without equality are heard on every write; the others only when the value changes.
TEST_F(WorkspaceConstructionTests, WritesReachObserversByTheEqualityRule) {
    auto& model = make();
    const UUID session = UUID::random();
    auto client = std::make_shared<test::ScriptedRuntimeServing>();
    onMain([&] {
        std::vector<std::string> heard;
        // The empty name hears properties of different names, as the three counts below show. The
        // subscription is held in a local so that it lasts through the writes, and one phase is
        // kept so that a write is not counted twice.
        auto subscription = model.registrar().observe("", [&](std::string_view property, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange) heard.emplace_back(property);
        });
        // Trace of the counts: ready is written twice but heard once, because the second write
        // changes nothing. The two maps are also written twice with the same contents and are
        // heard twice each.
        model.runtimeStatus.set(RuntimeStatus::ready);
        model.runtimeStatus.set(RuntimeStatus::ready);
        const WorkspaceModel::SessionMap<std::shared_ptr<RuntimeServing>> clients{{session, client}};
        model.sessionRuntimeClients.set(clients);
        model.sessionRuntimeClients.set(clients);
        std::unordered_map<PersistenceTarget, PersistenceFailure> failures;
        failures[PersistenceTarget::session(session)] = PersistenceFailure{1, "m", "m", {}};
        model.persistenceFailures.set(failures);
        model.persistenceFailures.set(failures);
        auto count = [&](const std::string& name) { return std::count(heard.begin(), heard.end(), name); };
        EXPECT_EQ(count("runtimeStatus"), 1);
        EXPECT_EQ(count("sessionRuntimeClients"), 2);
        EXPECT_EQ(count("persistenceFailures"), 2);
    });
}

}  // namespace
}  // namespace korvel

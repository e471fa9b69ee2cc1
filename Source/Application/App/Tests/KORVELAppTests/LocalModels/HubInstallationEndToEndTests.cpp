// A checkpoint with the published Llama 3.2 layout, served by a loopback stand-in for the model
// hub under "/<repository>/resolve/<revision>/<path>", installed by the real installer and
// answered by a real Session worker.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCProtocol.h"
#include "KORVELModelFixtures/Llama32Layout.h"
#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELRuntimeServiceFixtures/Llama32LayoutCatalogueModel.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ManagedModelInstallationCheck.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "Runtime/RuntimeClientError.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/Driving.h"
#include "Support/FakeWorker.h"
#include "Support/LocalEndToEndFixture.h"
#include "Support/RuntimeExecutable.h"
#include "Support/StreamCollection.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = RuntimeEventKind;

// The shipped record's identity: the real repository and pinned revision, with the manifest of
// the checkpoint the test serves in their place.
const std::string modelID = "CM-L32-1B-4B";
const std::string repository = "mlx-community/Llama-3.2-1B-Instruct-4bit";
const std::string revision = "08231374eeacb049a0eade7922910865b8fce912";

// Holds the published checkpoint, the hub that serves it and the record that describes it. A test
// calls serve() to set the routes and then install(), which runs one whole installation and hands
// back its failure or null.
class HubInstallationEndToEndTests : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on the
        // checkpoint and the record being there.
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        published = folder / "published";
        models::fixtures::writeLlama32LayoutCheckpoint(published);
        // The record is built from the files on disk, so the checkpoint has to be written first.
        model = runtime::fixtures::llama32LayoutCatalogueModel(published, modelID, repository, revision);
        model.role = CuratedModel::Role::protectedFallback;
        model.runtimeProfile->protectsFallback = true;
    }

    // The query belongs to the path on both sides, in the route and in the list of expected
    // requests. An installer asking without it would not match.
    static std::string hubPath(const std::string& file) { return "/" + repository + "/resolve/" + revision + "/" + file + "?download=true"; }

    // Every file as published; `altered`, when given, with one byte changed in the middle.
    void serve(std::optional<std::string> altered = std::nullopt) {
        // The record keeps describing the unaltered files, so an altered body no longer matches
        // its entry.
        for (const CuratedModelFile& file : model.files) {
            test::LoopbackResponse response{.honourRange = true};
            // An empty optional equals no path, so without an argument this branch is not taken
            // for a single file.
            if (altered == file.path) {
                response.body = test::readFile(published / file.path);
                // The middle byte exists only if the file is not empty. The change is made to a
                // copy in memory, so the published file stays intact for the next round.
                char& byte = response.body[response.body.size() / 2];
                // Flipping the lowest bit gives a different byte whatever it was, for example 0x41
                // becomes 0x40, and the length stays the same. A check of sizes alone would let
                // the file through.
                byte = static_cast<char>(byte ^ 0x01);
            } else {
                response.bodyFile = published / file.path;
            }
            // The second test calls serve() once per altered file. A later route must replace the
            // earlier one for the same path, or the file altered in the previous round would still
            // be served.
            hub.route(hubPath(file.path), std::move(response));
        }
    }

    ManagedModelInstaller::Options installerOptions() {
        ManagedModelInstaller::Options options;
        options.hubBaseURL = hub.url("/");
        // Free space is reported as unknown, so the outcome does not depend on the disk of the
        // machine running the test.
        options.availableBytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
        return options;
    }

    // Returns null on success and otherwise the exception itself, which keeps its type so that a
    // test can rethrow it and match the exact error.
    std::exception_ptr install() {
        ManagedModelInstaller installer{pool, main, installerOptions()};
        ManagedModelInstaller::InstallRequest request;
        request.model = model;
        request.root = modelsRoot;
        request.acknowledgementVersion = "terms-test";
        request.applicationVersion = "1.0";
        request.applicationBuild = "1";
        request.consent = {true, true};
        request.run = 1;
        try {
            // The installation is started on main, which advances by being driven from this
            // thread. The call returns once the outcome is known, so the local installer outlives
            // its coroutine.
            test::driveUntilDecided(main, start(main, installer.install(std::move(request))), 120s);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    test::TemporaryFolder folder;
    fs::path published;
    // The target lies under the storage root and not in the temporary folder, because the worker
    // is given only an id and a revision and has to find the files itself.
    fs::path modelsRoot = KORVELStoragePaths::root() / "Models";
    CuratedModel model;
    test::LoopbackHTTPServer hub;
    ThreadPool pool{4};
    TestExecutor main;
};

TEST_F(HubInstallationEndToEndTests, InstallsThePublishedLayoutFromTheHubAndAWorkerAnswersWithIt) {
    if (!test::runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build";
    // Fixes the number of files, so the loops below cannot pass by running over a short or empty
    // list.
    ASSERT_EQ(model.files.size(), 6u);
    serve();
    const auto failure = install();
    // The message is built only when the assertion fails. That matters because rethrowing a null
    // exception pointer is not allowed.
    ASSERT_EQ(failure, nullptr) << [&] {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }();

    // Every file was asked for at the pinned revision, and each landed byte for byte.
    for (const CuratedModelFile& file : model.files) {
        EXPECT_EQ(test::readFile(modelsRoot / modelID / file.path), test::readFile(published / file.path)) << file.path;
    }
    std::vector<std::string> asked;
    for (const auto& request : hub.requests()) asked.push_back(request.path);
    std::vector<std::string> expected;
    for (const char* file : models::fixtures::llama32LayoutFiles) expected.push_back(hubPath(file));
    // The lists are compared in order and in full, so a repeated, additional or reordered request
    // fails the test, as does another revision in the path.
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(isInstalled(model, modelsRoot / modelID));

    // A worker launched with a catalogue naming the record loads what was installed and answers.
    const test::TemporaryFolder resources;
    // The worker learns about the model from this catalogue, so it must be in place, and the
    // override active, before the client is made.
    test::writeFile(resources / "PublicCuratedModels.json",
                    toJSON(CuratedModelCatalogue{.schemaVersion = 1, .acknowledgementVersion = "terms-test", .models = {model}}).dump());
    const test::ResourceOverride resourceOverride(resources.path());
    const UUID session = UUID::random();
    SessionWorkerRuntimeClient::Options options;
    options.deadlines = &pool;
    options.work = &pool;
    const auto client = SessionWorkerRuntimeClient::make(session, test::runtimeExecutable(), options);
    // Every memory request is granted, so a refused lease cannot decide the outcome.
    client->setMemoryLeaseHandler([](RuntimeMemoryLeaseRequest) -> Task<bool> { co_return true; });
    EXPECT_EQ(test::waitFor(start(pool, client->load(modelID, revision)), 60s).kind, Kind::ready);
    // The preflight and the generation share this id, which ties the reserved memory to the
    // request that uses it.
    const UUID request = UUID::random();
    // A request generates only under the memory its preflight reserved.
    EXPECT_TRUE(test::waitFor(start(pool, client->preflight(modelID, revision, "Hello", 8, request, session)), 60s).admittedBudget());
    const auto collected = test::waitFor(start(pool, test::collect(client->streamGeneration(modelID, revision, "Hello", 8, request, session))), 60s);
    EXPECT_FALSE(collected.error) << runtimeErrorDescription(collected.error);
    // Stops here on an empty list, since front() and back() below need at least one event.
    ASSERT_FALSE(collected.events.empty());
    EXPECT_EQ(collected.events.front().kind, Kind::generationStarted);
    EXPECT_EQ(collected.events.back().kind, Kind::completed) << collected.events.back().message.value_or("");
    std::size_t tokens = 0;
    // The comparison adds 1 for a token event and 0 for others, such as the start and the
    // completion.
    for (const auto& event : collected.events) tokens += event.kind == Kind::token;
    EXPECT_GE(tokens, 1u);
}

// One byte changed in any one of the six files, at its true size: the digest check refuses that
// file and nothing is installed.
TEST_F(HubInstallationEndToEndTests, OneChangedByteInAnyServedFileFailsVerificationAndInstallsNothing) {
    // The rounds share one models root, so each depends on the one before having left nothing
    // behind.
    for (const char* altered : models::fixtures::llama32LayoutFiles) {
        SCOPED_TRACE(altered);
        serve(std::string(altered));
        const auto failure = install();
        // Ends the test before the rethrow below, which needs an exception to throw.
        ASSERT_NE(failure, nullptr);
        try {
            std::rethrow_exception(failure);
        } catch (const ManagedModelInstallError& error) {
            // The error carries the path, so a refusal of one of the five intact files would not
            // pass.
            EXPECT_EQ(error, ManagedModelInstallError::hashMismatch(altered));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_FALSE(fs::exists(modelsRoot / modelID));
        EXPECT_FALSE(isInstalled(model, modelsRoot / modelID));
        // A refused file leaves no staged copy to resume from.
        for (const auto& entry : fs::directory_iterator(modelsRoot.parent_path() / "Models", fs::directory_options::none)) {
            // Searching for the id anywhere in the name also finds entries that put something
            // before or after it.
            EXPECT_EQ(entry.path().filename().string().find(modelID), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace korvel

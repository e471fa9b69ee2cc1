/*
 * Walks the setup assistant from its first page to its last by mouse clicks, then checks what was
 * left on disk. SetUp prepares the data: it lists the checkpoint's files in a catalogue with their
 * sizes and digests, serves the same bytes over loopback, and builds the library and the workspace
 * over one shared defaults file. The test calls open() first, since the view and its window exist
 * only after it. Work finishes through the main event loop, so the waits keep that loop running
 * while they poll. TearDown takes the objects apart with the window first.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Application/Setup/KORVELSetupStarterPolicy.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "Runtime/SessionWorkerRuntimeClient.h"
#include "Support/Artifacts.h"
#include "Support/LocalEndToEndFixture.h"
#include "Support/SetupWorkspace.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/SetupModelsStep.h"
#include "Views/Setup/SetupStarterModelCard.h"
#include "Views/Setup/SetupVerifyStep.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using namespace korvel::test;
using Step = KORVELSetupStep;
using Phase = KORVELSetupModelQuickTestPhase;
// 64 bits wide, so that 16 * GiB (17179869184) does not overflow.
constexpr std::uint64_t GiB = 1ULL << 30;
// One ID names the checkpoint, its catalogue entry, the server routes and the check boxes of the
// models page; these have to agree for the download to be found.
const std::string starterID{KORVELSetupStarterPolicy::protectedFallbackStarterID};
const std::string revision = "89abcdef0123456789abcdef0123456789abcdef";

// Reads in binary mode, so the size and digest taken from the result match the file byte for byte.
// A file that cannot be opened gives an empty string, not an error.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A first set-up from the welcome page to "Finish Setup", through the widgets only, over a real
// workspace in worker mode (16 GiB, the budget as stored), the real model library and installer,
// and the runtime's own Session worker: the protected starter is the runtime fixtures' tiny
// Llama, served from a scratch folder by a loopback server and named by the catalogue resource
// that both the library and the workers read.
class SetupWholeRunTests : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the executor and the pool outlive the library,
    // the workspace and the window built on them.
    QtMainExecutor executor;
    ThreadPool background{2};
    TemporaryFolder folder;
    TemporaryFolder scratch;
    TemporaryFolder resources;
    std::optional<ResourceOverride> resourceOverride;
    LoopbackHTTPServer server;
    // The appearance, the coordinator, the library and the workspace all write here; the test
    // rereads this file at the end.
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::optional<KORVELAppearanceCoordinator> appearance;
    std::optional<KORVELSetupAssistantCoordinator> coordinator;
    std::shared_ptr<CuratedLocalModelLibrary> library;
    std::unique_ptr<WorkspaceModel> workspace;
    std::unique_ptr<QWidget> window;
    // Null until open() sets it; primary() and press() use it without a check.
    KORVELSetupAssistantView* view = nullptr;
    int openings = 0;

    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with its pointers null.
        if (!runtimeWorkerModeAvailable()) GTEST_SKIP() << "the runtime executable has no worker mode in this build";
        if (!models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder";
        resourceOverride.emplace(resources.path());
        // The tiny checkpoint in a scratch root; its files are what the server hands out.
        const runtime::fixtures::TinyLlamaInstallation tiny = runtime::fixtures::installTinyLlama(scratch.path(), {}, starterID, revision);
        CuratedModel starter = runtime::fixtures::tinyLlamaCatalogueModel(starterID, revision);
        // The list is rebuilt from the files on disk, so each entry carries a real size and
        // digest.
        starter.files.clear();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tiny.modelFolder)) {
            // This file stays out of both the catalogue and the server, so the download is made of
            // the other files only.
            if (!entry.is_regular_file() || entry.path().filename() == "KORVELInstallation.json") continue;
            // The generic form uses forward slashes, so a nested file has the same name in the
            // catalogue and in its URL: "a/b.json" is served at "/", the starter ID, then
            // "/a/b.json".
            const std::string relative = std::filesystem::relative(entry.path(), tiny.modelFolder).generic_string();
            const std::string body = contents(entry.path());
            // Size, digest and served body come from the same string, so a complete download
            // matches its catalogue entry.
            starter.files.push_back({relative, static_cast<std::int64_t>(body.size()), SHA256::hex(body)});
            server.route("/" + starterID + "/" + relative, {.body = body, .honourRange = true});
        }
        const CuratedModelCatalogue catalogue{.schemaVersion = 1, .acknowledgementVersion = "terms-test", .models = {starter}};
        // The temporary stream closes at the end of this statement, so the whole file is on disk
        // before the library below looks for it.
        std::ofstream(resources / "PublicCuratedModels.json") << toJSON(catalogue).dump();

        appearance.emplace(defaults);
        coordinator.emplace(executor, defaults);
        CuratedLocalModelLibrary::Options options;
        options.selectionDefaults = defaults;
        // Both settings point at the one store, so what the library saves through either lands in
        // the same defaults.json.
        options.standardDefaults = defaults;
        options.monitorConnectivity = false;
        ManagedModelInstaller::Options installing;
        installing.fixtureBaseURL = server.url("");
        // Reports no figure for free space, in place of one measured on the machine's disk.
        installing.availableBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
        options.installer = std::make_shared<ManagedModelInstaller>(background, executor, installing);
        library = std::make_shared<CuratedLocalModelLibrary>(executor, background, std::move(options));
        // A fatal failure in SetUp keeps the test body from running, so a catalogue that did not
        // load is reported here and not as a missing card later.
        ASSERT_TRUE(library->catalogue().has_value());

        // Worker mode: the budget is the one stored, and each Session, the test's own too, gets a
        // runtime process.
        WorkspaceModel::Collaborators c = setupWorkspaceCollaborators(defaults, library, 16 * GiB, background);
        // Only the shared client is scripted; the factory below starts the real runtime executable
        // for the Session ID it is given.
        c.sharedRuntimeClientOverride = std::make_shared<ScriptedRuntimeServing>();
        c.sessionRuntimeClientFactory = [](const UUID& id) -> std::shared_ptr<RuntimeServing> {
            return SessionWorkerRuntimeClient::make(id, runtimeExecutable(), SessionWorkerRuntimeClient::Options{});
        };
        c.wallClock = [] { return Date::now(); };
        workspace = std::make_unique<WorkspaceModel>(executor, std::move(c));
        ASSERT_NE(workspace->sessionWorkerMemorySupervisor(), nullptr);
        workspace->isSessionStoreLoaded.set(true);
        workspace->didLoadSessionStoreSuccessfully.set(true);
        FeatureCatalogue features;
        for (const FeatureID& id : {FeatureID::localInference, FeatureID::providerLocalMLX, FeatureID::sessionCreate}) {
            FeatureRecord record = implementedFeature(id, id == FeatureID::sessionCreate ? std::vector<std::string>{} : std::vector<std::string>{"mlx"});
            features.features.push_back(record);
        }
        workspace->featureCatalogue.set(features);
        workspace->buildProfile.set(TessaryDevelopmentBuildProfile{});
        workspace->runtimeStatus.set(RuntimeStatus::available);
    }

    // The window goes first because its view was given plain pointers to the workspace and the
    // coordinator. The short wait lets work already posted to the event loop run while the
    // workspace still exists; the library goes last, as the workspace was built with it. After a
    // skip these resets do nothing.
    void TearDown() override {
        window.reset();
        QTest::qWait(20);
        workspace.reset();
        library.reset();
    }

    // Needs a completed SetUp. The view gets addresses of the coordinator and the workspace, so
    // neither may be replaced while the window is open. The window must be exposed before the test
    // sends it clicks.
    void open() {
        SetupAssistantModel::Inputs inputs;
        inputs.coordinator = &*coordinator;
        inputs.workspace = workspace.get();
        inputs.defaults = defaults;
        inputs.openKORVEL = [this] { ++openings; };
        view = new KORVELSetupAssistantView(executor, std::move(inputs), &*appearance);
        window = std::make_unique<KORVELThemedRoot>(*appearance, true, view);
        window->resize(1020, 900);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QTest::qWait(20);
    }

    // Runs the event loop between polls, so callbacks for the main thread get their turn; false
    // means the time ran out. The default of 120 becomes 120000 ms. The condition is called many
    // times, which the quick test below uses to sample the status line.
    static bool waitFor(const std::function<bool()>& condition, int seconds = 120) { return QTest::qWaitFor(condition, seconds * 1000); }
    QPushButton* primary() const { return view->primaryButton(); }
    // Takes the result of findChild directly, so a missing widget fails on the null check. The
    // click is sent only once the button is shown and enabled, and the wait after it lets the view
    // react before the caller looks at it.
    void press(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        // The view redraws on the turn after the model changed.
        ASSERT_TRUE(waitFor([&] { return button->isVisibleTo(view) && button->isEnabled(); }, 10))
            << button->objectName().toStdString() << (button->isVisibleTo(view) ? " is disabled" : " is hidden");
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::qWait(20);
    }
    // One button serves the steps and changes its text, so waiting for the title keeps a click
    // from landing while the previous page's label is still up.
    void pressPrimary(const QString& title) {
        ASSERT_TRUE(waitFor([&] { return primary()->text() == title; }, 10)) << primary()->text().toStdString();
        press(primary());
    }
};

// Each press is followed by a check of the step reached, so a page that refuses to move on fails
// at that page.
TEST_F(SetupWholeRunTests, AFirstSetUpInstallsTestsAndAcceptsTheStarterThenFinishes) {
    open();
    ASSERT_EQ(view->selectedStep(), Step::welcome);
    pressPrimary("Continue");
    ASSERT_EQ(view->selectedStep(), Step::memory);
    // The doubled ampersand is Qt's escape for a literal one: the user sees "Save & Continue",
    // while text() returns both. The step after it is polled for, since it need not change within
    // the click.
    pressPrimary("Save && Continue");
    ASSERT_TRUE(waitFor([&] { return view->selectedStep() == Step::models; }, 30));

    // Both boxes are ticked before the install button is pressed; press() then waits for that
    // button to become enabled.
    for (const char* prefix : {"setup-accept-terms-", "setup-authorize-download-"}) {
        press(view->findChild<QCheckBox*>(prefix + QString::fromStdString(starterID)));
    }
    auto* install = view->findChild<QPushButton*>("setup-install-optional-model");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->text(), "Install Llama 3.2 1B");
    press(install);
    // The card leaves the page when the installation is over; the check after it makes sure that
    // the model is really there.
    ASSERT_TRUE(waitFor([&] { return view->modelsStep()->starterCard(starterID) == nullptr; }));
    ASSERT_TRUE(library->isInstalled(starterID));
    // No click chose this model: installing it made the selection.
    EXPECT_EQ(view->model().setupModelSelection(), (KORVELSetupModelSelection{starterID, revision}));
    pressPrimary("Continue");
    ASSERT_EQ(view->selectedStep(), Step::modelRoles);

    // Every phase the model goes through, as it happens, and what the status line shows.
    std::vector<std::string> phases;
    std::vector<QString> shown;
    // Registered before the run button is pressed, so the first phase is not missed. Notifications
    // other than didChange are ignored, which keeps one change from being recorded twice.
    auto watching = view->model().registrar.observe("quickTestPhase", [&](std::string_view, ObservationPhase phase) {
        if (phase != ObservationPhase::didChange) return;
        // With no current phase there is nothing to record, so clearing it adds no entry.
        if (const auto current = view->model().quickTestPhase()) phases.emplace_back(rawValue(*current));
    });
    SetupVerifyStep& verify = *view->verifyStep();
    press(verify.runButton());
    // The condition also does the recording: a text is added only when it differs from the last
    // one, so polls that read A, A, B leave A, B. The wait ends when the model holds no quick-test
    // task.
    ASSERT_TRUE(waitFor([&] {
        const QString text = verify.statusLine()->text();
        if (shown.empty() || shown.back() != text) shown.push_back(text);
        return !view->model().quickTestTask().has_value();
    }));
    watching.reset();
    EXPECT_EQ(phases, (std::vector<std::string>{"Preparing isolated test", "Checking Local memory", "Loading model", "Checking test request",
                                                "Running bounded generation", "Releasing test model"}));
    // The line followed the phases in their order (a short phase may pass between two redraws).
    std::size_t next = 0;
    // Each text is searched for from the entry after the last match. With texts for phases 1 and
    // 4, next goes from 0 to 2 and then to 5; a text with no match from there on, such as an idle
    // line, leaves it unchanged.
    for (const QString& text : shown) {
        const auto at = std::find(phases.begin() + static_cast<std::ptrdiff_t>(next), phases.end(), text.toStdString());
        if (at != phases.end()) next = static_cast<std::size_t>(at - phases.begin()) + 1;
    }
    // At least 1 as soon as one sampled text was a phase.
    EXPECT_GE(next, 1u) << "the status line never showed a phase";
    ASSERT_TRUE(view->model().setupModelQuickTestPassed()) << verify.statusLine()->text().toStdString();
    // Polled, because the model has its result before the line is redrawn.
    EXPECT_TRUE(waitFor([&] { return verify.statusLine()->text() == "Load, bounded generation, and worker cleanup passed."; }, 10))
        << verify.statusLine()->text().toStdString();

    pressPrimary("Continue");
    ASSERT_EQ(view->selectedStep(), Step::appearance);
    pressPrimary("Continue");
    ASSERT_EQ(view->selectedStep(), Step::readiness);
    pressPrimary("Finish Setup");
    EXPECT_EQ(openings, 1);

    // The test worker is gone, and what lasts is on disk.
    EXPECT_TRUE(waitFor([] { return liveSessionWorkerProcesses("").empty(); }, 30));
    // A second store object reads the file afresh, so the values below must have been written to
    // disk and not merely be held in the first store's memory.
    auto reread = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELSetupAssistantCoordinator stored(executor, reread);
    EXPECT_TRUE(stored.state().isCompleted);
    EXPECT_EQ(stored.state().lastStep, Step::readiness);
    EXPECT_EQ(stored.state().modelVerification, KORVELSetupModelVerification::verified({starterID, revision}));
    EXPECT_EQ(reread->text("KORVELPreferredSessionModelID"), starterID);
}

}  // namespace
}  // namespace korvel

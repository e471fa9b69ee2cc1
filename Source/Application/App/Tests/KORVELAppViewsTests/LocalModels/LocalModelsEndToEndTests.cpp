/*
 * Takes one curated model through consent, download, installation, reopening and deletion, with
 * the real library and installer behind the Qt pane. Two fixture models go into a catalogue held
 * as JSON; one is already on disk and the other is fetched on a two-thread pool. The test then
 * works through clicks on named widgets and polls for results, because installation and removal
 * finish on later turns of the event loop. The pane keeps a bare pointer to the library, so the
 * pane has to go first at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "LocalModels/CuratedLocalModelLibrary.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "Support/ManagedModelFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/LocalModelsView.h"
#include "Views/LocalModels/ModelDetailsSheet.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The real library, its installer fetching a two-file model from a loopback server, under the pane.
TEST(LocalModelsEndToEndTests, ConsentInstallReopenAndDelete) {
    test::TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};
    QtMainExecutor main;
    ThreadPool background{2};
    test::LoopbackHTTPServer server;

    // The repeated-letter digests are placeholders. The loop below replaces them with the SHA-256
    // of the served bytes, and that must happen before the catalogue is dumped to JSON, since the
    // dump fixes the values the library will read.
    CuratedModel model = test::fixtureModel("CM-a", {{"a.bin", 4096, std::string(64, 'a')}, {"sub/c.bin", 8192, std::string(64, 'c')}});
    model.contextWindowTokens = 8192;
    model.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = 1073741824ULL;
    profile.evidenceID = "KORVEL-TEST-1";
    model.runtimeProfile = profile;
    char salt = 'a';
    for (CuratedModelFile& file : model.files) {
        std::string body(static_cast<std::size_t>(file.sizeBytes), '\0');
        // The salt makes the two bodies differ from the first byte on: byte 1 is 31 + 97 = 128 in
        // the first file and 129 in the second. Bytes from the wrong file would therefore not
        // match the digest.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + salt) & 0xff);
        ++salt;
        file.sha256 = SHA256::hex(body);
        server.route("/CM-a/" + file.path, {.body = body, .honourRange = true});
    }

    // A smaller model already installed stands in as the automatic fallback, so the new one may go.
    CuratedModel small = test::fixtureModel("CM-b");
    small.repository = "example/small";
    small.contextWindowTokens = 8192;
    small.inputModalities = model.inputModalities;
    small.runtimeProfile = profile;
    small.runtimeProfile->requiredBytes = 536870912ULL;
    for (const auto& file : small.files) test::writeSizedFile(folder / "Models" / "CM-b" / file.path, static_cast<std::size_t>(file.sizeBytes));
    test::writeFile(folder / "Models" / "CM-b" / "KORVELInstallation.json",
                    installationRecordFileText({1, small.id, small.repository, *small.revision, "2025-06-01T09:15:30Z"}));

    CuratedLocalModelLibrary::Options options;
    options.bundle = CuratedLocalModelLibrary::Bundle{toJSON(test::fixtureCatalogue({model, small})).dump(), "2.0", "7"};
    options.rootOverride = folder / "Models";
    options.selectionDefaults = defaults;
    options.monitorConnectivity = false;
    ManagedModelInstaller::Options installing;
    installing.fixtureBaseURL = server.url("");
    // An empty optional gives no figure for free space, so the result does not hang on the disk of
    // the machine that runs the test.
    installing.availableBytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    options.installer = std::make_shared<ManagedModelInstaller>(background, main, installing);
    auto library = std::make_unique<CuratedLocalModelLibrary>(main, background, std::move(options));
    library->setLocalMemoryBudgetGiBProvider([] { return std::int64_t{16}; });
    ASSERT_TRUE(library->catalogue().has_value());

    LocalModelsView::Inputs inputs;
    inputs.library = library.get();
    inputs.localMemoryBudgetGiB = [] { return std::int64_t{16}; };
    // The removal is asynchronous. Its handle is dropped here, so the test learns that it has
    // ended by polling isInstalled.
    inputs.removeManaged = [&](const CuratedModel& target) { (void)start(main, library->removeManaged(target, false)); };
    LocalModelsView::Environment environment;
    environment.optionsDefaults = defaults;
    auto* view = new LocalModelsView(std::move(inputs), std::move(environment));
    view->setAlertScript([](const KORVELAlert& alert, QMessageBox&) {
        for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
            // Matches by prefix, so the test need not know the rest of the button's title. An
            // alert without such a button gets its first one.
            if (alert.buttons[index].rfind("Delete ", 0) == 0) return KORVELAlertResponse{index, false};
        }
        return KORVELAlertResponse{0, false};
    });
    auto root = std::make_unique<KORVELThemedRoot>(coordinator, true, view);
    root->resize(1000, 900);
    root->show();
    const auto waitFor = [](const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); };

    view->presentModelDetails("CM-a");
    ModelDetailsSheet* sheet = view->detailsSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::qWait(10);
    // Captures the sheet variable by reference, so the same lambda searches the new sheet once the
    // variable is reassigned after reopening.
    const auto find = [&](const char* name) { return sheet->findChild<QWidget*>(name); };
    ASSERT_TRUE(waitFor([&] { return find("accept-terms-CM-a") != nullptr; }));
    // Clicks near the left edge, where the indicator sits; the centre of a wide check box can fall
    // outside the area that reacts.
    QTest::mouseClick(static_cast<QCheckBox*>(find("accept-terms-CM-a")), Qt::LeftButton, {}, QPoint(8, 8));
    QTest::qWait(10);
    QTest::mouseClick(static_cast<QCheckBox*>(find("authorize-network-CM-a")), Qt::LeftButton, {}, QPoint(8, 8));
    QTest::qWait(10);
    auto* install = static_cast<QPushButton*>(find("install-CM-a"));
    ASSERT_NE(install, nullptr);
    ASSERT_TRUE(install->isEnabled());
    QTest::mouseClick(install, Qt::LeftButton);

    // The bar shows while it downloads, then the model is installed and checked.
    EXPECT_TRUE(waitFor([&] { return find("install-progress-CM-a") != nullptr || library->isInstalled("CM-a"); }));
    // Both conditions are needed: the library may report the model as installed before the sheet
    // has rebuilt the labels read below.
    ASSERT_TRUE(waitFor([&] { return find("model-action-area") != nullptr && library->isInstalled("CM-a"); }));
    QTest::qWait(20);
    bool checked = false;
    for (auto* label : sheet->findChildren<QLabel*>()) checked |= label->text() == "Installed and manifest-checked";
    EXPECT_TRUE(checked);
    EXPECT_TRUE(library->hasAcceptedAcknowledgement(model));

    // Reopened, the acknowledgement is on record.
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QTest::qWait(10);
    view->presentModelDetails("CM-a");
    sheet = view->detailsSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::qWait(10);
    auto* remove = static_cast<QPushButton*>(find("delete-CM-a"));
    ASSERT_NE(remove, nullptr);
    EXPECT_TRUE(remove->isEnabled()) << remove->toolTip().toStdString();
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !library->isInstalled("CM-a") && find("install-CM-a") != nullptr; }));
    // Deletion leaves the acknowledgement in place, so the install button is enabled again without
    // new ticks.
    EXPECT_NE(find("acknowledgement-current-CM-a"), nullptr);
    EXPECT_TRUE(static_cast<QPushButton*>(find("install-CM-a"))->isEnabled());

    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    QTest::qWait(10);
    // The order matters: the view uses the library, and the library uses the executor and pool
    // declared above. The last call delivers events still queued by the teardown.
    root.reset();
    library.reset();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace korvel

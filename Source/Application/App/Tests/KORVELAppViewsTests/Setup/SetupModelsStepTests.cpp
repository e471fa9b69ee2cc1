/*
 * Drives the setup assistant's models step through its real widgets and checks what the page shows
 * and which library calls it makes. Most tests script the Local model library: they set a
 * catalogue and a state for each model, open the step, then change state while it is open and let
 * the event loop run so that the page can follow. Eligible installed models fill a picker whose
 * choice becomes the setup model, while starters that are not installed get a card with two
 * consent boxes. The last test swaps in the real library and installer against a loopback server,
 * so there the states come from an actual download.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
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
#include "Support/Artifacts.h"
#include "Support/SetupAssistantViewFixture.h"
#include "Support/SetupWorkspace.h"
#include "Support/ManagedModelFixture.h"
#include "Support/RecordingURLHandler.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/ScriptedProviderClient.h"
#include "Support/ScriptedRuntimeServing.h"
#include "Support/WorkspaceDoubles.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Setup/KORVELSetupAssistantView.h"
#include "Views/Setup/SetupModelsStep.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Setup/SetupStarterModelCard.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/WrappingCheckBox.h"

namespace korvel {
namespace {

using namespace korvel::test;
using Step = KORVELSetupStep;
using State = LocalModelState;
// The 64-bit unsigned literal keeps products such as 3 * GiB (3,221,225,472) from overflowing
// 32-bit arithmetic.
constexpr std::uint64_t GiB = 1ULL << 30;
const std::string threeB{KORVELSetupStarterPolicy::recommendedStarterID};
const std::string oneB{KORVELSetupStarterPolicy::protectedFallbackStarterID};

// Builds a model that the picker can offer once it is installed. The two files add up to
// 2,000,000,000 bytes, which a starter card shows as "2 GB"; their hashes are filler of the right
// length and match no content. The recommended budget follows from requiredBytes: above 2 GiB
// (2,147,483,648) it is 8, otherwise 4, so 3 GiB gives 8 while 1 GiB and 2,000,000,000 bytes both
// give 4.
CuratedModel eligible(std::string id, std::string name, std::uint64_t requiredBytes) {
    CuratedModel model = fixtureModel(std::move(id), {{"a.bin", 1'200'000'000, std::string(64, 'a')}, {"sub/c.bin", 800'000'000, std::string(64, 'c')}});
    model.displayName = std::move(name);
    model.publisher = "Example Labs";
    model.licence = "Example Community Licence";
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = requiredBytes;
    model.runtimeProfile = profile;
    model.memoryRecommendation = CuratedModelMemoryRecommendation{};
    model.memoryRecommendation->recommendedLocalBudgetGiB = requiredBytes > 2 * GiB ? 8 : 4;
    return model;
}

// The four terms links cover one usable address and three that must not become buttons: text that
// is no URL, plain http and a file path. The card test expects the https entry alone to survive,
// next to the repository link made from "org/m".
CuratedModel recommendedStarter() {
    CuratedModel model = eligible(threeB, "Llama 3.2 3B Instruct", 3 * GiB);
    model.repository = "org/m";
    model.termsLinks = std::vector<CuratedModelTermsLink>{{"Community Licence", "https://example.com/licence"},
                                                          {"Broken", "not a url"},
                                                          {"Plain", "http://example.com/t"},
                                                          {"Local", "file:///etc/passwd"}};
    return model;
}

CuratedModel fallbackStarter() { return eligible(oneB, "Llama 3.2 1B Instruct", GiB); }

// The assistant on its models step over a workspace whose Local model library is scripted, in a
// themed window, en_US.
class SetupModelsStepTests : public SetupAssistantViewFixture {
protected:
    // Catalogue and model states are set before this call in each test, so the first layout
    // already reflects them. Without an argument the step runs over the fixture's scripted
    // `library`; the install test passes its own.
    KORVELSetupAssistantView& open(std::shared_ptr<LocalModelLibrary> models = nullptr) {
        return openAssistant(Step::models, QSize(1020, 900), std::move(models));
    }

    // Dereferences the view's models step, so it is valid only after open().
    SetupModelsStep& step() const { return *view->modelsStep(); }
    // Searches the whole tree below the view and gives nullptr when no widget has both the type
    // and the name. Look a widget up again after a state change that may have removed its card.
    template <class T = QWidget>
    T* find(const QString& name) const {
        return view->findChild<T*>(name);
    }
    // A widget that does not exist and one that is hidden both count as not shown, so a false
    // result does not tell them apart. Visibility is judged relative to the view, which takes
    // hidden parents in between into account.
    bool shows(const QString& name) const {
        const QWidget* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(view);
    }
    // Collects label texts only; button captions are checked separately. As a set it drops order
    // and repeats, so it can prove that a text is present but not where or how often.
    std::set<QString> visibleTexts(const QWidget& root) const {
        std::set<QString> texts;
        for (const QLabel* label : root.findChildren<QLabel*>()) {
            if (label->isVisibleTo(view)) texts.insert(label->text());
        }
        return texts;
    }
    // Runs the event loop for 20 ms so that queued updates from the library reach the widgets
    // before the next check.
    void settle() { QTest::qWait(20); }
    // Gives both consents for one model by keyboard, terms first and then the download. Space
    // toggles, so a second call for the same model would withdraw them again. A failed assertion
    // in here leaves this helper only; the calling test carries on.
    void tick(const std::string& id) {
        for (const char* prefix : {"setup-accept-terms-", "setup-authorize-download-"}) {
            auto* box = find<QCheckBox>(prefix + QString::fromStdString(id));
            ASSERT_NE(box, nullptr);
            box->setFocus();
            QTest::keyClick(box, Qt::Key_Space);
        }
        settle();
    }
};

TEST_F(SetupModelsStepTests, ThePickerListsEligibleModelsAndChoosesTheSetupModel) {
    // Two models are left out for different reasons: CM-off because its ID is in the disabled set,
    // CM-norev because it has no revision, which a setup selection needs beside the ID. Both are
    // marked installed below, so a missing installation cannot be what excludes them.
    CuratedModel disabled = eligible("CM-off", "Disabled", GiB);
    CuratedModel noRevision = eligible("CM-norev", "No revision", GiB);
    noRevision.revision.reset();
    library->setCatalogue({eligible("CM-A", "Model A", 6'000'000'000ULL), eligible("CM-B", "Model B", 2'000'000'000ULL), disabled, noRevision,
                           recommendedStarter(), fallbackStarter()});
    for (const char* id : {"CM-A", "CM-B", "CM-off", "CM-norev"}) library->setState(id, State::installed());
    library->setState(threeB, State::installed());
    library->setState(oneB, State::installed());
    library->disabledModelIDsValue.set({"CM-off"});
    open();
    EXPECT_EQ(view->currentPage()->findChild<QLabel*>("setup-page-title")->text(), "Choose a Local Model");
    ASSERT_TRUE(shows("setup-existing-model-ready"));
    EXPECT_FALSE(shows("setup-no-eligible-model"));
    QComboBox* picker = step().picker();
    std::vector<QString> entries;
    for (int index = 0; index < picker->count(); ++index) entries.push_back(picker->itemText(index));
    // Six catalogue entries less the two excluded leave four, in catalogue order. The current
    // entry is nevertheless the third, because the recommended starter is preferred over the
    // entries listed before it.
    EXPECT_EQ(entries, (std::vector<QString>{"Model A", "Model B", "Llama 3.2 3B Instruct", "Llama 3.2 1B Instruct"}));
    // Both starters installed: no cards; the recommended one is the setup model.
    EXPECT_EQ(picker->currentText(), "Llama 3.2 3B Instruct");
    EXPECT_EQ(find<QLabel>("setup-model-recommended-memory")->text(), "8 GiB");
    EXPECT_EQ(step().starterCard(threeB), nullptr);
    EXPECT_EQ(step().starterCard(oneB), nullptr);
    EXPECT_TRUE(view->stepButton(Step::models)->showsCheck());
    saveGrab(*window, "setup-models-installed");

    // Keys move the pick; the choice holds until its model is gone.
    picker->setFocus();
    // The pick starts on the 3B at index 2, so one Up lands on Model B at index 1.
    QTest::keyClick(picker, Qt::Key_Up);
    settle();
    EXPECT_EQ(view->model().setupModelSelection(), (KORVELSetupModelSelection{"CM-B", std::string(fixtureRevision)}));
    EXPECT_EQ(picker->currentText(), "Model B");
    EXPECT_EQ(find<QLabel>("setup-model-recommended-memory")->text(), "4 GiB");
    // Removing the chosen model's installation drops it from the list, four entries becoming
    // three, and the selection returns to the recommended starter.
    library->setState("CM-B", State::notInstalled());
    settle();
    EXPECT_EQ(picker->currentText(), "Llama 3.2 3B Instruct");
    EXPECT_EQ(picker->count(), 3);
}

// Follows one card through its states in order: not installed, downloading, paused, failed,
// waiting for the network, installed. `card` and `bar` are kept as raw pointers throughout, which
// relies on the page updating the card in place until the model is installed.
TEST_F(SetupModelsStepTests, StarterCardsInstallAfterBothConsentsAndShowEachStateInPlace) {
    // Must exist before the link is clicked, since it collects the opened address for the check
    // below.
    RecordingURLHandler browser;
    library->setCatalogue({recommendedStarter(), fallbackStarter()});
    open();
    EXPECT_FALSE(shows("setup-existing-model-ready"));
    ASSERT_TRUE(shows("setup-no-eligible-model"));
    const auto noModel = visibleTexts(*find("setup-no-eligible-model"));
    EXPECT_TRUE(noModel.contains("No eligible installed Local model"));
    EXPECT_TRUE(noModel.contains("Install a starter model below, or continue and verify a model later."));
    EXPECT_FALSE(shows("setup-starters-unavailable"));

    SetupStarterModelCard* card = step().starterCard(threeB);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->objectName(), "setup-starter-model-" + QString::fromStdString(threeB));
    const auto texts = visibleTexts(*card);
    // "2 GB" is the decimal sum of the two file sizes, 1.2 and 0.8 billion bytes, whereas "8 GiB"
    // is the recommended memory budget derived from the 3 GiB requirement.
    for (const char* text : {"Recommended Default", "Llama 3.2 3B Instruct", "Not installed", "Example Labs", "Example Community Licence", "2 GB",
                             "8 GiB"}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
    EXPECT_EQ(card->findChild<WrappingCheckBox*>()->text(), "I have read and accept the applicable model licence and usage terms.");
    EXPECT_EQ(card->downloadBox()->accessibleName(), "I authorize this download from Hugging Face.");
    std::vector<QString> links;
    for (QPushButton* link : card->links()) links.push_back(link->text());
    EXPECT_EQ(links, (std::vector<QString>{"View on Hugging Face", "Community Licence"}));
    QTest::mouseClick(card->links().front(), Qt::LeftButton);
    EXPECT_EQ(browser.opened, (std::vector<QString>{"https://huggingface.co/org/m"}));
    saveGrab(*window, "setup-models-starters");

    auto* install = find<QPushButton>("setup-install-recommended-model");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->text(), "Install Llama 3.2 3B");
    EXPECT_FALSE(install->isEnabled());
    tick(threeB);
    EXPECT_TRUE(install->isEnabled());
    // Consent belongs to one model: ticking the 3B's boxes leaves the 1B's install button
    // disabled.
    EXPECT_FALSE(find<QPushButton>("setup-install-optional-model")->isEnabled());
    install->setFocus();
    QTest::keyClick(install, Qt::Key_Space);
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + threeB + " terms network"}));

    // Progress moves the bar and its labels; the card and its bar stay the same widgets.
    library->setState(threeB, State::downloading(0.2));
    settle();
    QProgressBar* bar = card->progressBar();
    ASSERT_TRUE(bar->isVisibleTo(view));
    EXPECT_EQ(bar->objectName(), "setup-install-progress-" + QString::fromStdString(threeB));
    EXPECT_EQ(find<QLabel>("setup-install-stage-" + QString::fromStdString(threeB))->text(), "Installing model");
    library->setState(threeB, State::downloading(0.999));
    library->installStagesValue.set({{threeB, LocalModelInstallStage::downloading("sub/c.bin")}});
    settle();
    // Comparing pointers proves that progress did not rebuild the card. A rebuilt card would lose
    // keyboard focus and leave the pointers held by this test dangling.
    EXPECT_EQ(step().starterCard(threeB), card);
    EXPECT_EQ(card->progressBar(), bar);
    // The bar counts in thousandths, so 0.999 is 999, while the labels round 99.9 to a whole
    // percent and already read "100%".
    EXPECT_EQ(bar->value(), 999);
    EXPECT_EQ(find<QLabel>("setup-install-stage-" + QString::fromStdString(threeB))->text(), "Downloading sub/c.bin");
    EXPECT_EQ(find<QLabel>("setup-install-percent-" + QString::fromStdString(threeB))->text(), "100%");
    EXPECT_EQ(find<QLabel>("setup-starter-status-" + QString::fromStdString(threeB))->text(), "100%");
    EXPECT_FALSE(card->actionButton()->isVisibleTo(view));
    EXPECT_FALSE(find<QPushButton>("setup-install-optional-model")->isEnabled());
    saveGrab(*window, "setup-models-downloading");
    // Emptied so that the comparison below sees the pause and cancel calls alone, without the
    // earlier install.
    library->calls.clear();
    QTest::mouseClick(card->pauseButton(), Qt::LeftButton);
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(library->calls, (std::vector<std::string>{"pauseInstallation", "cancelInstallation"}));

    // Unticking while it runs calls nothing; the paused download cannot resume until ticked again.
    library->calls.clear();
    // The click goes to (6, 6), near the top left corner, instead of the widget's centre, where
    // mouseClick aims by default.
    QTest::mouseClick(card->termsBox(), Qt::LeftButton, {}, QPoint(6, 6));
    settle();
    EXPECT_TRUE(library->calls.empty());
    library->installStagesValue.set({});
    library->setState(threeB, State::paused(0.4));
    settle();
    EXPECT_EQ(card->actionButton()->text(), "Resume");
    EXPECT_FALSE(card->actionButton()->isEnabled());
    EXPECT_FALSE(bar->isVisibleTo(view));
    // Only the terms box was unticked, so ticking it again completes the pair and Resume becomes
    // available; the download consent stayed ticked all along.
    QTest::mouseClick(card->termsBox(), Qt::LeftButton, {}, QPoint(6, 6));
    settle();
    EXPECT_TRUE(card->actionButton()->isEnabled());

    library->setState(threeB, State::failed("The download could not be verified."));
    settle();
    EXPECT_EQ(card->actionButton()->text(), "Retry This Model");
    EXPECT_TRUE(visibleTexts(*card).contains("Needs attention"));
    EXPECT_EQ(find<QLabel>("setup-install-message-" + QString::fromStdString(threeB))->text(), "The download could not be verified.");
    EXPECT_TRUE(find<QPushButton>("setup-install-optional-model")->isEnabled() == false);
    saveGrab(*window, "setup-models-failed");
    QTest::mouseClick(card->actionButton(), Qt::LeftButton);
    // The list was last emptied before the terms box was unticked, so an exact match also shows
    // that unticking, pausing, re-ticking and failing made no call of their own. Retry reuses the
    // consents still ticked on the card.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + threeB + " terms network"}));

    library->setState(threeB, State::waitingForNetwork(0.25));
    settle();
    EXPECT_EQ(find<QLabel>("setup-install-message-" + QString::fromStdString(threeB))->text(),
              "Waiting for network at 25%; KORVEL will resume when available.");
    EXPECT_FALSE(card->actionButton()->isVisibleTo(view));

    // Installed: the card goes and the model is the setup model.
    library->setState(threeB, State::installed());
    settle();
    EXPECT_EQ(step().starterCard(threeB), nullptr);
    EXPECT_TRUE(shows("setup-existing-model-ready"));
    EXPECT_EQ(step().picker()->currentText(), "Llama 3.2 3B Instruct");
    EXPECT_NE(step().starterCard(oneB), nullptr);
}

TEST_F(SetupModelsStepTests, WithoutStartersOrModelsTheNoticesShow) {
    // This model is in the catalogue but neither installed nor a starter, so it fills neither the
    // picker nor a card and both notices appear.
    library->setCatalogue({eligible("CM-other", "Other", GiB)});
    open();
    EXPECT_TRUE(shows("setup-no-eligible-model"));
    ASSERT_TRUE(shows("setup-starters-unavailable"));
    EXPECT_TRUE(visibleTexts(*find("setup-starters-unavailable")).contains("Starter models are unavailable in this catalogue."));
    // The catalogue changes while the step is open, and the page has to swap the notice for a card
    // without being reopened. The fallback gets its card even with no recommended starter beside
    // it.
    library->setCatalogue({fallbackStarter()});
    QTest::qWait(20);
    EXPECT_FALSE(shows("setup-starters-unavailable"));
    ASSERT_NE(step().starterCard(oneB), nullptr);
    EXPECT_TRUE(visibleTexts(*step().starterCard(oneB)).contains("Protected Lightweight Fallback"));
    EXPECT_EQ(find<QPushButton>("setup-install-optional-model")->text(), "Install Llama 3.2 1B");
}

TEST_F(SetupModelsStepTests, TabReachesThePickerAndEveryCardControlAndSpaceTicksAndPresses) {
    library->setCatalogue({eligible("CM-A", "Model A", GiB), recommendedStarter(), fallbackStarter()});
    library->setState("CM-A", State::installed());
    open();
    // Space ticks each box; the install buttons then take focus too.
    tick(threeB);
    tick(oneB);
    step().picker()->setFocus();
    std::vector<QString> walked;
    // Sixteen stops are recorded but only the first thirteen are compared, so whatever follows the
    // primary button is left open.
    for (int index = 0; index < 16; ++index) {
        QWidget* focused = QApplication::focusWidget();
        const auto* button = qobject_cast<QPushButton*>(focused);
        // Link buttons carry no object name, so their caption is recorded instead.
        walked.push_back(focused->objectName().isEmpty() && button != nullptr ? button->text() : focused->objectName());
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    const QString three = QString::fromStdString(threeB);
    const QString one = QString::fromStdString(oneB);
    // An empty entry marks a link button, checked by caption further down. The 3B has two of them,
    // at indices 1 and 2, and the 1B has one, at index 6, because it has no terms link.
    const std::vector<QString> expected{"setup-model-picker", "", "", "setup-accept-terms-" + three, "setup-authorize-download-" + three,
                                        "setup-install-recommended-model", "", "setup-accept-terms-" + one, "setup-authorize-download-" + one,
                                        "setup-install-optional-model", "setup-close", "setup-back", "setup-primary"};
    ASSERT_GE(walked.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        if (!expected[index].isEmpty()) {
            EXPECT_EQ(walked[index], expected[index]) << index;
        }
    }
    // The links in between are the cards' link buttons.
    EXPECT_EQ(walked[1], "View on Hugging Face");
    EXPECT_EQ(walked[2], "Community Licence");
    EXPECT_EQ(walked[6], "View on Hugging Face");

    auto* install = find<QPushButton>("setup-install-optional-model");
    ASSERT_TRUE(install->isEnabled());
    install->setFocus();
    QTest::keyClick(install, Qt::Key_Space);
    // The exact match also proves that ticking the boxes and tabbing through the page called
    // nothing in the library.
    EXPECT_EQ(library->calls, (std::vector<std::string>{"install " + oneB + " terms network"}));
}

// The real library installs the fallback starter from a loopback server.
TEST_F(SetupModelsStepTests, TheRealLibraryInstallsTheStarterAndItBecomesTheSetupModel) {
    // Declared before the installer and the library that are given a reference to it, so it is
    // destroyed after those locals.
    ThreadPool background{2};
    LoopbackHTTPServer server;
    CuratedModel starter = fixtureModel(oneB, {{"a.bin", 40960, std::string(64, 'a')}, {"sub/c.bin", 81920, std::string(64, 'c')}});
    starter.displayName = "Llama 3.2 1B Instruct";
    starter.contextWindowTokens = 8192;
    starter.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    CuratedModelRuntimeProfile profile;
    profile.requiredBytes = GiB;
    profile.evidenceID = "KORVEL-TEST-1";
    starter.runtimeProfile = profile;
    char salt = 'a';
    // Iterates by reference because the real digest is written back into the starter, replacing
    // the filler hash. This has to finish before the catalogue is serialised below, or the library
    // would check the downloads against the filler.
    for (CuratedModelFile& file : starter.files) {
        std::string body(static_cast<std::size_t>(file.sizeBytes), '\0');
        // Gives each file a repeatable pattern that differs through the salt: the first body
        // starts with bytes 97 and 128, the second with 98 and 129. Serving one file in place of
        // the other would therefore fail its digest.
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + salt) & 0xff);
        ++salt;
        file.sha256 = SHA256::hex(body);
        // The second file is held after 4096 of its 81920 bytes until the test releases it, so the
        // download cannot finish before its progress has been observed.
        server.route("/" + oneB + "/" + file.path, {.body = body, .honourRange = true, .holdAt = file.path == "sub/c.bin" ? std::optional<std::size_t>(4096) : std::nullopt});
    }
    CuratedLocalModelLibrary::Options options;
    options.bundle = CuratedLocalModelLibrary::Bundle{toJSON(fixtureCatalogue({starter})).dump(), "2.0", "7"};
    options.rootOverride = folder / "Models";
    options.selectionDefaults = defaults;
    options.monitorConnectivity = false;
    ManagedModelInstaller::Options installing;
    installing.fixtureBaseURL = server.url("");
    // Reports the free disk space as unknown, so the outcome does not depend on the machine's
    // disk; the install is expected to go ahead regardless.
    installing.availableBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
    options.installer = std::make_shared<ManagedModelInstaller>(background, executor, installing);
    auto real = std::make_shared<CuratedLocalModelLibrary>(executor, background, std::move(options));
    real->setLocalMemoryBudgetGiBProvider([] { return std::int64_t{16}; });
    // Stops here if the library did not accept the serialised catalogue, rather than failing later
    // on a missing card.
    ASSERT_TRUE(real->catalogue().has_value());
    open(real);
    ASSERT_NE(step().starterCard(oneB), nullptr);
    tick(oneB);
    auto* install = find<QPushButton>("setup-install-optional-model");
    ASSERT_TRUE(install->isEnabled());
    QTest::mouseClick(install, Qt::LeftButton);
    // Keeps the event loop running while it waits, up to 20 seconds, so results from the
    // background threads can reach the view.
    const auto waitFor = [](const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); };
    ASSERT_TRUE(waitFor([&] {
        // The card is looked up anew on each poll, since it disappears once the model is
        // installed.
        const SetupStarterModelCard* card = step().starterCard(oneB);
        return card != nullptr && card->progressBar()->isVisibleTo(view) && card->progressBar()->value() > 0;
    }));
    // Released only after progress was seen, with the same path the route was registered under.
    // The card's disappearance then marks the end of the installation.
    server.release("/" + oneB + "/sub/c.bin");
    ASSERT_TRUE(waitFor([&] { return step().starterCard(oneB) == nullptr; }));
    EXPECT_TRUE(real->isInstalled(oneB));
    EXPECT_TRUE(shows("setup-existing-model-ready"));
    EXPECT_EQ(step().picker()->currentText(), "Llama 3.2 1B Instruct");
    EXPECT_EQ(view->model().setupModelSelection(), (KORVELSetupModelSelection{oneB, std::string(fixtureRevision)}));
    // The order matters: the window goes first, the event loop then runs what is still queued, and
    // the workspace and the library follow. The fixture's members outlive this function's locals,
    // so without these resets the window and workspace would still be there after the thread pool
    // and the server were gone. `view` must not be used after the first reset.
    window.reset();
    QTest::qWait(20);
    workspace.reset();
    real.reset();
}

}  // namespace
}  // namespace korvel

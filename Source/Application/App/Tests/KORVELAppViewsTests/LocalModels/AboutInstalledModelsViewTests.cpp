/*
 * Checks the screen that discloses the licence, source and size of installed models, using a
 * scripted library in place of real downloads. A test puts a catalogue and model states into the
 * library, calls open(), and then reads the labels, buttons and object names the view has made.
 * Where a test changes the library after that, it checks the result without running the event loop
 * in between, so the view must update within the change itself. Requests to close only raise a
 * counter, so the window stays up for further checks.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/RecordingURLHandler.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/AboutInstalledModelsView.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

// Searches nested children too. Being a set, the result tells whether a text is present but not
// how often or in which order.
std::set<QString> labelTexts(const QWidget& root) {
    std::set<QString> texts;
    for (const QLabel* label : root.findChildren<QLabel*>()) texts.insert(label->text());
    return texts;
}

// Kept as constants because expectNotice compares them twice, once inside the notice's accessible
// name and once as whole label texts.
const QString noticeOpening = QStringLiteral(
    "Tessary provides a local workspace and integration for models published by third parties. Model weights are downloaded separately "
    "from the identified repository and are not bundled with the application.");
const QString noticeClosing = QStringLiteral("These notices do not limit rights or obligations that cannot lawfully be excluded.");

// Members are built top to bottom and destroyed in reverse. The window therefore goes first, while
// the library and the appearance coordinator that it was built with are still there.
class AboutInstalledModelsViewTests : public ::testing::Test {
public:
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator coordinator{defaults};
    test::ScriptedLocalModelLibrary library{executor};
    int closes = 0;
    AboutInstalledModelsView* view = nullptr;
    std::unique_ptr<KORVELThemedRoot> window;

    // Opens the view on whatever the library holds at that moment; with no catalogue set, that is
    // the unavailable state. The size is set before showing, so the layout has its room when
    // positions are read. A failed ASSERT leaves only this helper, not the calling test.
    void open() {
        view = new AboutInstalledModelsView(library, [this] { ++closes; });
        window = std::make_unique<KORVELThemedRoot>(coordinator, true, view);
        window->resize(760, 900);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Called with no catalogue, with nothing installed and with a filled list, because the notice
    // must be the same in all three cases. The accessible name is checked for its start, its end
    // and the opening paragraph, while each paragraph must also appear as a label of its own.
    void expectNotice() const {
        QWidget* notice = view->notice();
        EXPECT_EQ(notice->objectName(), "about-installed-models-notice");
        EXPECT_TRUE(notice->accessibleName().startsWith("Third-party models"));
        EXPECT_TRUE(notice->accessibleName().contains(noticeOpening));
        EXPECT_TRUE(notice->accessibleName().endsWith(noticeClosing));
        const std::set<QString> texts = labelTexts(*notice);
        for (const QString& line :
             {QStringLiteral("Third-party models"), noticeOpening,
              QStringLiteral("Each model is subject to its own licence, applicable usage terms and notices. Comply with the terms that "
                             "apply to your use, generated output and any redistribution. Your acknowledgement does not change those "
                             "terms."),
              QStringLiteral("Outputs may be inaccurate, incomplete, biased, offensive, unsafe, unlawful, infringing, or otherwise "
                             "unsuitable. Review output before relying on, publishing, sharing, executing, or otherwise using it."),
              QStringLiteral("Catalogue inclusion does not imply publisher endorsement of KORVEL. Compatibility checks concern technical "
                             "operation in tested configurations; they do not establish that a model or its output is suitable for "
                             "your intended use."),
              noticeClosing}) {
            EXPECT_TRUE(texts.contains(line)) << line.toStdString();
        }
    }

    // Gives null when the content is something else, such as the list of models, so callers check
    // it first. It asks the view each time because the content widget can be replaced when the
    // library changes.
    ContentUnavailableView* unavailableContent() const { return qobject_cast<ContentUnavailableView*>(view->content()); }
};

TEST_F(AboutInstalledModelsViewTests, WithoutACatalogueShowsTheNoticeAndWhyTheCatalogueIsMissing) {
    open();
    EXPECT_EQ(view->objectName(), "about-installed-models-view");
    EXPECT_GE(view->minimumSize().width(), 700);
    EXPECT_GE(view->minimumSize().height(), 520);
    expectNotice();
    ContentUnavailableView* content = unavailableContent();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->title()->text(), "Catalogue Unavailable");
    EXPECT_EQ(SymbolIcon::symbolOf(*content->symbol()), "exclamationmark.triangle");
    // This is the text used while the library reports no error. Once an error message is set
    // below, that message takes its place.
    EXPECT_EQ(content->description()->text(), "KORVEL cannot audit installed models without its validated catalogue.");

    library.errorMessageValue.set("The model catalogue could not be verified.");
    ASSERT_NE(unavailableContent(), nullptr);
    EXPECT_EQ(unavailableContent()->description()->text(), "The model catalogue could not be verified.");

    EXPECT_EQ(view->doneButton()->objectName(), "close-about-installed-models");
    EXPECT_EQ(view->doneButton()->text(), "Done");
    EXPECT_EQ(view->doneButton()->toolTip(), "Close About Installed Models");
}

TEST_F(AboutInstalledModelsViewTests, NothingInstalledShowsTheEmptyStateUntilAModelIsInstalled) {
    CuratedModelCatalogue catalogue;
    for (const char* id : {"CM-A", "CM-B", "CM-C"}) catalogue.models.push_back(test::catalogueTestModel(id, std::string("Model ") + id));
    library.catalogueValue.set(catalogue);
    // None of these three states counts as installed, even though each model is in the catalogue
    // and has been started.
    library.setState("CM-A", LocalModelState::downloading(0.4));
    library.setState("CM-B", LocalModelState::paused(0.4));
    library.setState("CM-C", LocalModelState::failed("Disk full"));
    open();
    expectNotice();
    ContentUnavailableView* empty = unavailableContent();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->objectName(), "about-installed-models-empty");
    EXPECT_EQ(empty->title()->text(), "No Installed Models");
    EXPECT_EQ(SymbolIcon::symbolOf(*empty->symbol()), "shippingbox");
    EXPECT_EQ(empty->description()->text(),
              "No exact curated model revision is currently registered as installed. Use Local Models to review and install one.");
    window->resize(720, 560);
    test::saveGrab(*window, "about-installed-models-empty");

    // Only CM-B changes, so the empty state must give way to a list with exactly that row, while
    // CM-A is still downloading and must not appear.
    library.setState("CM-B", LocalModelState::installed());
    EXPECT_EQ(view->content()->objectName(), "about-installed-models-list");
    EXPECT_NE(view->findChild<QWidget*>("about-installed-model-CM-B"), nullptr);
    EXPECT_EQ(view->findChild<QWidget*>("about-installed-model-CM-A"), nullptr);
    // An unrelated change leaves the list as it is.
    QWidget* list = view->content();
    library.downloadQueueNoticeValue.set("Queued");
    // Compares the widget itself, not its texts: a rebuilt list with equal contents would fail
    // here.
    EXPECT_EQ(view->content(), list);
}

// Each of the four models covers different cases: a plain one with the Llama attribution, one
// whose id only resembles a Llama id, one with awkward texts, links and both roles, and one
// without a runtime profile.
TEST_F(AboutInstalledModelsViewTests, EachRowDisclosesItsModelAndOpensItsLinks) {
    CuratedModelCatalogue catalogue;
    CuratedModel llama = test::catalogueTestModel("CM-L32-3B-4B", "Llama 3.2 3B");
    llama.publisher = "Meta & Friends";
    llama.repository = "mlx-community/Llama-3.2-3B-Instruct-4bit";
    CuratedModel lookalike = test::catalogueTestModel("cm-l32-1b-4b", "Lookalike");
    CuratedModel roles = test::catalogueTestModel("CM-B", "<b>Bold</b> Model");
    // The middle link has no usable address and gets no button. The last one still keeps its place
    // in the object name, ending in 2, so the numbers follow the list in the catalogue and not the
    // visible buttons.
    roles.termsLinks = std::vector<CuratedModelTermsLink>{
        {"Licence & terms", "https://example.com/licence"}, {"Broken", "not a url"}, {"Use policy", "https://example.com/policy"}};
    roles.runtimeProfile->requiredBytes = std::numeric_limits<std::uint64_t>::max();
    CuratedModel large = test::catalogueTestModel("CM-L33-70B-4B", "Llama 3.3 70B");
    large.runtimeProfile.reset();
    catalogue.models = {llama, lookalike, roles, large};
    library.catalogueValue.set(catalogue);
    for (const CuratedModel& model : catalogue.models) library.setState(model.id, LocalModelState::installed());
    // One model holds both roles, so its row must show both labels side by side.
    library.preferredSessionModelIDValue.set("CM-B");
    library.protectedFallbackModelIDValue.set("CM-B");
    open();
    expectNotice();
    EXPECT_EQ(view->content()->objectName(), "about-installed-models-list");

    // Catalogue order, top to bottom.
    const std::vector<std::string> ids{"CM-L32-3B-4B", "cm-l32-1b-4b", "CM-B", "CM-L33-70B-4B"};
    int previousTop = -1;
    for (const std::string& id : ids) {
        QWidget* row = view->findChild<QWidget*>(QString::fromStdString("about-installed-model-" + id));
        ASSERT_NE(row, nullptr) << id;
        // Positions are mapped into the view so that all rows share one coordinate system.
        // Starting from -1 lets the first row sit at 0, and the strict comparison rules out two
        // rows at the same height.
        const int top = row->mapTo(view, QPoint(0, 0)).y();
        EXPECT_GT(top, previousTop) << id;
        previousTop = top;
    }

    QWidget* llamaRow = view->findChild<QWidget*>("about-installed-model-CM-L32-3B-4B");
    const std::set<QString> llamaTexts = labelTexts(*llamaRow);
    // The name, publisher and repository were set above. The revision, the sizes and the licence
    // come from the fixture helper, so changing its defaults changes what is expected here.
    for (const char* line : {"Llama 3.2 3B", "Third-party model", "Publisher: Meta & Friends",
                             "Repository: mlx-community/Llama-3.2-3B-Instruct-4bit", "Immutable revision: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                             "Managed model files", "4 GB", "Model admission allowance", "6 GB", "Licence: Test licence", "Allowed",
                             "Built with Llama"}) {
        EXPECT_TRUE(llamaTexts.contains(QString::fromUtf8(line))) << line;
    }
    EXPECT_FALSE(llamaTexts.contains("Default"));
    EXPECT_FALSE(llamaTexts.contains("Protected fallback"));
    EXPECT_NE(llamaRow->findChild<QLabel*>("about-installed-model-llama-attribution-CM-L32-3B-4B"), nullptr);
    // This model has no runtime profile, yet it still carries the attribution, which depends on
    // the id alone.
    EXPECT_NE(view->findChild<QLabel*>("about-installed-model-llama-attribution-CM-L33-70B-4B"), nullptr);
    EXPECT_EQ(view->findChild<QLabel*>("about-installed-model-llama-attribution-cm-l32-1b-4b"), nullptr);
    EXPECT_EQ(view->findChild<QLabel*>("about-installed-model-llama-attribution-CM-B"), nullptr);

    QWidget* rolesRow = view->findChild<QWidget*>("about-installed-model-CM-B");
    const std::set<QString> roleTexts = labelTexts(*rolesRow);
    EXPECT_TRUE(roleTexts.contains("<b>Bold</b> Model"));
    EXPECT_TRUE(roleTexts.contains("Default"));
    EXPECT_TRUE(roleTexts.contains("Protected fallback"));
    // The largest unsigned 64-bit number would be 16 in units of 2^60. The expected 8 is 2^63 /
    // 2^60, which fits a value capped at the signed 64-bit maximum before it is formatted.
    EXPECT_TRUE(roleTexts.contains("8 EB"));
    // A QLabel left on automatic format would render the tags in the model's name. Catalogue texts
    // must be set as plain text so that they appear as written; labels without text are skipped.
    for (const QLabel* label : rolesRow->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    // Without a runtime profile there is no figure to give, so the whole line is left out instead
    // of showing zero.
    EXPECT_FALSE(labelTexts(*view->findChild<QWidget*>("about-installed-model-CM-L33-70B-4B")).contains("Model admission allowance"));

    auto* first = rolesRow->findChild<QPushButton*>("about-installed-model-terms-CM-B-0");
    ASSERT_NE(first, nullptr);
    // In button text Qt takes a single ampersand as a shortcut marker, so it is doubled to show
    // one. Labels in plain text keep it single, as in the publisher line above.
    EXPECT_EQ(first->text(), "Licence && terms");
    EXPECT_EQ(rolesRow->findChild<QPushButton*>("about-installed-model-terms-CM-B-1"), nullptr);
    auto* third = rolesRow->findChild<QPushButton*>("about-installed-model-terms-CM-B-2");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->text(), "Use policy");

    // Must exist before the clicks, as it collects the addresses they open. The comparison below
    // covers order and number, so a click that opened twice would fail.
    RecordingURLHandler browser;
    auto* page = llamaRow->findChild<QPushButton*>("about-installed-model-page-CM-L32-3B-4B");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->text(), "View model page on Hugging Face");
    QTest::mouseClick(page, Qt::LeftButton);
    QTest::mouseClick(third, Qt::LeftButton);
    EXPECT_EQ(browser.opened, (std::vector<QString>{"https://huggingface.co/mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                    "https://example.com/policy"}));
    window->resize(720, 1480);
    test::saveGrab(*window, "about-installed-models-list");

    // Re-designating the default moves its label and keeps the focus where it was.
    third->setFocus();
    library.preferredSessionModelIDValue.set("CM-L32-3B-4B");
    EXPECT_TRUE(labelTexts(*view->findChild<QWidget*>("about-installed-model-CM-L32-3B-4B")).contains("Default"));
    EXPECT_FALSE(labelTexts(*view->findChild<QWidget*>("about-installed-model-CM-B")).contains("Default"));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // Focus is compared by object name and not by pointer, so the view is free to rebuild its rows
    // as long as it gives focus back to the matching button.
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "about-installed-model-terms-CM-B-2");
}

TEST_F(AboutInstalledModelsViewTests, TabReachesEveryLinkAndDoneAndEscapeCloses) {
    CuratedModelCatalogue catalogue;
    CuratedModel model = test::catalogueTestModel("CM-A", "Model A");
    model.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.com/licence"}};
    catalogue.models = {model, test::catalogueTestModel("CM-B", "Model B")};
    library.catalogueValue.set(catalogue);
    library.setState("CM-A", LocalModelState::installed());
    library.setState("CM-B", LocalModelState::installed());
    open();
    // Keyboard focus needs an active window; without it focusWidget() could return null in the
    // loop below.
    window->activateWindow();
    view->doneButton()->setFocus();
    std::set<QString> reached;
    // Notes the focused widget before each press, so the Done button counts as the first stop. Ten
    // presses leave room for other widgets that take focus, and repeats after wrapping round
    // vanish in the set. The order of the stops is not checked.
    for (int press = 0; press < 10; ++press) {
        reached.insert(QApplication::focusWidget()->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (const char* name : {"close-about-installed-models", "about-installed-model-terms-CM-A-0", "about-installed-model-page-CM-A",
                             "about-installed-model-page-CM-B"}) {
        EXPECT_TRUE(reached.contains(name)) << name;
    }

    // Sent to whichever widget has focus after the loop, so Escape must work from there and not
    // just from the Done button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
    QTest::keyClick(view->doneButton(), Qt::Key_Space);
    EXPECT_EQ(closes, 2);
}

TEST(AboutInstalledModelsView, OnlyThreeModelsAreBuiltWithLlama) {
    for (const char* id : {"CM-L32-1B-4B", "CM-L32-3B-4B", "CM-L33-70B-4B"}) EXPECT_TRUE(AboutInstalledModelsView::isBuiltWithLlama(id)) << id;
    // Near misses: lower case, a trailing space, another model number, a missing ending and an
    // empty id. Together they require a match of the whole id, with case respected.
    for (const char* id : {"cm-l32-1b-4b", "CM-L32-1B-4B ", "CM-L31-8B-4B", "CM-L33-70B", ""}) {
        EXPECT_FALSE(AboutInstalledModelsView::isBuiltWithLlama(id)) << id;
    }
}

}  // namespace
}  // namespace korvel

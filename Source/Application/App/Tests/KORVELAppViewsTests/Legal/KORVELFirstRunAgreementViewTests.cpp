/*
 * Drives the first-run consent screen with real mouse and key events and checks what it shows,
 * when its accept button unlocks and what is kept. Each fixture test points the resources folder
 * somewhere first and then calls make(), which builds the view over a coordinator whose record
 * belongs in a temporary folder. Clicks on the accept and quit buttons come back as two counters,
 * while the coordinator and the disk are read to show that nothing was stored. The last test
 * drives the PDF view alone, without the fixture.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPdfView>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Application/KORVELConsentPolicy.h"
#include "Application/KORVELFirstRunConsentCoordinator.h"
#include "KORVELBuildPaths.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELConsentDocumentSheet.h"
#include "Views/Legal/KORVELFirstRunAgreementView.h"
#include "Views/Legal/KORVELPDFDocumentView.h"
#include "Views/Shell/QtMainExecutor.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Tests only read from this folder. The one that needs a damaged document works on a copy, so the
// packaged files stay intact for the others.
const std::filesystem::path packagedResources{KORVEL_PACKAGED_RESOURCES_DIR};

// Redirects the resource lookup for one scope. The destructor clears the variable instead of
// restoring an earlier value, so two of these must not be nested: the inner one would end the
// redirection of the outer one too.
class ResourcesAt {
public:
    explicit ResourcesAt(const std::filesystem::path& folder) { ::setenv("KORVEL_RESOURCES_DIR", folder.c_str(), 1); }
    ~ResourcesAt() { ::unsetenv("KORVEL_RESOURCES_DIR"); }
};

// The search goes through all nested children, not just direct ones. Callers use contains() on the
// list, which compares whole strings, so a label must match to the last character.
QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (const auto* label : widget.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Clicks a checkbox on its box: a wide checkbox's centre may lie past its label.
void tick(QCheckBox* checkbox) { QTest::mouseClick(checkbox, Qt::LeftButton, {}, QPoint(8, checkbox->height() / 2)); }

// Lets the PDF view's page renderer finish before a picture is taken.
void settle() {
    // Twenty rounds of 25 ms give the renderer at least half a second, with events handled
    // throughout. It is a fixed wait, not a check that rendering has ended.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QTest::qWait(25);
    }
}

// Member order matters. The temporary folder comes first because the defaults and the record path
// are built from it, and root comes last so that the window is destroyed while the coordinator and
// the appearance it was built with still exist.
class AgreementViewTests : public ::testing::Test {
protected:
    TemporaryFolder folder;
    QtMainExecutor executor;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    // The Consent subfolder is not created here, which lets a test tell from its absence that
    // nothing was written.
    std::filesystem::path recordURL = folder / "Consent/FirstRunConsent.json";
    KORVELFirstRunConsentCoordinator consent{executor, recordURL};
    int accepted = 0;
    int quitted = 0;
    KORVELFirstRunAgreementView* view = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;

    // Builds and shows the screen. A failed ASSERT leaves only this helper, not the test that
    // called it, so the pointers are set before it.
    void make() {
        view = new KORVELFirstRunAgreementView(consent, [this] { ++accepted; }, [this] { ++quitted; });
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    }
};

TEST_F(AgreementViewTests, ShowsEveryConfirmationAndAcceptsOnlyWithAllThreeTicked) {
    const ResourcesAt resources(packagedResources);
    make();
    EXPECT_EQ(view->width(), 560);
    const QStringList texts = labelTexts(*view);
    // These texts include the document versions, so a new version of either document has to be
    // entered here as well as in the sheet titles checked further down.
    for (const char* text : {"Before you begin",
                             "Please review and confirm the following. All three confirmations are required to use KORVEL.",
                             "KORVEL End User Licence Agreement 1.1", "KORVEL Privacy Notice 1.2", "KORVEL Tessary", "Codename Tessary"}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
    auto* eula = view->findChild<QCheckBox*>("first-run-eula-checkbox");
    auto* privacy = view->findChild<QCheckBox*>("first-run-privacy-notice-checkbox");
    auto* age = view->findChild<QCheckBox*>("first-run-age-checkbox");
    auto* accept = view->findChild<QPushButton*>("first-run-accept");
    auto* quit = view->findChild<QPushButton*>("first-run-quit");
    auto* viewEula = view->findChild<QPushButton*>("first-run-view-eula");
    auto* viewPrivacy = view->findChild<QPushButton*>("first-run-view-privacy-notice");
    // findChild returns null for an unknown object name, so this one check guards all the
    // dereferences that follow.
    ASSERT_TRUE(eula && privacy && age && accept && quit && viewEula && viewPrivacy);
    EXPECT_EQ(eula->accessibleName(), "I have read and accept the KORVEL End User Licence Agreement.");
    EXPECT_EQ(privacy->accessibleName(), "I have read and accept the KORVEL Privacy Notice.");
    EXPECT_EQ(age->accessibleName(), "I confirm that I am at least 18 years old.");
    // The same sentences were just checked as accessible names. Here they must also exist as
    // QLabel texts, because labelTexts does not see a checkbox's own text.
    for (const char* text : {"I have read and accept the KORVEL End User Licence Agreement.",
                             "I have read and accept the KORVEL Privacy Notice.", "I confirm that I am at least 18 years old."}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
    EXPECT_EQ(accept->text(), "Accept and Continue");
    EXPECT_EQ(quit->text(), "Quit KORVEL");
    EXPECT_EQ(viewEula->text(), "View");
    EXPECT_EQ(viewEula->accessibleName(), "View KORVEL End User Licence Agreement");
    EXPECT_EQ(viewPrivacy->accessibleName(), "View KORVEL Privacy Notice");
    EXPECT_FALSE(accept->isEnabled());
    saveGrab(*root, "first-run-agreement-unticked");

    // Clicking a disabled button does nothing.
    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_EQ(accepted, 0);
    // The button must stay locked at one tick and at two, and unlock at the third. The next steps
    // take one tick away and put it back, so the state has to be worked out afresh on each change
    // in both directions.
    tick(age);
    EXPECT_FALSE(accept->isEnabled());
    tick(eula);
    EXPECT_FALSE(accept->isEnabled());
    tick(privacy);
    EXPECT_TRUE(accept->isEnabled());
    saveGrab(*root, "first-run-agreement-ticked");
    tick(eula);
    EXPECT_FALSE(accept->isEnabled());
    // The keyboard reaches the checkbox too.
    eula->setFocus();
    QTest::keyClick(eula, Qt::Key_Space);
    EXPECT_TRUE(eula->isChecked());
    EXPECT_TRUE(accept->isEnabled());
    // Leaves the age box unticked, so that the click on its label below has something to switch
    // on.
    tick(age);
    EXPECT_FALSE(accept->isEnabled());
    // Its label toggles a box as well.
    QLabel* ageLabel = nullptr;
    for (auto* label : view->findChildren<QLabel*>()) {
        if (label->text() == "I confirm that I am at least 18 years old.") ageLabel = label;
    }
    ASSERT_NE(ageLabel, nullptr);
    QTest::mouseClick(ageLabel, Qt::LeftButton, {}, QPoint(10, ageLabel->height() / 2));
    EXPECT_TRUE(age->isChecked());
    // All three boxes are ticked again by now, so this click counts. The earlier one on the
    // disabled button did not, which is why the total is 1.
    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_EQ(accepted, 1);
    // The view itself records nothing.
    EXPECT_FALSE(consent.record().has_value());
}

TEST_F(AgreementViewTests, QuitCallsTheActionAndWritesNothing) {
    const ResourcesAt resources(packagedResources);
    make();
    // One tick is set first, so the test also covers leaving with a half-filled form.
    tick(view->findChild<QCheckBox*>("first-run-age-checkbox"));
    QTest::mouseClick(view->findChild<QPushButton*>("first-run-quit"), Qt::LeftButton);
    EXPECT_EQ(quitted, 1);
    EXPECT_EQ(accepted, 0);
    EXPECT_FALSE(consent.record().has_value());
    EXPECT_FALSE(std::filesystem::exists(recordURL));
    EXPECT_FALSE(std::filesystem::exists(recordURL.parent_path()));
}

TEST_F(AgreementViewTests, ViewOpensAModalSheetWhoseDoneOrReturnKeepsTheTicks) {
    const ResourcesAt resources(packagedResources);
    make();
    auto* privacy = view->findChild<QCheckBox*>("first-run-privacy-notice-checkbox");
    tick(privacy);
    QTest::mouseClick(view->findChild<QPushButton*>("first-run-view-privacy-notice"), Qt::LeftButton);
    // Read straight after the click without a wait, so the view must create the sheet within the
    // click handler.
    auto* sheet = view->presentedSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(view->state().presentedDocument.has_value());
    EXPECT_EQ(view->state().presentedDocument->id, "privacy-notice");
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_GE(sheet->width(), 640);
    EXPECT_GE(sheet->height(), 560);
    EXPECT_EQ(sheet->findChild<QLabel*>("first-run-document-title")->text(), "KORVEL Privacy Notice 1.2");
    auto* done = sheet->findChild<QPushButton*>("first-run-document-done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->text(), "Done");
    EXPECT_TRUE(done->isDefault());
    // The error label and the PDF view exclude each other: a good document gives only the PDF
    // view, and the altered one in the next test gives only the label.
    EXPECT_EQ(sheet->findChild<QLabel*>("first-run-document-error"), nullptr);
    auto* pdf = sheet->findChild<KORVELPDFDocumentView*>("first-run-document-pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_GE(pdf->pageCount(), 1);
    EXPECT_EQ(pdf->pdfView()->pageMode(), QPdfView::PageMode::MultiPage);
    EXPECT_EQ(pdf->pdfView()->zoomMode(), QPdfView::ZoomMode::FitToWidth);
    sheet->resize(700, 640);
    settle();
    saveGrab(*sheet, "first-run-document-sheet");

    QTest::mouseClick(done, Qt::LeftButton);
    QApplication::processEvents();
    // The sheet is asked for again instead of using the old pointer, which should not be touched
    // once the sheet has closed.
    EXPECT_EQ(view->presentedSheet(), nullptr);
    EXPECT_FALSE(view->state().presentedDocument.has_value());
    EXPECT_TRUE(privacy->isChecked());
    EXPECT_TRUE(view->state().acceptedDocumentIDs.contains("privacy-notice"));

    // Opening a document ticks nothing; Return closes the sheet as Done does.
    QTest::mouseClick(view->findChild<QPushButton*>("first-run-view-eula"), Qt::LeftButton);
    sheet = view->presentedSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->findChild<QLabel*>("first-run-document-title")->text(), "KORVEL End User Licence Agreement 1.1");
    QTest::keyClick(sheet, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(view->presentedSheet(), nullptr);
    EXPECT_FALSE(view->findChild<QCheckBox*>("first-run-eula-checkbox")->isChecked());
    EXPECT_TRUE(privacy->isChecked());
}

TEST_F(AgreementViewTests, AnAlteredDocumentShowsTheIntegrityMessageAndStaysTickable) {
    TemporaryFolder copy;
    // Recursive: the resources hold folders (the companion's sprite sheets).
    std::filesystem::copy(packagedResources, copy.path(), std::filesystem::copy_options::recursive);
    const auto altered = copy / "KORVEL_Privacy_Notice.pdf";
    std::string bytes = readFile(altered);
    // Flips a single bit, for example 0x41 to 0x61. The byte changes whatever it was and the file
    // keeps its length, so a check of size alone would not notice.
    bytes[100] = static_cast<char>(bytes[100] ^ 0x20);
    writeFile(altered, bytes);
    // Declared after the folder copy, so the variable is cleared before the folder it names is
    // removed.
    const ResourcesAt resources(copy.path());
    make();
    QTest::mouseClick(view->findChild<QPushButton*>("first-run-view-privacy-notice"), Qt::LeftButton);
    auto* sheet = view->presentedSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto* error = sheet->findChild<QLabel*>("first-run-document-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(),
              "The packaged document failed integrity verification and cannot be displayed. Do not accept; contact the KORVEL "
              "maintainers.");
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    EXPECT_EQ(sheet->findChild<KORVELPDFDocumentView*>(), nullptr);
    saveGrab(*sheet, "first-run-document-sheet-integrity-error");
    QTest::mouseClick(sheet->findChild<QPushButton*>("first-run-document-done"), Qt::LeftButton);
    QApplication::processEvents();
    auto* privacy = view->findChild<QCheckBox*>("first-run-privacy-notice-checkbox");
    tick(privacy);
    EXPECT_TRUE(privacy->isChecked());
}

TEST(PDFDocumentView, ShowsEveryPageOfAReadableFileAndNothingOfAnUnreadableOne) {
    const auto eula = packagedResources / "KORVEL_End_User_Licence_Agreement.pdf";
    KORVELPDFDocumentView pdf(eula);
    EXPECT_EQ(pdf.shownURL(), eula);
    EXPECT_GE(pdf.pageCount(), 1);
    // Setting the same path a second time must keep the document shown.
    pdf.setURL(eula);
    EXPECT_EQ(pdf.shownURL(), eula);

    TemporaryFolder folder;
    // The file starts like a PDF but has no body, so a look at the header alone would accept it.
    writeFile(folder / "broken.pdf", "%PDF-1.4 this is no document");
    pdf.setURL(folder / "broken.pdf");
    EXPECT_EQ(pdf.shownURL(), std::nullopt);
    EXPECT_EQ(pdf.pageCount(), 0);
    EXPECT_EQ(pdf.pdfView()->document(), nullptr);
    pdf.setURL(folder / "missing.pdf");
    EXPECT_EQ(pdf.pageCount(), 0);
    // A good file after two failures must load again, so a failed load may leave no lasting state
    // behind.
    pdf.setURL(packagedResources / "KORVEL_Privacy_Notice.pdf");
    EXPECT_GE(pdf.pageCount(), 1);
}

}  // namespace

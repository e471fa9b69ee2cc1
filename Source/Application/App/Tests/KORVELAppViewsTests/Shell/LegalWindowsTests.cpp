/*
 * Opens the legal windows through main menu commands and checks their content, their keys and how
 * long they live. Windows of legal documents are found by a text key; each request gives the
 * window new content but keeps its frame, and closing hides it. The window about installed models
 * keeps its content but is centred again on each opening. Some tests swap in an altered copy of
 * the packaged resources before a command, to reach the texts shown for unusable documents. After
 * a request a test has to look up the view again, since the old one belongs to the replaced
 * content.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <functional>
#include <vector>

#include "Application/KORVELConsentPolicy.h"
#include "Shell/DelegateFixture.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELLegalPDFWindowView.h"
#include "Views/Legal/KORVELPDFDocumentView.h"
#include "Views/Legal/KORVELThirdPartyNoticesView.h"
#include "Views/LocalModels/AboutInstalledModelsView.h"
#include "Views/Shell/LegalWindows.h"
#include "Views/Shell/MainMenu.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Makes a delegate with consent on record and a main menu, without running the launch. The menu is
// therefore installed by hand, and it has to be there before press() can trigger a command.
struct LegalFixture : DelegateFixture {
    LegalFixture() {
        recordConsent();
        make();
        delegate->installMainMenu();
    }
    LegalWindows& legal() { return delegate->legalWindows(); }
    void press(MainMenuAction command) { delegate->mainMenu()->action(command)->trigger(); }
};

// A copy of the packaged resources in which `edit` changed one file.
std::filesystem::path resourcesWith(const TemporaryFolder& folder, const std::function<void(const std::filesystem::path&)>& edit) {
    // The edit works on a copy in the test's own folder, so the packaged files stay as they are
    // for the other tests.
    const std::filesystem::path copy = folder / "Resources";
    std::filesystem::create_directories(copy);
    // Recursive: the resources hold folders (the companion's sprite sheets).
    std::filesystem::copy(packagedResources, copy, std::filesystem::copy_options::recursive);
    edit(copy);
    return copy;
}

}  // namespace

TEST(LegalWindows, ALegalDocumentHasOneWindowWhoseContentIsRebuiltAndWhoseFrameStays) {
    LegalFixture f;
    f.press(MainMenuAction::showEndUserLicenceAgreement);
    QMainWindow* window = f.legal().legalDocumentWindow("eula");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "KORVEL End User Licence Agreement");
    EXPECT_EQ(window->size(), QSize(900, 720));
    EXPECT_EQ(window->minimumSize(), QSize(760, 620));
    EXPECT_TRUE(isCentred(*window, *f.screen));
    auto* view = window->findChild<KORVELLegalPDFWindowView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->pdfView(), nullptr);
    // A view holds either the document or the placeholder; the test with the altered file sees the
    // opposite pair.
    EXPECT_EQ(view->placeholder(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    saveGrab(*window, "legal-eula-window");

    // Moved, then asked for again: the same window, new content, the frame kept.
    window->move(100, 120);
    QTest::qWait(20);
    // Taken before the second request and used just for its address, as that request replaces the
    // content.
    const QWidget* before = window->centralWidget();
    f.press(MainMenuAction::showEndUserLicenceAgreement);
    EXPECT_EQ(f.legal().legalDocumentWindow("eula"), window);
    EXPECT_EQ(f.legal().legalDocumentWindowCount(), 1u);
    EXPECT_NE(window->centralWidget(), before);
    // Centring belongs to the first opening. A later request must not move a window that the user
    // has placed.
    EXPECT_EQ(window->pos(), QPoint(100, 120));

    // "Done" closes (hides) it; opening it again shows the same window where it was.
    auto* done = window->findChild<KORVELLegalPDFWindowView*>()->doneButton();
    EXPECT_TRUE(done->isDefault());
    QTest::mouseClick(done, Qt::LeftButton);
    // The window is hidden, not destroyed, so the pointer stays good for the checks that follow.
    EXPECT_FALSE(window->isVisible());
    f.press(MainMenuAction::showEndUserLicenceAgreement);
    EXPECT_EQ(f.legal().legalDocumentWindow("eula"), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), QPoint(100, 120));

    // The privacy notice has a window of its own.
    f.press(MainMenuAction::showPrivacyNotice);
    EXPECT_EQ(f.legal().legalDocumentWindowCount(), 2u);
    EXPECT_EQ(f.legal().legalDocumentWindow("privacy-notice")->windowTitle(), "KORVEL Privacy Notice");
}

TEST(LegalWindows, ReturnAndEscapeCloseALegalWindowWhereverTheFocusIs) {
    LegalFixture f;
    struct Case {
        MainMenuAction command;
        const char* key;
        // The widget inside the content that takes the focus.
        std::function<QWidget*(QWidget&)> focus;
    };
    const std::vector<Case> cases{
        {MainMenuAction::showEndUserLicenceAgreement, "eula",
         [](QWidget& content) -> QWidget* {
             auto* view = content.findChild<KORVELLegalPDFWindowView*>();
             // The outer pdfView() is null when the document is unavailable, so it is checked
             // before the inner widget is taken from it. The lambda then returns null and the
             // ASSERT in the loop reports it.
             return view != nullptr && view->pdfView() != nullptr ? view->pdfView()->pdfView() : nullptr;
         }},
        {MainMenuAction::showPrivacyNotice, "privacy-notice",
         [](QWidget& content) -> QWidget* {
             auto* view = content.findChild<KORVELLegalPDFWindowView*>();
             return view != nullptr && view->pdfView() != nullptr ? view->pdfView()->pdfView() : nullptr;
         }},
        {MainMenuAction::showThirdPartyNotices, "third-party-notices",
         [](QWidget& content) -> QWidget* { return content.findChild<QPlainTextEdit*>("third-party-notices-text"); }},
    };
    for (const Case& c : cases) {
        // Three documents with three keys each make nine rounds, and each round opens the window
        // twice: once for the plain key and once for the chord.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Enter}) {
            f.press(c.command);
            QMainWindow* window = f.legal().legalDocumentWindow(c.key);
            ASSERT_NE(window, nullptr) << c.key;
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window)) << c.key;
            settle();
            const QRect frame = window->geometry();
            // Looked up after the window was opened, because each request rebuilds the content and
            // with it the widget that takes the focus.
            QWidget* inside = c.focus(*window->centralWidget());
            ASSERT_NE(inside, nullptr) << c.key;
            inside->setFocus(Qt::TabFocusReason);
            // Without the focus the key press would not show that the key gets past a focused
            // document or text view to the window.
            ASSERT_TRUE(inside->hasFocus()) << c.key;
            if (key == Qt::Key_Return) saveGrab(*window, std::string("legal-") + c.key + "-focus-inside");
            QTest::keyClick(inside, key);
            EXPECT_FALSE(window->isVisible()) << c.key << " " << key;
            // Opened again: the same window at the same frame.
            f.press(c.command);
            EXPECT_EQ(f.legal().legalDocumentWindow(c.key), window) << c.key;
            EXPECT_TRUE(window->isVisible()) << c.key;
            EXPECT_EQ(window->geometry(), frame) << c.key;
            // A chord is not a press of "Done".
            QWidget* again = c.focus(*window->centralWidget());
            again->setFocus(Qt::TabFocusReason);
            QTest::keyClick(again, key, Qt::ControlModifier);
            EXPECT_TRUE(window->isVisible()) << c.key << " " << key;
            // The chord left the window open, so it is closed here and the next round starts from
            // a hidden window.
            window->close();
        }
    }
}

TEST(LegalWindows, AnAlteredDocumentShowsThatItIsUnavailable) {
    LegalFixture f;
    TemporaryFolder altered;
    // A named object lives until the end of the test, so the altered copy is still in use when the
    // menu command reads the document.
    const ResourcesAt resources(resourcesWith(altered, [](const std::filesystem::path& folder) {
        // Opening for both reading and writing keeps the content; opening for writing alone would
        // empty the file, and the test would no longer be about a single changed byte.
        std::fstream file(folder / "KORVEL_Privacy_Notice.pdf", std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(400);
        char byte = 0;
        file.read(&byte, 1);
        // Reading moved the position on by one, so it is set back to 400. A file stream also needs
        // a seek between a read and a write.
        file.seekp(400);
        // Flipping the lowest bit changes the byte whatever its value, for example 0x41 to 0x40,
        // while the file keeps its length.
        byte = static_cast<char>(byte ^ 0x01);
        file.write(&byte, 1);
    }));
    f.press(MainMenuAction::showPrivacyNotice);
    QMainWindow* window = f.legal().legalDocumentWindow("privacy-notice");
    ASSERT_NE(window, nullptr);
    auto* view = window->findChild<KORVELLegalPDFWindowView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->pdfView(), nullptr);
    ASSERT_NE(view->placeholder(), nullptr);
    EXPECT_EQ(view->findChild<QLabel*>("legal-document-unavailable-title")->text(), "Document unavailable");
    EXPECT_EQ(view->findChild<QLabel*>("legal-document-unavailable-description")->text().toStdString(),
              "The packaged document failed its integrity check. Do not rely on this copy; contact " +
                  KORVELConsentPolicy::supportContact() + ".");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    saveGrab(*window, "legal-privacy-notice-unavailable");
}

TEST(LegalWindows, TheNoticesLoadAfterShowingAndSayWhenTheyAreMissing) {
    LegalFixture f;
    f.press(MainMenuAction::showThirdPartyNotices);
    QMainWindow* window = f.legal().legalDocumentWindow("third-party-notices");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Third-Party Notices");
    auto* view = window->findChild<KORVELThirdPartyNoticesView*>();
    ASSERT_NE(view, nullptr);
    // Read before the event loop runs again, so the window is seen with its first text; settle()
    // then lets the notices load.
    EXPECT_EQ(view->notices(), "Loading notices…");
    settle();
    EXPECT_TRUE(view->notices().startsWith("KORVEL Tessary — Third-Party Notices 1.0"));
    for (const char* library : {"Qt 6", "libcurl", "OpenSSL", "libsecret", "SQLite", "FFmpeg", "Poppler", "OpenBLAS"}) {
        EXPECT_TRUE(view->notices().contains(library)) << library;
    }
    saveGrab(*window, "legal-third-party-notices");

    TemporaryFolder missing;
    const ResourcesAt resources(resourcesWith(missing, [](const std::filesystem::path& folder) {
        std::filesystem::remove(folder / "KORVEL_Third_Party_Notices_1.0.txt");
    }));
    // The window is still open from the first half. The command rebuilds its content, now from the
    // copy that lacks the notices file.
    f.press(MainMenuAction::showThirdPartyNotices);
    view = window->findChild<KORVELThirdPartyNoticesView*>();
    ASSERT_NE(view, nullptr);
    settle();
    EXPECT_EQ(view->notices().toStdString(), "The packaged notices are unavailable. Contact " + KORVELConsentPolicy::supportContact() + ".");
    EXPECT_EQ(window->windowTitle(), "Third-Party Notices");
}

TEST(LegalWindows, NoticesThatAreNotUTF8AreUnavailable) {
    TemporaryFolder broken;
    const ResourcesAt resources(resourcesWith(broken, [](const std::filesystem::path& folder) {
        // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The readable start "Qt " must not
        // be shown on its own: the whole file counts as unavailable.
        std::ofstream(folder / "KORVEL_Third_Party_Notices_1.0.txt", std::ios::binary | std::ios::trunc) << "Qt \xff\xfe";
    }));
    EXPECT_EQ(KORVELThirdPartyNoticesView::loadNotices(), KORVELThirdPartyNoticesView::unavailableText());
}

TEST(LegalWindows, AboutInstalledModelsIsMadeOnceAndCentredOnEveryOpening) {
    LegalFixture f;
    f.press(MainMenuAction::showAboutInstalledModels);
    QWidget* window = f.legal().aboutInstalledModelsWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "About Installed Models");
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_GE(window->width(), 700);
    EXPECT_GE(window->height(), 520);
    EXPECT_TRUE(isCentred(*window, *f.screen));
    auto* view = window->findChild<AboutInstalledModelsView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    saveGrab(*window, "about-installed-models");

    // Moved off the centre first, otherwise the last check would pass even if the window were not
    // centred again.
    window->move(10, 10);
    QTest::qWait(20);
    QTest::mouseClick(view->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    f.press(MainMenuAction::showAboutInstalledModels);
    EXPECT_EQ(f.legal().aboutInstalledModelsWindow(), window);
    // Unlike the legal documents, this window keeps its view from one opening to the next.
    EXPECT_EQ(window->findChild<AboutInstalledModelsView*>(), view);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(isCentred(*window, *f.screen));
}

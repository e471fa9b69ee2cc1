#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <set>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Shell/DelegateFixture.h"
#include "Support/SessionExportChecks.h"
#include "Support/SessionExportFixture.h"
#include "Views/Shell/KORVELPrimaryWorkspaceWindow.h"
#include "Views/Shell/MainMenu.h"
#include "Views/Workspace/TranscriptTextBlock.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Acts on the modal window once `matches` holds for it, from the event loop a modal `exec` runs.
void whenModal(std::function<bool(QWidget&)> matches, std::function<void(QWidget&)> act) {
    QTimer::singleShot(10, [matches = std::move(matches), act = std::move(act)]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !matches(*modal)) {
            whenModal(std::move(matches), std::move(act));
            return;
        }
        act(*modal);
    });
}

// As a user would: untick HTML and press "Continue", then enter the folder in Qt's own folder
// dialog and press "Export".
void answerTheExportDialogs(const std::filesystem::path& folder) {
    whenModal([](QWidget& w) { return w.objectName() == "session-export-options"; },
              [folder](QWidget& options) {
                  QTest::mouseClick(options.findChild<QCheckBox*>("export-format-html"), Qt::LeftButton);
                  whenModal([](QWidget& w) { return qobject_cast<QFileDialog*>(&w) != nullptr; },
                            [folder](QWidget& chooser) {
                                auto* name = chooser.findChild<QLineEdit*>("fileNameEdit");
                                ASSERT_NE(name, nullptr);
                                // The whole path at once: key by key, the dialog's own completion
                                // turns "/" into a selection of the root's entries.
                                name->setFocus();
                                name->setText(QString::fromStdString(folder.string()));
                                // The dialog moves to the parent and keeps the last name; the
                                // choice is the whole path.
                                const QStringList chosen = qobject_cast<QFileDialog*>(&chooser)->selectedFiles();
                                ASSERT_EQ(chosen.size(), 1);
                                ASSERT_EQ(std::filesystem::path(chosen.front().toStdString()), folder);
                                QPushButton* accept = nullptr;
                                for (QPushButton* button : chooser.findChildren<QPushButton*>()) {
                                    if (button->text() == "Export") accept = button;
                                }
                                ASSERT_NE(accept, nullptr);
                                QTest::mouseClick(accept, Qt::LeftButton);
                            });
                  QTest::mouseClick(options.findChild<QPushButton*>("session-export-continue"), Qt::LeftButton);
              });
}

std::set<std::filesystem::path> foldersIn(const std::filesystem::path& parent) {
    std::set<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(parent)) found.insert(entry.path());
    return found;
}

}  // namespace

TEST(SessionExportEndToEnd, TheMenuAndTheInspectorExportThroughTheRealDialogsAndService) {
    // A Session of three turns whose first request sent one attachment, stored under a root of
    // the test's own.
    SessionExportFixture exported;
    const auto previous = KORVELManagedAttachmentStorage::replaceRootResolver([&](bool) { return exported.storage; });
    struct Restore {
        KORVELManagedAttachmentStorage::RootResolver previous;
        ~Restore() { KORVELManagedAttachmentStorage::replaceRootResolver(std::move(previous)); }
    } restore{previous};
    exported.addRequest("korvel/seed", "abc", {exported.attachment("notes.txt", std::string("field notes"))});
    exported.addRequest("korvel/seed", "abc");
    exported.session.turns.pop_back();
    ASSERT_EQ(exported.session.turns.size(), 3u);

    DelegateFixture f;
    f.recordConsent();
    f.make();
    f.delegate->installMainMenu();
    f.load({exported.session});
    f.delegate->showPrimaryWorkspace(false);
    f.key = f.delegate->workspaceWindow();
    // The real dialogs and the program's service, given to the Session view when it is made.
    f.exportPanel->asksTheUser = true;
    f.programExport = true;
    f.delegate->primaryWindowState().selectedSessionID.set(exported.session.id);
    // The window shows the Session once the selection's change has reached it.
    for (int i = 0; i < 100 && f.delegate->workspaceWindow()->findChild<QToolButton*>("export-session") == nullptr; ++i) QTest::qWait(10);
    f.alerts->answer = 1;  // "OK"

    // "Export Session…" from the menu.
    answerTheExportDialogs(exported.parent);
    f.delegate->validateMenus();
    QAction* command = f.delegate->mainMenu()->action(MainMenuAction::exportSelectedSession);
    ASSERT_TRUE(command->isEnabled());
    command->trigger();
    f.awaitExports();
    const std::set<std::filesystem::path> first = foldersIn(exported.parent);
    ASSERT_EQ(first.size(), 1u);
    const std::filesystem::path folder = *first.begin();
    ASSERT_EQ(f.alerts->alerts.size(), 1u);
    EXPECT_EQ(f.alerts->alerts[0].messageText, "Session Exported");
    EXPECT_EQ(f.alerts->alerts[0].informativeText, "Exported 1 attachment(s) to:\n" + folder.string());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "session.md"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "session.pdf"));
    EXPECT_FALSE(std::filesystem::exists(folder / "session.html"));
    expectExportFolderPassesItsChecks(folder);

    // The inspector's "Export" into the same folder makes a second export folder.
    QToolButton* button = f.delegate->workspaceWindow()->findChild<QToolButton*>("export-session");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    answerTheExportDialogs(exported.parent);
    QTest::mouseClick(button, Qt::LeftButton);
    TranscriptTextBlock* notice = nullptr;
    for (int i = 0; i < 1000; ++i) {
        notice = f.delegate->workspaceWindow()->findChild<TranscriptTextBlock*>("session-export-notice-text");
        if (notice != nullptr && notice->text().startsWith("Exported")) break;
        QTest::qWait(10);
    }
    std::set<std::filesystem::path> second = foldersIn(exported.parent);
    ASSERT_EQ(second.size(), 2u);
    second.erase(folder);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text().toStdString(), "Exported 1 attachment(s) to " + second.begin()->string());
    expectExportFolderPassesItsChecks(*second.begin());
    EXPECT_EQ(f.alerts->alerts.size(), 1u);
    EXPECT_EQ(f.exportPanel->runs, 2);
}

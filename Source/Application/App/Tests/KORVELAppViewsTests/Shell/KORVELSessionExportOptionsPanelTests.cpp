/*
 * Tests the choice of export formats and folder, from the controller that holds the ticks to the
 * two dialogs shown by run(). The options dialog comes first, and the folder chooser follows only
 * if it is continued; run() returns a request when both are accepted and nothing otherwise. A test
 * answers a dialog either with a script set on the panel or its chooser, or with whenModal(),
 * which acts on the dialog that is really open. Both must be set up before run(), which does not
 * return until the dialogs are done.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Shell/KORVELSessionExportOptionsPanel.h"
#include "Views/Shell/SessionExportFormatController.h"

using namespace korvel;
using Format = KORVELSessionExportFormat;

namespace {

// The tests find widgets by object name, so renaming one in the panel or the controller means
// changing it here too.
QCheckBox* box(QDialog& dialog, const char* name) { return dialog.findChild<QCheckBox*>(name); }
QPushButton* proceed(QDialog& dialog) { return dialog.findChild<QPushButton*>("session-export-continue"); }

// Runs `act` on the modal dialog once it is up, from the event loop `exec` runs.
void whenModal(std::function<void(QWidget&)> act) {
    // A zero timer fires once an event loop runs, so this must be called before the blocking
    // run(). If no modal widget is up yet, the function queues itself again with the same action
    // and looks once more on the next pass.
    QTimer::singleShot(0, [act = std::move(act)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            whenModal(act);
            return;
        }
        act(*modal);
    });
}

}  // namespace

TEST(SessionExportFormatController, TicksContinueAndTheFolderMessage) {
    SessionExportFormatController controller;
    int changes = 0;
    controller.changed = [&] { ++changes; };
    EXPECT_EQ(controller.selectedFormats(), (std::set<Format>{Format::markdown, Format::html, Format::pdf}));
    EXPECT_TRUE(controller.canContinue());
    // Each of the three calls changes a tick, so the count of notices stands at 3 after the loop.
    for (Format format : {Format::markdown, Format::html, Format::pdf}) controller.setChecked(format, false);
    EXPECT_FALSE(controller.canContinue());
    controller.setChecked(Format::html, true);
    EXPECT_TRUE(controller.canContinue());
    controller.setChecked(Format::html, true);  // no change, no notice
    // Three ticks removed and one set again make 4; the repeated call on HTML adds none.
    EXPECT_EQ(changes, 4);

    const std::string tail = ", a verified manifest, schema, and available attachments.";
    const std::string head = "KORVEL will create a portable Session folder with ";
    EXPECT_EQ(SessionExportFormatController::folderMessage({Format::pdf}), head + "PDF" + tail);
    // The names come out in the order Markdown, HTML, PDF, whatever order the caller lists them
    // in.
    EXPECT_EQ(SessionExportFormatController::folderMessage({Format::pdf, Format::markdown}), head + "Markdown, PDF" + tail);
    EXPECT_EQ(SessionExportFormatController::folderMessage({Format::html, Format::pdf, Format::markdown}), head + "Markdown, HTML, PDF" + tail);

    std::vector<std::string> rows;
    for (const auto& choice : SessionExportFormatController::choices()) {
        // Title, accessible name and object name are joined into one string per row, so a single
        // comparison covers all three and the order of the rows.
        rows.push_back(choice.title + " | " + choice.accessibleName + " | " + choice.objectName);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Markdown (.md) | Export as Markdown | export-format-markdown",
                                              "HTML (.html) | Export as HTML | export-format-html",
                                              "PDF (.pdf) | Export as PDF | export-format-pdf"}));
}

TEST(KORVELSessionExportOptionsPanel, TheDialogStartsAllTickedAndContinuesOnlyWithAFormat) {
    KORVELSessionExportOptionsPanel panel;
    QString message;
    QImage chooser;
    // The script answers for the user: the path it returns is the chosen folder, and an empty
    // optional would mean that the chooser was cancelled.
    panel.folderChooser().setScript([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "Choose KORVEL Export Folder");
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), "Export");
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));
        auto* label = dialog.findChild<QLabel*>("folder-chooser-message");
        // An ASSERT cannot be used here, because it returns without a value and this lambda has to
        // return a path. The check is therefore followed by an ordinary null test.
        EXPECT_NE(label, nullptr);
        if (label != nullptr) {
            message = label->text();
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
        dialog.resize(720, 460);
        chooser = test::saveGrab(dialog, "export-folder-chooser");
        return std::optional<std::filesystem::path>("/home/someone/Exports");
    });
    panel.setDialogScript([&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(dialog.findChild<QLabel*>("session-export-message")->text(), "Export Session");
        EXPECT_TRUE(dialog.findChild<QLabel*>("session-export-message")->font().bold());
        auto* informative = dialog.findChild<QLabel*>("session-export-informative");
        EXPECT_EQ(informative->text().toStdString(), KORVELSessionExportOptionsPanel::message);
        EXPECT_EQ(informative->textFormat(), Qt::PlainText);
        EXPECT_EQ(dialog.findChild<QWidget*>("session-export-formats")->size(), QSize(360, 92));
        std::vector<std::string> boxes;
        for (const char* name : {"export-format-markdown", "export-format-html", "export-format-pdf"}) {
            QCheckBox* each = box(dialog, name);
            boxes.push_back(each->text().toStdString() + " | " + each->accessibleName().toStdString() + (each->isChecked() ? " | on" : ""));
        }
        EXPECT_EQ(boxes, (std::vector<std::string>{"Markdown (.md) | Export as Markdown | on", "HTML (.html) | Export as HTML | on",
                                                   "PDF (.pdf) | Export as PDF | on"}));
        EXPECT_TRUE(proceed(dialog)->isEnabled());
        EXPECT_TRUE(proceed(dialog)->isDefault());
        dialog.adjustSize();
        test::saveGrab(dialog, "export-options");
        // From here the ticks go from none, which disables Continue, to PDF alone, which enables
        // it, and then to Markdown and PDF. HTML stays off, so the request at the end must hold
        // those two formats.
        for (const char* name : {"export-format-markdown", "export-format-html", "export-format-pdf"}) box(dialog, name)->setChecked(false);
        EXPECT_FALSE(proceed(dialog)->isEnabled());
        test::saveGrab(dialog, "export-options-none");
        box(dialog, "export-format-pdf")->setChecked(true);
        EXPECT_TRUE(proceed(dialog)->isEnabled());
        // By keyboard: Space ticks the focused box.
        box(dialog, "export-format-markdown")->setFocus();
        QTest::keyClick(box(dialog, "export-format-markdown"), Qt::Key_Space);
        EXPECT_TRUE(box(dialog, "export-format-markdown")->isChecked());
        // True continues to the folder chooser; false, as in the second run below, cancels.
        return true;
    });
    const auto request = panel.run();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->parentDirectory, "/home/someone/Exports");
    EXPECT_EQ(request->formats, (std::set<Format>{Format::markdown, Format::pdf}));
    // The chooser's message is built from the ticks left in the first dialog, not from the formats
    // ticked at the start.
    EXPECT_EQ(message.toStdString(), SessionExportFormatController::folderMessage({Format::markdown, Format::pdf}));
    // The image is filled inside the chooser's script, so a null image would also show that the
    // script did not run.
    EXPECT_FALSE(chooser.isNull());

    // The next call starts with every format ticked again.
    bool allTicked = false;
    panel.setDialogScript([&](QDialog& dialog) {
        allTicked = box(dialog, "export-format-markdown")->isChecked() && box(dialog, "export-format-html")->isChecked() &&
                    box(dialog, "export-format-pdf")->isChecked();
        return false;
    });
    EXPECT_FALSE(panel.run().has_value());
    EXPECT_TRUE(allTicked);
}

TEST(KORVELSessionExportOptionsPanel, CancelEscapeAndClosingReturnNothingAndNeverAskForAFolder) {
    struct Case {
        const char* name;
        std::function<void(QDialog&)> act;
    };
    const std::vector<Case> cases{
        {"Cancel", [](QDialog& dialog) { dialog.findChild<QPushButton*>("session-export-cancel")->click(); }},
        {"Escape", [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"closing the window", [](QDialog& dialog) { dialog.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KORVELSessionExportOptionsPanel panel;
        int chooserCalls = 0;
        // The chooser would hand back a usable folder if asked, so an empty result has to come
        // from the options dialog.
        panel.folderChooser().setScript([&](QFileDialog&) {
            ++chooserCalls;
            return std::optional<std::filesystem::path>("/tmp");
        });
        // No dialog script is set here, so the real dialog runs and takes real clicks and keys. A
        // failed ASSERT leaves just this lambda, not the test.
        whenModal([&](QWidget& modal) {
            auto* dialog = qobject_cast<QDialog*>(&modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->objectName(), "session-export-options");
            c.act(*dialog);
        });
        EXPECT_FALSE(panel.run().has_value());
        EXPECT_EQ(chooserCalls, 0);
    }

    // Return presses the default "Continue".
    KORVELSessionExportOptionsPanel panel;
    int chooserCalls = 0;
    panel.folderChooser().setScript([&](QFileDialog&) {
        ++chooserCalls;
        return std::optional<std::filesystem::path>();
    });
    whenModal([](QWidget& modal) { QTest::keyClick(&modal, Qt::Key_Return); });
    // The result is empty here as well, because the chooser returns no folder. The count of 1 is
    // what tells Return from the three ways of cancelling above.
    EXPECT_FALSE(panel.run().has_value());
    EXPECT_EQ(chooserCalls, 1);
}

TEST(KORVELSessionExportOptionsPanel, CancellingTheFolderChooserReturnsNothingAndWritesNothing) {
    test::TemporaryFolder parent;
    // Lists files and folders at every depth, so anything an export left behind would change the
    // result.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(parent.path())) names.push_back(entry.path().string());
        return names;
    };
    const auto before = listing();
    KORVELSessionExportOptionsPanel panel;
    // Only the options dialog is scripted. The folder chooser has no script and opens for real,
    // which is why the action queued below expects a QFileDialog.
    panel.setDialogScript([](QDialog& dialog) {
        box(dialog, "export-format-html")->setChecked(false);
        return true;
    });
    // The real chooser, cancelled after the folder was typed in.
    whenModal([&](QWidget& modal) {
        auto* dialog = qobject_cast<QFileDialog*>(&modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(QString::fromStdString(parent.path().string()));
        QTest::keyClick(dialog, Qt::Key_Escape);
    });
    EXPECT_FALSE(panel.run().has_value());
    EXPECT_EQ(listing(), before);
}

/*
 * Checks how an alert becomes a message box or a transcript line, and which answer comes back. In
 * most tests a script stands in for the user: the presenter hands it the finished box, it inspects
 * or operates that box, and its return value becomes the answer of present(). When the transcript
 * variable is set, the presenter instead appends a line of JSON to the named file and answers with
 * the default button, building no box. That variable and the application's names belong to the
 * whole process, so the tests put them back.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <cstdlib>

#include "Application/KORVELApplicationOwnership.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/KORVELApplicationDelegate.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using OwnershipError = KORVELApplicationOwnership::OwnershipError;

// Used for both the box and the transcript. The tags and the ampersand would show if a text were
// treated as markup, and the box starts ticked so that a test can tell an answer of false from the
// initial state. No default is named, which makes "Delete" the default.
KORVELAlert questionWithCheckBox() {
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::critical;
    alert.messageText = "Delete <b>everything</b>?";
    alert.informativeText = "Text from outside: <i>not markup</i> & more.";
    alert.buttons = {"Delete", "Cancel", "Show Details"};
    alert.checkBox = KORVELAlert::CheckBox{"Do not ask again", true};
    return alert;
}

// Sets the variable for one scope and removes it at the end, without bringing back an earlier
// value. The tests declare it after their temporary folder, so it is unset before the folder goes,
// and before the presenter that is to see it.
class TranscriptVariable {
public:
    explicit TranscriptVariable(const std::filesystem::path& file) { ::setenv(AlertPresenter::transcriptVariable, file.c_str(), 1); }
    ~TranscriptVariable() { ::unsetenv(AlertPresenter::transcriptVariable); }
};

}  // namespace

// The errors are made by hand, so no other copy has to run and no lock has to be held.
TEST(AlertPresenter, LaunchFailureAlertsAreWarningsWithOneOKButton) {
    struct Case {
        std::string name;
        OwnershipError error;
        QString message;
        QString informative;
    };
    // The 4242 given to alreadyRunning appears in neither text.
    const std::vector<Case> cases = {
        {"launch-failure-already-running", OwnershipError::alreadyRunning(4242), "KORVEL is already running",
         "Use the running copy, or quit it before opening this one. Your Sessions have not been opened or changed by this "
         "copy."},
        {"launch-failure-unsafe-data", OwnershipError::unsafeLocation(), "KORVEL could not safely open its data",
         "Application data could not be locked for exclusive use. Check access to your data folder and try again. Your "
         "Sessions have not been opened or changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertPresenter presenter;
        int shown = 0;
        // The script returns a value, so it can only use EXPECT checks, which carry on after a
        // failure. That is why the button list is tested for being empty before front() is called.
        presenter.setScript([&](const KORVELAlert&, QMessageBox& box) {
            ++shown;
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_EQ(box.text(), c.message);
            EXPECT_EQ(box.informativeText(), c.informative);
            const auto buttons = box.buttons();
            EXPECT_EQ(buttons.size(), 1);
            if (!buttons.isEmpty()) {
                EXPECT_EQ(buttons.front()->text(), "OK");
            }
            // value(0) gives null for an empty list, where front() would not be allowed.
            EXPECT_EQ(box.defaultButton(), buttons.value(0));
            EXPECT_EQ(box.checkBox(), nullptr);
            box.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
            saveGrab(box, c.name);
            return KORVELAlertResponse{};
        });
        TemporaryFolder folder;
        KORVELApplicationOwnership::presentLaunchFailure(c.error, "app.korvel.Tessary", folder / "root", presenter);
        // Without this count, a presenter that never called the script would skip all the checks
        // inside it and still pass.
        EXPECT_EQ(shown, 1);
    }
}

TEST(AlertPresenter, BoxShowsPlainTextButtonsInOrderAndReportsTheAnswer) {
    const KORVELAlert alert = questionWithCheckBox();
    AlertPresenter presenter;
    presenter.setScript([&](const KORVELAlert& seen, QMessageBox& box) {
        EXPECT_EQ(seen, alert);
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        // QMessageBox keeps the informative text in a label of its own, reached by its object
        // name, so its format is checked apart from that of the main text.
        auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel");
        EXPECT_TRUE(informative != nullptr && informative->textFormat() == Qt::PlainText);
        QStringList titles;
        for (QAbstractButton* button : box.buttons()) titles << button->text();
        // The box may list its buttons in another order than the alert does, so the titles are
        // compared sorted.
        titles.sort();
        EXPECT_EQ(titles, (QStringList{"Cancel", "Delete", "Show Details"}));
        EXPECT_EQ(box.defaultButton()->text(), "Delete");
        EXPECT_TRUE(box.checkBox() != nullptr && box.checkBox()->isChecked());
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        saveGrab(box, "alert-critical-with-check-box");
        // The user unticks the box and picks the third button.
        box.checkBox()->setChecked(false);
        // The button is found by its title, and buttonIndex turns it back into its place in the
        // alert: "Show Details" is third there and gives 2, wherever the box puts it.
        QAbstractButton* third = nullptr;
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == "Show Details") third = button;
        }
        return KORVELAlertResponse{AlertPresenter::buttonIndex(box, third), box.checkBox()->isChecked()};
    });
    // The false shows that the answer carries the unticked state and not the true the alert began
    // with.
    EXPECT_EQ(presenter.present(alert), (KORVELAlertResponse{2, false}));
}

TEST(AlertPresenter, TranscriptTakesEachAlertAsAJSONLineAnsweredByDefault) {
    TemporaryFolder folder;
    const auto file = folder / "alerts.jsonl";
    TranscriptVariable variable(file);
    AlertPresenter presenter;
    // Fails the test if it is ever called, as the transcript must answer before a box is made.
    presenter.setScript([](const KORVELAlert&, QMessageBox&) -> KORVELAlertResponse {
        ADD_FAILURE() << "no window may be built with a transcript";
        return {};
    });
    // Index 0 is the default button, and true is the check box as the alert gave it, since nobody
    // could change it.
    EXPECT_EQ(presenter.present(questionWithCheckBox()), (KORVELAlertResponse{0, true}));
    // Names no style, buttons or check box, so its line shows what is filled in: the warning
    // style, one "OK" button and no checkBox entry.
    KORVELAlert plain;
    plain.messageText = "KORVEL is already running";
    plain.informativeText = "Second line";
    EXPECT_EQ(presenter.present(plain), (KORVELAlertResponse{0, false}));

    const std::string text = readWholeFile(file);
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // Taken at run time, because the display name depends on the program running the tests.
    const std::string title = QGuiApplication::applicationDisplayName().toStdString();
    JSON first = JSON::parse(R"({"style":"critical","messageText":"Delete <b>everything</b>?",
                  "informativeText":"Text from outside: <i>not markup</i> & more.",
                  "buttons":["Delete","Cancel","Show Details"],
                  "checkBox":{"title":"Do not ask again","isChecked":true}})");
    first["title"] = title;
    JSON second = JSON::parse(R"({"style":"warning","messageText":"KORVEL is already running",
                  "informativeText":"Second line","buttons":["OK"]})");
    second["title"] = title;
    EXPECT_EQ(readJSON(text.substr(0, newline)), first);
    // Drops the newline at each end. With lines of 10 and 8 characters the text has 20, the first
    // newline is at 10, and the second line is the 20 - 10 - 2 = 8 characters from 11.
    EXPECT_EQ(readJSON(text.substr(newline + 1, text.size() - newline - 2)), second);
}

// Escape must never answer a destructive button: "Cancel" takes it wherever it stands.
TEST(AlertPresenter, EscapeAnswersCancelWhereverItStands) {
    struct Case {
        std::vector<std::string> buttons;
        std::size_t escapeAnswer;
    };
    // The last row has no "Cancel"; there Escape is expected to give "OK", at index 1.
    const std::vector<Case> cases = {
        {{"Cancel", "Discard Unsaved Edits and Reload"}, 0},
        {{"Delete", "Cancel"}, 1},
        {{"Delete", "Keep", "Cancel"}, 2},
        {{"Retry Saving", "OK"}, 1},
    };
    for (const Case& testCase : cases) {
        KORVELAlert alert;
        alert.buttons = testCase.buttons;
        AlertPresenter presenter;
        presenter.setScript([&](const KORVELAlert&, QMessageBox& box) {
            box.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
            // With no default named, Return belongs to the first button even where Escape belongs
            // to another.
            EXPECT_EQ(box.defaultButton()->text().toStdString(), testCase.buttons.front());
            QTest::keyClick(&box, Qt::Key_Escape);
            // The key click is handled before it returns, so clickedButton() already names the
            // button that Escape chose.
            return KORVELAlertResponse{AlertPresenter::buttonIndex(box, box.clickedButton()), false};
        });
        EXPECT_EQ(presenter.present(alert).buttonIndex, testCase.escapeAnswer) << testCase.buttons.front();
    }
}

// A destructive question with "Cancel" as its default: Return, Escape and a transcript all answer
// "Cancel", and the destructive button carries its role.
TEST(AlertPresenter, AChosenDefaultButtonAnswersReturnAndTheTranscript) {
    KORVELAlert alert;
    alert.messageText = "Clear the selected local data?";
    alert.buttons = {"Clear Selected Data", "Cancel"};
    // This and the destructive list are positions in buttons: 1 is "Cancel", 0 is "Clear Selected
    // Data".
    alert.defaultButton = 1;
    alert.destructiveButtons = {0};
    // Each key gets a new presenter and box, since a box is finished once it has been answered.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        AlertPresenter presenter;
        presenter.setScript([&](const KORVELAlert&, QMessageBox& box) {
            box.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
            EXPECT_EQ(box.defaultButton()->text(), "Cancel");
            EXPECT_EQ(box.escapeButton()->text(), "Cancel");
            for (QAbstractButton* button : box.buttons()) {
                if (button->text() == "Clear Selected Data") {
                    EXPECT_EQ(box.buttonRole(button), QMessageBox::DestructiveRole);
                }
            }
            QTest::keyClick(&box, key);
            return KORVELAlertResponse{AlertPresenter::buttonIndex(box, box.clickedButton()), false};
        });
        EXPECT_EQ(presenter.present(alert).buttonIndex, 1u) << key;
    }
    TemporaryFolder folder;
    TranscriptVariable variable(folder / "alerts.jsonl");
    // No script is needed here: the transcript gives the alert's own default, 1, where an alert
    // that names none gives 0.
    EXPECT_EQ(AlertPresenter().present(alert).buttonIndex, 1u);
}

// The program names itself "KORVEL Tessary" for people and keeps "KORVELTessary" for its folders;
// an alert's box and its transcript line carry the display name.
TEST(AlertPresenter, AlertsAreTitledWithTheProductsDisplayName) {
    // nameApplication changes names that the whole process shares, so the current ones are kept
    // and put back at the end.
    const QString name = QCoreApplication::applicationName();
    const QString displayName = QGuiApplication::applicationDisplayName();
    const QString version = QCoreApplication::applicationVersion();
    const QString desktopFile = QGuiApplication::desktopFileName();
    KORVELApplicationDelegate::nameApplication();
    EXPECT_EQ(QCoreApplication::applicationName(), "KORVELTessary");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "KORVEL Tessary");

    TemporaryFolder folder;
    const auto file = folder / "alerts.jsonl";
    {
        // The inner scope unsets the variable before the second presenter runs; otherwise no box
        // would be built and the script would not be called.
        TranscriptVariable variable(file);
        AlertPresenter transcribed;
        KORVELApplicationOwnership::presentLaunchFailure(OwnershipError::alreadyRunning(4242), "app.korvel.Tessary", folder / "root",
                                                         transcribed);
    }
    // One alert was presented, so the whole file is a single JSON value.
    const JSON line = readJSON(readWholeFile(file));
    EXPECT_EQ(line.value("messageText", ""), "KORVEL is already running");
    EXPECT_EQ(line.value("title", ""), "KORVEL Tessary");

    AlertPresenter presenter;
    presenter.setScript([](const KORVELAlert&, QMessageBox& box) {
        box.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.windowTitle(), "KORVEL Tessary");
        // The native window exists only once the box has been shown, so its title is read after
        // show().
        EXPECT_EQ(box.windowHandle()->title(), "KORVEL Tessary");
        return KORVELAlertResponse{};
    });
    KORVELAlert alert;
    alert.messageText = "KORVEL is already running";
    presenter.present(alert);

    // The checks above are all EXPECTs, so a failed one still reaches these lines.
    QCoreApplication::setApplicationName(name);
    QGuiApplication::setApplicationDisplayName(displayName);
    QCoreApplication::setApplicationVersion(version);
    QGuiApplication::setDesktopFileName(desktopFile);
}

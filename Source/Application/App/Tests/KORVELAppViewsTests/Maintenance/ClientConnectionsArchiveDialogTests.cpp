/*
 * Runs the backup and restore dialog for client connections through its states with keyboard and
 * mouse, using a submit operation that the test finishes by hand. A host object owns the window
 * and dialog, records what was submitted and counts closings. Submitting suspends the operation on
 * a one-shot outcome; the test then inspects the running dialog and decides whether the operation
 * succeeds or throws. Because events and resumed tasks reach the dialog through the Qt event loop,
 * the tests let that loop run before reading the result of a step.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/KORVELClientConnectionsArchiveDialog.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;
using namespace korvel::test;
using Archive = KORVELClientConnectionsArchive::ArchiveError;

namespace {

// Six rounds, each with a 5 ms wait, take about 30 ms. One pass might not be enough, as handling
// an event or resuming a task can queue further work.
void settle() {
    for (int i = 0; i < 6; ++i) {
        QApplication::processEvents();
        QTest::qWait(5);
    }
}

// A dialog over a themed window, with an operation the test ends.
struct DialogHost {
    // The executor comes first and is therefore destroyed last, after the dialog and the outcome
    // that work with it.
    QtMainExecutor executor;
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "appearance.json")};
    QWidget* content = new QWidget;
    std::unique_ptr<KORVELThemedRoot> root;
    KORVELClientConnectionsArchiveDialog* dialog = nullptr;
    int closed = 0;
    int submitted = 0;
    bool include = false;
    // No value means that the submission carried no password, which differs from an empty one.
    std::optional<std::string> password;
    // The submitted operation waits on this, so the dialog counts as running until a test decides
    // it. True lets the operation return; false makes it throw. It can be decided once per host.
    OneShot<bool> outcome;

    explicit DialogHost(KORVELClientArchivePrompt prompt) {
        root = std::make_unique<KORVELThemedRoot>(appearance, true, content);
        root->resize(700, 500);
        root->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(root.get()));
        dialog = new KORVELClientConnectionsArchiveDialog(
            executor, std::move(prompt),
            [this](bool includeKeys, std::shared_ptr<const KORVELClientArchivePassword> secret) -> Task<void> {
                // The counter and both inputs are recorded before the first suspension, so a test
                // can check them while the dialog is still running.
                ++submitted;
                include = includeKeys;
                password = secret->value();
                if (!co_await outcome) throw Archive(Archive::Case::authenticationFailed);
            },
            [this] { ++closed; }, content);
        // Tests look at the dialog after it has closed and the destructor deletes it, so closing
        // must not destroy it.
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->show();
        dialog->activateWindow();
        // Focus checks and keyboard input rely on the dialog being the active window, so waiting
        // for exposure alone would not do.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        settle();
    }
    // The dialog was given content as its parent, so it goes first; after the window took its
    // children with it, deleting it here would be a second delete. The final settle handles
    // leftover events while the executor still exists.
    ~DialogHost() {
        delete dialog;
        root.reset();
        settle();
    }
    template <class T = QWidget>
    T* find(const char* name) const {
        return dialog->findChild<T*>(name);
    }
    // Asks whether the widget would show whenever the dialog does, so the answer doesn't depend on
    // the dialog being on screen. A name that matches no widget also gives false.
    bool shows(const char* name) const {
        QWidget* widget = find(name);
        return widget != nullptr && widget->isVisibleTo(dialog);
    }
    // The name must belong to a QLabel in the dialog, as the result of the search is used without
    // a null check.
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
};

TEST(ClientConnectionsArchiveDialog, BackupBoxesFieldsAndTextsFollowTheState) {
    DialogHost host(KORVELClientArchivePrompt::backup(std::filesystem::path("/tmp")));
    KORVELClientConnectionsArchiveDialog& d = *host.dialog;
    EXPECT_EQ(d.width(), 470);
    EXPECT_EQ(d.titleLabel()->text(), "Back Up Client Connections");
    EXPECT_EQ(d.includeKeysBox()->text(), "Include API keys");
    EXPECT_EQ(d.encryptBox()->text(), "Encrypt with a password");
    EXPECT_EQ(host.text("client-connections-backup-keys-note"), "Saves provider addresses and model choices. Re-enter API keys after restoring.");
    EXPECT_TRUE(host.shows("client-connections-backup-keys-note"));
    EXPECT_FALSE(host.shows("client-connections-archive-password"));
    EXPECT_FALSE(host.shows("client-connections-archive-error"));
    EXPECT_EQ(d.continueButton()->text(), "Back Up");
    EXPECT_EQ(d.continueButton()->objectName(), "client-connections-archive-continue");
    EXPECT_TRUE(d.continueButton()->isEnabled());
    EXPECT_TRUE(d.continueButton()->isDefault());

    // By keyboard: focus starts on "Include API keys"; Space ticks it.
    ASSERT_EQ(QApplication::focusWidget(), d.includeKeysBox());
    QTest::keyClick(d.includeKeysBox(), Qt::Key_Space);
    settle();
    // Including keys forces encryption: the second box is ticked and locked, and the note about
    // entering keys again disappears.
    EXPECT_TRUE(d.includeKeysBox()->isChecked());
    EXPECT_TRUE(d.encryptBox()->isChecked());
    EXPECT_FALSE(d.encryptBox()->isEnabled());
    EXPECT_FALSE(host.shows("client-connections-backup-keys-note"));
    ASSERT_TRUE(host.shows("client-connections-archive-password"));
    EXPECT_TRUE(host.shows("client-connections-archive-confirm-password"));
    EXPECT_EQ(host.text("client-connections-archive-password-hint"),
              "Use at least 12 characters and keep the password somewhere safe. KORVEL cannot recover it.");
    for (QLineEdit* field : {d.passwordField(), d.confirmationField()}) {
        EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
    }
    EXPECT_EQ(d.passwordField()->placeholderText(), "Backup password");
    EXPECT_EQ(d.confirmationField()->placeholderText(), "Confirm backup password");
    EXPECT_FALSE(d.continueButton()->isEnabled());

    // The first text has 12 characters, the minimum named in the hint, and the second stops one
    // short at 11. That shows the mismatch message, and adding the final l clears it and enables
    // the button.
    QTest::keyClicks(d.passwordField(), "abcdefghijkl");
    QTest::keyClicks(d.confirmationField(), "abcdefghijk");
    settle();
    EXPECT_TRUE(host.shows("client-connections-archive-mismatch"));
    EXPECT_EQ(host.text("client-connections-archive-mismatch"), "Passwords do not match.");
    EXPECT_FALSE(d.continueButton()->isEnabled());
    QTest::keyClicks(d.confirmationField(), "l");
    settle();
    EXPECT_FALSE(host.shows("client-connections-archive-mismatch"));
    EXPECT_TRUE(d.continueButton()->isEnabled());
    // Accessible names are read out by assistive tools, so no widget may carry the typed password
    // there. The 11 characters searched for occur in both fields.
    for (QWidget* widget : d.findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->accessibleName().contains("abcdefghijk")) << widget->objectName().toStdString();
    }
    saveGrab(d, "maintenance-client-backup-dialog");

    // Unticking both boxes empties the fields.
    QTest::keyClick(d.includeKeysBox(), Qt::Key_Space);
    settle();
    EXPECT_TRUE(d.encryptBox()->isEnabled());
    EXPECT_TRUE(d.encryptBox()->isChecked());
    // Unticking the keys only unlocked the encryption box and left it ticked, so a second step is
    // needed to turn encryption off.
    QTest::keyClick(d.encryptBox(), Qt::Key_Space);
    settle();
    EXPECT_FALSE(host.shows("client-connections-archive-password"));
    EXPECT_TRUE(d.passwordField()->text().isEmpty());
    EXPECT_TRUE(d.confirmationField()->text().isEmpty());
    // The state object is checked as well as the fields, since the password must be gone from
    // both.
    EXPECT_EQ(d.state().password(), "");

    // Return submits a plain backup without a password.
    QTest::keyClick(&d, Qt::Key_Return);
    settle();
    EXPECT_EQ(host.submitted, 1);
    EXPECT_FALSE(host.include);
    EXPECT_EQ(host.password, std::nullopt);
    // Success closes the dialog by itself and reports the closing once.
    host.outcome.succeed(true);
    settle();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(host.closed, 1);
}

TEST(ClientConnectionsArchiveDialog, WhileRunningNothingDismissesItAndAFailureShowsInOrangeWithEmptyFields) {
    // The flag marks the archive as password-protected, and the dialog takes its layout from it.
    // The test creates no file at this path.
    DialogHost host(KORVELClientArchivePrompt::restore(std::filesystem::path("/tmp/sealed.korvelclientbackup"), true));
    KORVELClientConnectionsArchiveDialog& d = *host.dialog;
    EXPECT_EQ(d.titleLabel()->text(), "Restore Client Connections");
    EXPECT_EQ(host.text("client-connections-restore-note"),
              "Existing connections are kept. Connections without a saved key may need a key before they can be enabled.");
    EXPECT_EQ(d.continueButton()->text(), "Restore");
    EXPECT_TRUE(host.shows("client-connections-archive-password"));
    EXPECT_FALSE(host.shows("client-connections-archive-confirm-password"));
    EXPECT_FALSE(host.shows("client-connections-archive-password-hint"));
    EXPECT_FALSE(d.continueButton()->isEnabled());
    ASSERT_EQ(QApplication::focusWidget(), d.passwordField());
    QTest::keyClicks(d.passwordField(), "correct horse battery");
    settle();
    EXPECT_TRUE(d.continueButton()->isEnabled());
    saveGrab(d, "maintenance-client-restore-dialog");

    QTest::keyClick(d.passwordField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(host.submitted, 1);
    EXPECT_EQ(host.password, "correct horse battery");
    // The operation already holds its copy of the password, so the field can be emptied while the
    // work is still going on.
    EXPECT_TRUE(d.passwordField()->text().isEmpty()) << "emptied at submission";
    EXPECT_FALSE(d.cancelButton()->isEnabled());
    EXPECT_TRUE(host.shows("client-connections-archive-progress"));
    // Tries both ways out, the key and a direct close, because each could end the dialog by its
    // own route.
    QTest::keyClick(&d, Qt::Key_Escape);
    d.close();
    settle();
    EXPECT_TRUE(d.isVisible()) << "neither Escape nor closing dismisses a running sheet";
    EXPECT_EQ(host.closed, 0);

    // False makes the operation throw authenticationFailed, whose text must appear in the open
    // dialog.
    host.outcome.succeed(false);
    settle();
    EXPECT_TRUE(d.isVisible());
    ASSERT_TRUE(host.shows("client-connections-archive-error"));
    EXPECT_EQ(host.text("client-connections-archive-error-text"), "The backup password is incorrect or the encrypted file was damaged.");
    EXPECT_EQ(SymbolIcon::symbolOf(*host.find("client-connections-archive-error-symbol")), "exclamationmark.triangle");
    EXPECT_TRUE(d.passwordField()->text().isEmpty());
    // The field is empty again, so a retry needs a newly typed password, while Cancel works once
    // more.
    EXPECT_FALSE(d.continueButton()->isEnabled());
    EXPECT_TRUE(d.cancelButton()->isEnabled());
    saveGrab(d, "maintenance-client-dialog-error");

    QTest::keyClick(&d, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(host.closed, 1);
}

TEST(ClientConnectionsArchiveDialog, APlainRestoreAsksForNoPassword) {
    // With the flag off there is nothing to type, so the button is enabled from the start.
    DialogHost host(KORVELClientArchivePrompt::restore(std::filesystem::path("/tmp/plain.korvelclientbackup"), false));
    KORVELClientConnectionsArchiveDialog& d = *host.dialog;
    EXPECT_EQ(host.text("client-connections-restore-note"),
              "Existing connections are kept. Review and enable newly restored connections in Settings → Client.");
    EXPECT_FALSE(host.shows("client-connections-archive-password"));
    EXPECT_TRUE(d.continueButton()->isEnabled());
    // Cancelling reports a closing but no submission.
    QTest::mouseClick(d.cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(host.submitted, 0);
    EXPECT_EQ(host.closed, 1);
}

}  // namespace

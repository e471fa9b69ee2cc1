/*
 * Drives the Session workspace widgets with synthetic Qt key, drag and drop events and compares
 * what they show with the model and window state behind them. A test fills a
 * SessionViewModelFixture with turns, rejections or providers, has it made, and then does its
 * widget work inside workspace.onMain, where a ViewWindow or a host view under a KORVELThemedRoot
 * is built. Checks run in both directions: input goes to a widget and the model is read, or a
 * value is set on the model and the widget is read. Where a view has to catch up with a change,
 * pump() runs the event loop between the two.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTest>
#include <QToolButton>

#include <algorithm>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderService.h"
#include "Reader/ReaderService.h"
#include "Support/Artifacts.h"
#include "Support/RecordingUserDefaults.h"
#include "Support/RecordingUserDefaults.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/ComposerDetailsView.h"
#include "Views/Workspace/ComposerRowsArea.h"
#include "Views/Workspace/DetachedSessionView.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Views/Workspace/SessionTranscriptView.h"
#include "Views/Workspace/SessionWorkspaceHeader.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "Views/Workspace/SharedComposer.h"
#include "Views/Workspace/TranscriptEmptyState.h"
#include "Views/Workspace/WorkspaceDetailView.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Reports idle and ignores the calls it overrides, so the host views get the ReaderService they
// need without any playback state changing under them. The tests declare it before the themed
// root, so it is destroyed after the views that were given a reference to it.
class IdleReader final : public ReaderService {
public:
    explicit IdleReader(Executor& main) : ReaderService(main, readerDoubleDependencies()) {}
    ReaderActivity activity() const override { return ReaderActivity::idle(); }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    void stop(ReaderPlaybackOutcome) override {}
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string&) const override { return std::nullopt; }
    void toggleMessage(const std::string&, const std::string&, bool) override {}
};

// Makes a finished turn, with completedAt two after createdAt. IDs are random on each call, so a
// question and the answer made next to it differ in requestID as well as in id.
KORVELTurn turn(KORVELTurnRole role, const std::string& text) {
    KORVELTurn value;
    value.id = UUID::random();
    value.requestID = UUID::random();
    value.role = role;
    value.text = text;
    value.createdAt = Date{1000};
    value.completedAt = Date{1002};
    return value;
}

void pump() {
    // Handling one event can queue another, such as a layout pass after a resize, so the loop is
    // turned more than once. The count is fixed and nothing is waited for: work that becomes due
    // later is not covered.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// A themed window around a Session view of the fixture's Session.
struct ViewWindow {
    // Declared first so that it is destroyed last: the defaults file that the appearance
    // coordinator uses lies in this folder.
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    // A plain pointer, handed to the themed root in the constructor. Nothing here deletes it, and
    // it must not be used once root is gone.
    SessionWorkspaceView* view = nullptr;
    // Comes after appearance in the declaration order, so the widgets go away before the
    // coordinator they were built with.
    std::unique_ptr<KORVELThemedRoot> root;
    int exports = 0;

    // Needs a fixture that has already been made, since it reads f.model(), f.window and
    // f.session. By the time it returns the window is shown, the event loop has turned and the
    // transcript is synchronized, so a test can check widgets straight away.
    explicit ViewWindow(SessionViewModelFixture& f, SessionWorkspaceViewModel::Given given = {}) {
        // The export slot captures this, so a ViewWindow has to stay at the address where it was
        // built. The other three slots are left empty.
        view = new SessionWorkspaceView(f.model(), *f.window, f.session, f.workspace.defaults, std::move(given),
                                        SessionWorkspaceView::Slots{[this] { ++exports; }, {}, {}, {}});
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(900, 620);
        root->show();
        pump();
        if (view->transcript() != nullptr) view->transcript()->synchronize();
    }
    template <class T>
    T* find(const char* name) const {
        // Searches the view's descendants at any depth. The result is null when the name is
        // missing or belongs to a widget of another type, so callers that go on to use it should
        // check first.
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // Sends a drag of `mime` into the main column's middle; whether it was accepted.
    bool dragEnter(QMimeData& mime) {
        // The position is in the main column's own coordinates. The event holds only a pointer to
        // the mime data, so the caller's object has to outlive the call. A drag event starts out
        // ignored, so a true result means that a handler accepted it.
        QDragEnterEvent event(view->mainColumn()->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->mainColumn(), &event);
        return event.isAccepted();
    }
    // Sent after a dragEnter with the same data, as in a real drag. sendEvent returns only after
    // the handlers have run, so whatever the drop sets at once can be read right after it.
    bool drop(QMimeData& mime) {
        QDropEvent event(QPointF(view->mainColumn()->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->mainColumn(), &event);
        return event.isAccepted();
    }
};

// Call it before make(), so that the model is built with importing already marked as unavailable.
void withoutImport(SessionViewModelFixture& f) { f.imports->available = false; }

// `count` refused files and `count` files to send, each with its own name and digest.
void addRows(SessionViewModelFixture& f, int count) {
    for (int n = 0; n < count; ++n) {
        const std::string index = std::to_string(n + 1);
        f.session.attachmentRejections.push_back(KORVELRejectedAttachment{
            UUID::random(), "refused-" + index + ".bin", KORVELAttachmentReason::binaryContent, "Binary files are not supported."});
    }
    f.make();
    f.workspace.onMain([&] {
        // Files to send are what the selected model can read.
        f.selectLocalModel("CM-docs", std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document});
        for (int n = 0; n < count; ++n) {
            KORVELAcceptedAttachment file = textAttachment("notes-" + std::to_string(n + 1) + ".txt");
            // 62 letters and two digits give the 64 characters of a hexadecimal SHA-256. For n = 0
            // the digest ends in "00", for n = 4 in "04". The two digits stay decimal for counts
            // up to 100.
            file.contentSHA256 = std::string(62, 'a') + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
            f.window->appendAttachments({file}, f.session.id);
        }
    });
}

// Builds the object name that a row's button is expected to carry, so a test can derive names from
// the model's IDs instead of reading them from the widgets.
QString identifier(const char* prefix, const UUID& id) { return QString::fromLatin1(prefix) + QString::fromStdString(id.uuidString()); }

// The object names Tab (or Shift+Tab) reaches, `steps` of them, starting from `from`.
std::vector<QString> walk(QWidget* from, int steps, bool backwards) {
    // The starting widget is not part of the result: the first name recorded is the one reached by
    // the first key press.
    from->setFocus(Qt::TabFocusReason);
    std::vector<QString> names;
    for (int step = 0; step < steps; ++step) {
        // The focus is read again at each step, because the key has to go to the widget that holds
        // it now. If there is none, the walk ends early and the list is shorter than `steps`.
        QWidget* at = QApplication::focusWidget();
        if (at == nullptr) break;
        // Qt reports Shift+Tab as Key_Backtab with the Shift modifier, so both parts are sent.
        QTest::keyClick(at, backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        // Losing the focus is recorded as an empty name, which makes the comparison in the test
        // fail visibly; the next step then stops the walk.
        names.push_back(QApplication::focusWidget() == nullptr ? QString() : QApplication::focusWidget()->objectName());
    }
    return names;
}

}  // namespace

TEST(SessionWorkspaceView, TheInspectorColumnFollowsTheToggleWithinItsWidthsAndTabFollowsTheHeader) {
    SessionViewModelFixture f;
    f.session.turns = {turn(KORVELTurnRole::user, "What is on the list?"), turn(KORVELTurnRole::assistant, "The tide tables.")};
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        QToolButton* toggle = w.find<QToolButton>("session-inspector-toggle");
        // A failed ASSERT returns from this lambda only. Code after the onMain call would still
        // run.
        ASSERT_NE(toggle, nullptr);
        // The accessible name tells what a press will do, not the current state, so it reads
        // "Show" while the inspector is hidden and changes to "Hide" once it is open.
        EXPECT_EQ(toggle->accessibleName(), "Show Inspector");
        EXPECT_FALSE(w.view->inspector()->isVisible());
        saveGrab(*w.root, "session-view");

        // Keyboard: from the pin button Tab reaches export, Private Mode and the toggle, which Space presses.
        QToolButton* pin = w.find<QToolButton>("pin-session");
        // Only the start of the chain is focused directly. From here on, each step has to be
        // reached by Tab, so a widget inserted between these four buttons breaks the test.
        pin->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pin, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w.find<QToolButton>("export-session")) << QApplication::focusWidget()->objectName().toStdString();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), "session-private-mode");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), toggle);
        QTest::keyClick(toggle, Qt::Key_Space);
        pump();
        EXPECT_TRUE(w.view->inspector()->isVisible());
        EXPECT_EQ(toggle->accessibleName(), "Hide Inspector");
        // Opening the inspector also chooses a turn for it: the last one in the Session, here the
        // assistant's answer.
        EXPECT_EQ(f.window->inspectorTurnID(f.session.id), f.session.turns.back().id);
        EXPECT_GE(w.view->inspector()->width(), SessionWorkspaceView::inspectorMinimumWidth);
        EXPECT_LE(w.view->inspector()->width(), SessionWorkspaceView::inspectorMaximumWidth);
        // Runs while the inspector is open, so its buttons are covered along with those of the
        // header. Hidden buttons are passed over.
        for (QWidget* button : w.view->findChildren<QToolButton*>()) {
            if (button->isVisible()) {
                EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
            }
        }
        saveGrab(*w.root, "session-view-inspector");
        // Closing goes through click() rather than the keyboard, so both ways of pressing the
        // toggle are used once.
        toggle->click();
        pump();
        EXPECT_FALSE(w.view->inspector()->isVisible());
    });
}

TEST(SessionWorkspaceView, AnUnloadedStoreDisablesOnlyTheComposerAndAnEmptySessionSaysWhatToDo) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        EXPECT_TRUE(w.view->composer()->isEnabled());
        w.view->transcript()->synchronize();
        ASSERT_NE(w.view->transcript()->emptyState(), nullptr);
        // isHidden() asks only whether the widget itself was hidden, without regard to its
        // ancestors, unlike isVisible().
        EXPECT_FALSE(w.view->transcript()->emptyState()->isHidden());
        EXPECT_EQ(w.view->transcript()->emptyState()->title()->text(), "No Messages Yet");
        saveGrab(*w.root, "session-view-no-messages");
        // The flag changes after the window is up, so the view has to react to it and cannot just
        // read it while being built.
        f.model().didLoadSessionStoreSuccessfully.set(false);
        pump();
        EXPECT_FALSE(w.view->composer()->isEnabled());
        // Disabling a widget in Qt also disables its children. The header, a button within it and
        // the transcript are therefore checked one by one, to show that only the composer was
        // switched off and not a common parent.
        EXPECT_TRUE(w.view->header()->isEnabled());
        EXPECT_TRUE(w.find<QToolButton>("pin-session")->isEnabled());
        EXPECT_TRUE(w.view->transcript()->isEnabled());
    });
}

TEST(SessionWorkspaceView, DraggedFilesShowTheOverlayAndADropImportsThemOnce) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        QMimeData files;
        // The same file is listed twice on purpose, as duplicate input for the drop.
        files.setUrls({QUrl::fromLocalFile("/tmp/plan.md"), QUrl::fromLocalFile("/tmp/plan.md")});
        EXPECT_TRUE(w.dragEnter(files));
        pump();
        EXPECT_TRUE(w.view->dropOverlay()->isVisible());
        // The overlay lies over the main column, which is the widget that takes the drag. Letting
        // mouse events through and having no children keeps it from becoming a target of its own.
        EXPECT_TRUE(w.view->dropOverlay()->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_TRUE(w.view->dropOverlay()->children().isEmpty());
        // The overlay is inset by 6 on each side: a column of 600 by 500 gives an overlay at (6,
        // 6) that measures 588 by 488.
        EXPECT_EQ(w.view->dropOverlay()->geometry(), w.view->mainColumn()->rect().adjusted(6, 6, -6, -6));
        saveGrab(*w.root, "session-view-drop-overlay");
        EXPECT_TRUE(w.drop(files));
        pump();
        // The overlay has to go when the drop is handled, not when the import ends, which is still
        // running at this point.
        EXPECT_FALSE(w.view->dropOverlay()->isVisible());
        // The import has started; it runs on the model's executor.
        EXPECT_TRUE(w.view->viewModel().state.isImportingAttachments);

        QMimeData web;
        // A web address passes the drag enter and is turned away only at the drop, which is also
        // where the notice is set. The refusal therefore shows in the result of drop() and in the
        // window's notice, not in dragEnter().
        web.setUrls({QUrl("https://example.com/plan.md")});
        EXPECT_TRUE(w.dragEnter(web));
        EXPECT_FALSE(w.drop(web));
        EXPECT_EQ(f.window->attachmentNotice(), SessionWorkspaceViewModel::noReadableFileURLNotice);

        // An archived Session refuses the drag itself: no overlay.
        KORVELSession archived = f.session;
        archived.isArchived = true;
        // Replaces the whole list with a copy that keeps the Session's ID, so the open view stays
        // on the same Session and sees it become archived.
        f.model().sessions.set({archived});
        pump();
        EXPECT_FALSE(w.dragEnter(files));
        EXPECT_FALSE(w.view->dropOverlay()->isVisible());
    });
}

TEST(SessionWorkspaceView, TheFileChooserOpensOnlyWhereFilesCanBeImported) {
    // Without the import pipeline nothing opens.
    SessionViewModelFixture production;
    withoutImport(production);
    production.make();
    production.workspace.onMain([&] {
        ViewWindow w(production);
        int opened = 0;
        // The script stands in for the user: it is given the prepared dialog and returns the
        // outcome. It has to be set before the importer is requested.
        w.view->fileChooser().setScript([&](QFileDialog&) {
            ++opened;
            return FileChooser::Outcome{};
        });
        // Setting this observable is the request to open the chooser. The view acts on it when the
        // loop turns, so a count of 0 means something only after the pump.
        production.window->showsAttachmentImporter.set(true);
        pump();
        EXPECT_EQ(opened, 0);
    });

    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        // An outcome is a list of URLs and an optional error text. The first answer is a failure
        // without files; the second names one file by two spellings of its path.
        std::vector<FileChooser::Outcome> answers{{{}, QStringLiteral("The disk could not be read.")},
                                                  {{QUrl::fromLocalFile("/tmp/a.pdf"), QUrl::fromLocalFile("/tmp/./a.pdf")}, std::nullopt}};
        QStringList filter;
        w.view->fileChooser().setScript([&](QFileDialog& dialog) {
            filter = dialog.nameFilters();
            EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFiles);
            // Answers are used up in order, one for each opening. There are two, so the dialog may
            // open only twice in this block; another opening would need another answer.
            FileChooser::Outcome answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        });
        f.window->showsAttachmentImporter.set(true);
        pump();
        // The view takes the request back once the dialog is done. Without that, setting it to
        // true again further down would be no change and could not ask for a second opening.
        EXPECT_FALSE(f.window->showsAttachmentImporter());
        EXPECT_EQ(f.window->attachmentNotice(), "The disk could not be read.");
        ASSERT_EQ(filter.size(), 1);
        // The search is case sensitive, so "*.JPG" tests for a pattern in capitals in its own
        // right, which "*.jpg" would not satisfy.
        for (const char* pattern : {"*.txt", "*.md", "*.json", "*.pdf", "*.png", "*.csv", "*.ts", "*.JPG", "*.heic", "*.webm"}) {
            EXPECT_TRUE(filter.front().contains(QString::fromLatin1(pattern))) << pattern;
        }
        // The failed choice left a notice but started no import. This is checked before the second
        // request, which does start one.
        EXPECT_FALSE(w.view->viewModel().state.isImportingAttachments);
        f.window->showsAttachmentImporter.set(true);
        pump();
        EXPECT_TRUE(w.view->viewModel().state.isImportingAttachments);
    });
    // Read in a second onMain block, because the import runs on the model's executor and had only
    // been started when the first block ended. One call with one path is expected: "/tmp/a.pdf"
    // and "/tmp/./a.pdf" count as the same file.
    f.workspace.onMain([&] { EXPECT_EQ(f.imports->imports, (std::vector<std::vector<std::filesystem::path>>{{"/tmp/a.pdf"}})); });
}

TEST(SessionWorkspaceView, TheProviderConfirmationFollowsTheConnectionsAndClosesForPrivateMode) {
    SessionViewModelFixture f;
    f.providers->stored = {connectionWith("Lab", {choice("gpt-lab")})};
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        SessionWorkspaceViewModel& view = w.view->viewModel();
        // A copy, taken before the rename below. Its id and version are used again for the later
        // targets, and the rename changes neither.
        const ProviderConnection connection = f.providers->stored[0];
        view.state.pendingProviderTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
        // The pending target is a plain field, so writing it tells nobody. The notification is
        // what makes the view look at it and open the box.
        view.changes().notifyChanged();
        pump();
        QMessageBox* box = w.view->providerConfirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Use provider for this Session?");
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        // The details take five lines, and the connection's name is the first of them; the rename
        // below is read from that line.
        EXPECT_EQ(box->informativeText().split('\n').size(), 5);
        EXPECT_TRUE(box->informativeText().startsWith("Lab\n"));
        ASSERT_NE(box->findChild<QPushButton*>("provider-confirmation-use"), nullptr);
        EXPECT_EQ(box->findChild<QPushButton*>("provider-confirmation-use")->text(), "Use selected provider model");
        saveGrab(*box, "provider-confirmation");

        // A rename while it is open shows the new name.
        f.providers->stored[0].name = "Lab West";
        f.providers->changes().notifyChanged();
        pump();
        // The pointer from before the rename is still used: the open box changes its text in place
        // and is not replaced by a new one.
        EXPECT_TRUE(box->informativeText().startsWith("Lab West\n"));

        // Private Mode on closes it without selecting.
        f.workspace.privateMode->enabled = true;
        f.workspace.privateMode->changes().notifyChanged();
        pump();
        // The box is asked for again here, as the old pointer may no longer be used after closing.
        // The checks below make sure that the pending target went too and that the Session
        // received none.
        EXPECT_EQ(w.view->providerConfirmation(), nullptr);
        EXPECT_FALSE(view.state.pendingProviderTarget.has_value());
        EXPECT_FALSE(f.model().session(f.session.id)->providerTarget.has_value());
        // Turned off again so that the targets set below can open the box.
        f.workspace.privateMode->enabled = false;
        f.workspace.privateMode->changes().notifyChanged();
        pump();

        // Escape is Cancel; the button selects.
        view.state.pendingProviderTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
        view.changes().notifyChanged();
        pump();
        ASSERT_NE(w.view->providerConfirmation(), nullptr);
        QTest::keyClick(w.view->providerConfirmation(), Qt::Key_Escape);
        pump();
        EXPECT_EQ(w.view->providerConfirmation(), nullptr);
        // Escape has to clear the pending target as well as close the box; a target left behind
        // would still be waiting for an answer.
        EXPECT_FALSE(view.state.pendingProviderTarget.has_value());
        view.state.pendingProviderTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
        view.changes().notifyChanged();
        pump();
        w.view->providerConfirmation()->findChild<QPushButton*>("provider-confirmation-use")->click();
        pump();
        // The choice is read from the model's Session and not from the view's state, so it must
        // really have been stored.
        ASSERT_TRUE(f.model().session(f.session.id)->providerTarget.has_value());
        EXPECT_EQ(f.model().session(f.session.id)->providerTarget->modelID, "gpt-lab");
    });
}

TEST(SessionWorkspaceView, ReconciliationRunsOnceAfterAppearingAndOncePerNewRevision) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        ViewWindow w(f);
        pump();
        // The constructor has already turned the loop, and the pump above turns it again. The
        // count staying at 1 shows that further turns do not repeat the run.
        EXPECT_EQ(w.view->reconciliationRuns(), 1);
        // Changes that leave the revision alone run nothing.
        f.window->setDraft("hello", f.session.id);
        pump();
        EXPECT_EQ(w.view->reconciliationRuns(), 1);
        // Two revisions before the loop turns: the newer drops the pending run.
        f.workspace.privateMode->enabled = true;
        f.workspace.privateMode->changes().notifyChanged();
        f.workspace.privateMode->enabled = false;
        f.workspace.privateMode->changes().notifyChanged();
        pump();
        EXPECT_EQ(w.view->reconciliationRuns(), 2);
    });
}

TEST(SessionViewHosts, TheDetailColumnWelcomesAndCreatesAndADetachedWindowOutlivesItsSession) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        IdleReader reader(f.workspace.executor);
        // Starts without a selection, which is what makes the detail column show its welcome.
        WorkspaceWindowState primary(f.workspace.executor, UUID::random(), std::nullopt, false);
        int setups = 0;
        auto* detail = new WorkspaceDetailView(f.model(), reader, primary, {}, [&] { ++setups; }, {});
        // The root is a local declared after appearance, reader and primary, so it is destroyed
        // before them and the view does not outlast what it refers to.
        KORVELThemedRoot detailRoot(appearance, true, detail);
        detailRoot.resize(760, 520);
        detailRoot.show();
        pump();
        EXPECT_TRUE(detail->placeholder()->isVisible());
        EXPECT_EQ(detail->sessionView(), nullptr);
        EXPECT_EQ(detail->finishSetupButton()->objectName(), "finish-setup");
        EXPECT_EQ(detail->finishSetupButton()->text(), QString::fromUtf8("Finish Setup\u2026"));
        const auto labels = detail->placeholder()->findChildren<QLabel*>();
        // The text is searched for among the labels, so the check does not depend on their order
        // or number.
        const bool hasWelcome = std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Welcome to KORVEL"; });
        EXPECT_TRUE(hasWelcome);
        saveGrab(detailRoot, "detail-welcome");
        detail->finishSetupButton()->click();
        EXPECT_EQ(setups, 1);

        // A refused creation leaves no selection; an accepted one shows the new Session.
        FeatureCatalogue catalogue;
        // Creating a Session takes both this feature and the build profile set below. With the two
        // in place, the loaded flag is the one thing that separates the refused attempt from the
        // accepted one.
        catalogue.features = {implementedFeature(FeatureID::sessionCreate)};
        f.model().featureCatalogue.set(catalogue);
        f.model().buildProfile.set(TessaryDevelopmentBuildProfile{});
        f.model().didLoadSessionStoreSuccessfully.set(false);
        // A Session is selected first, so that the refusal has something to clear. Starting from
        // an empty selection, the check after the click would pass even if nothing happened.
        primary.selectedSessionID.set(f.session.id);
        detail->createSessionButton()->click();
        EXPECT_EQ(primary.selectedSessionID(), std::nullopt);
        f.model().didLoadSessionStoreSuccessfully.set(true);
        detail->createSessionButton()->click();
        // Read without a pump: the click itself sets the selection. The view for the new Session
        // follows only when the loop turns, hence the pump before it is looked at.
        ASSERT_TRUE(primary.selectedSessionID().has_value());
        pump();
        ASSERT_NE(detail->sessionView(), nullptr);
        EXPECT_EQ(detail->sessionView()->viewModel().session().id, *primary.selectedSessionID());
        EXPECT_FALSE(detail->placeholder()->isVisible());

        // The same Session in the primary and in a detached window keeps two drafts.
        primary.selectedSessionID.set(f.session.id);
        // The detached window has a state object of its own, tied to this Session from the start.
        // Drafts belong to the window state, so two windows on one Session can hold different
        // texts.
        WorkspaceWindowState detachedState(f.workspace.executor, UUID::random(), f.session.id, false);
        auto* detached = new DetachedSessionView(f.model(), reader, detachedState, {});
        KORVELThemedRoot detachedRoot(appearance, true, detached);
        detachedRoot.resize(700, 520);
        detachedRoot.show();
        pump();
        ASSERT_NE(detached->sessionView(), nullptr);
        ASSERT_NE(detail->sessionView(), nullptr);
        detached->sessionView()->viewModel().setDraft("detached words");
        detail->sessionView()->viewModel().setDraft("primary words");
        EXPECT_EQ(detached->sessionView()->viewModel().draft(), "detached words");
        EXPECT_EQ(detail->sessionView()->viewModel().draft(), "primary words");

        // Deleting the Session: the detached window says so and stays; the Session's return shows it again.
        const std::vector<KORVELSession> before = f.model().sessions();
        std::vector<KORVELSession> without;
        for (const KORVELSession& s : before) {
            if (s.id != f.session.id) without.push_back(s);
        }
        f.model().sessions.set(without);
        pump();
        // sessionView() becomes null when its Session goes, so a pointer taken before such a
        // change must be fetched again afterwards.
        EXPECT_EQ(detached->sessionView(), nullptr);
        EXPECT_TRUE(detached->placeholder()->isVisible());
        EXPECT_TRUE(detail->placeholder()->isVisible());
        const auto texts = detached->placeholder()->findChildren<QLabel*>();
        const bool unavailable = std::any_of(texts.begin(), texts.end(), [](QLabel* l) { return l->text() == "Session Unavailable"; });
        EXPECT_TRUE(unavailable);
        saveGrab(detachedRoot, "detached-session-unavailable");
        f.model().sessions.set(before);
        pump();
        // The detached state kept the Session's ID while the placeholder was up, so the view comes
        // back without anyone selecting the Session again.
        ASSERT_NE(detached->sessionView(), nullptr);
        EXPECT_EQ(detached->sessionView()->viewModel().session().id, f.session.id);
    });
}

TEST(SessionViewHosts, AFocusRequestForAnUnselectedSessionWaitsForItsSelection) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        IdleReader reader(f.workspace.executor);
        const KORVELSession other = sampleSession("Other", Date{2000});
        f.model().sessions.set({f.session, other});
        WorkspaceWindowState primary(f.workspace.executor, UUID::random(), other.id, false);
        auto* detail = new WorkspaceDetailView(f.model(), reader, primary, {}, [] {}, {});
        KORVELThemedRoot root(appearance, true, detail);
        root.resize(760, 520);
        root.show();
        // Focus is tested on a window that is really shown, so the test waits until it is exposed
        // before going on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
        pump();
        ASSERT_NE(detail->sessionView(), nullptr);
        ASSERT_EQ(detail->sessionView()->viewModel().session().id, other.id);

        const UUID token = UUID::random();
        // The request names a Session and carries a token. It is made while the other Session is
        // on screen, so at this point no editor is allowed to take it.
        primary.composerFocusRequest.set(WorkspaceWindowState::ComposerFocusRequest{f.session.id, token});
        pump();
        // Another Session's editor leaves the request alone.
        EXPECT_EQ(primary.composerFocusToken(f.session.id), token);

        // Selecting the named Session builds its view, and that view's editor is the one that may
        // answer the waiting request.
        primary.selectedSessionID.set(f.session.id);
        pump();
        ASSERT_NE(detail->sessionView(), nullptr);
        ASSERT_EQ(detail->sessionView()->viewModel().session().id, f.session.id);
        QWidget* editor = detail->sessionView()->findChild<QWidget*>("message-composer");
        ASSERT_NE(editor, nullptr);
        // The window's focus child (the offscreen window need not be the active one).
        EXPECT_EQ(root.focusWidget(), editor);
        // Taking the focus also uses up the request. If it stayed, a later rebuild of this view
        // could pull the focus into the editor again.
        EXPECT_EQ(primary.composerFocusRequest(), std::nullopt);
    });
}

TEST(SessionWorkspaceView, TheRowButtonsFollowDismissAllInTheFocusChainInTheOrderShownAfterEachRebuild) {
    SessionViewModelFixture f;
    addRows(f, 2);
    f.workspace.onMain([&] {
        ViewWindow w(f);
        auto* composer = qobject_cast<SharedComposer*>(w.view->composer());
        ASSERT_NE(composer, nullptr);
        // The inner text widget is the one that holds the keyboard focus, so the walk has to start
        // there and not at the widget around it.
        QWidget* editor = composer->editor()->editor();
        QWidget* dismissAll = composer->details()->dismissAllButton();
        // Works out the expected order anew on each call from the model's rejections and the files
        // to send, so the same check serves before and after a rebuild.
        const auto expectOrder = [&](const std::string& when) {
            std::vector<QString> shown{dismissAll->objectName()};
            for (const KORVELRejectedAttachment& rejection : f.model().findSession(f.session.id)->attachmentRejections) {
                shown.push_back(identifier("dismiss-attachment-rejection-", rejection.id));
            }
            for (const auto& file : f.view->filesToSend()) {
                shown.push_back(identifier("remove-attachment-", file.id()));
            }
            // Counts "Dismiss All" too: two rejections and two files make 5. Going backwards, five
            // steps end on "Dismiss All"; going forwards from it, four steps cover the rows and
            // the fifth reaches the editor.
            const int rows = static_cast<int>(shown.size());
            // Shift+Tab from the editor: the files, the rejections, then "Dismiss All".
            std::vector<QString> backwards(shown.rbegin(), shown.rend());
            EXPECT_EQ(walk(editor, rows, true), backwards) << when;
            // Tab from "Dismiss All": the same buttons the other way round, then the editor.
            std::vector<QString> forwards(shown.begin() + 1, shown.end());
            // "Dismiss All" is left out at the front because the walk starts on it, and the editor
            // is added at the end, so both lists have the same length.
            forwards.push_back(editor->objectName());
            EXPECT_EQ(walk(dismissAll, rows, false), forwards) << when;
        };
        ASSERT_EQ(f.view->filesToSend().size(), 2u);
        expectOrder("two files");

        // A third file rebuilds the file rows.
        KORVELAcceptedAttachment third = textAttachment("notes-3.txt");
        // 63 letters and one digit again make 64 characters, and the digest differs from those
        // made by addRows, so this counts as a new file.
        third.contentSHA256 = std::string(63, 'c') + "3";
        f.window->appendAttachments({third}, f.session.id);
        pump();
        ASSERT_EQ(f.view->filesToSend().size(), 3u);
        // New row buttons would by default join the end of the focus chain, after the editor. This
        // call shows that the chain is put in order again after the rebuild.
        expectOrder("three files");
    });
}

TEST(SessionWorkspaceView, LongComposerRowsScrollInAThirdOfTheColumnAndTheTranscriptKeepsItsEmptyState) {
    SessionViewModelFixture f;
    addRows(f, 5);
    f.workspace.onMain([&] {
        ViewWindow w(f);
        for (const QSize size : {QSize(1500, 900), QSize(900, 700)}) {
            const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
            w.root->resize(size);
            // Nine passes of the event loop, since a height that depends on a width may need more
            // than one layout pass to settle after the resize.
            for (int i = 0; i < 3; ++i) pump();
            w.view->transcript()->synchronize();
            pump();
            TranscriptEmptyState* empty = w.view->transcript()->emptyState();
            ASSERT_FALSE(empty->isHidden()) << name;
            // The symbol, title and description each show whole, one below the other.
            const QWidget* symbol = empty->findChildren<QLabel*>().front();
            // Guards the guess that the first label found is the symbol. Were it the title, the
            // comparisons below would measure the title against itself.
            ASSERT_NE(symbol, empty->title());
            EXPECT_GE(symbol->y(), 0) << name;
            EXPECT_GE(empty->title()->y(), symbol->geometry().bottom()) << name;
            EXPECT_GE(empty->description()->y(), empty->title()->geometry().bottom()) << name;
            EXPECT_LE(empty->description()->geometry().bottom(), empty->height()) << name;
            // The description wraps, so the height it needs depends on its width. A label lower
            // than this would cut off its last lines.
            EXPECT_GE(empty->description()->height(), empty->description()->heightForWidth(empty->description()->width())) << name;
            EXPECT_GE(w.view->transcript()->viewport()->height(),
                      symbol->sizeHint().height() + empty->title()->sizeHint().height() +
                          empty->description()->heightForWidth(empty->description()->width()))
                << name;

            auto* composer = qobject_cast<SharedComposer*>(w.view->composer());
            ComposerRowsArea* rows = composer->details()->rowsArea();
            // The limit is a third of the column by integer division, with 1 to spare for
            // rounding: a column of 700 allows 234.
            EXPECT_LE(rows->height(), w.view->mainColumn()->height() / 3 + 1) << name;
            // The rest of the loop is about scrolling and proves nothing if the rows fit, so it
            // stops here in that case.
            ASSERT_GT(rows->verticalScrollBar()->maximum(), 0) << name << ": the rows do not scroll";
            saveGrab(*w.root, "session-view-long-composer-rows-" + name);

            // Every row shows when scrolled to, and Tab brings each one into view.
            rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
            pump();
            // Maps the button into the viewport's coordinates and asks for the whole rectangle to
            // lie inside, so a button cut off at an edge does not count as shown.
            const auto shown = [&](QWidget* button) {
                const QRect place(button->mapTo(rows->viewport(), QPoint(0, 0)), button->size());
                return rows->viewport()->rect().contains(place);
            };
            // Filled in the order in which Tab is expected to go through the rows: rejections
            // first, then files.
            std::vector<QWidget*> buttons;
            for (const KORVELRejectedAttachment& rejection : f.session.attachmentRejections) {
                buttons.push_back(w.find<QWidget>(identifier("dismiss-attachment-rejection-", rejection.id).toLatin1().constData()));
            }
            for (const auto& file : f.view->filesToSend()) {
                buttons.push_back(w.find<QWidget>(identifier("remove-attachment-", file.id()).toLatin1().constData()));
            }
            ASSERT_EQ(buttons.size(), 10u);
            EXPECT_TRUE(shown(buttons.back())) << name;
            // Back to the top, so the last buttons lie out of view again and the Tab walk has to
            // bring them in by itself.
            rows->verticalScrollBar()->setValue(0);
            pump();
            EXPECT_TRUE(shown(buttons.front())) << name;
            composer->details()->dismissAllButton()->setFocus(Qt::TabFocusReason);
            for (QWidget* button : buttons) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                pump();
                // Stops at the first wrong stop, because after that the later steps would be
                // compared with the wrong buttons.
                ASSERT_EQ(QApplication::focusWidget(), button) << name;
                EXPECT_TRUE(shown(button)) << name << " " << button->objectName().toStdString();
            }
            saveGrab(*w.root, "session-view-long-composer-rows-" + name + "-end");
        }
    });
}

// With the inspector shown, Tab leaves the message editor for Send (while it is enabled), then the
// inspector's close button and each section header, typing nothing on the way; Ctrl+Tab types a
// tab character, and Shift+Tab comes back.
TEST(SessionWorkspaceView, TabLeavesTheComposerForSendAndTheInspector) {
    SessionViewModelFixture f;
    const ProviderConnection connection = connectionWith("Lab", {choice("gpt-lab")});
    f.providers->stored = {connection};
    // The Session points to the stored connection by id and version, so both must come from the
    // same object. Together with the feature, the build profile and the draft set below, this is
    // the setup under which Send is expected to be enabled.
    f.session.providerTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
    f.session.turns = {turn(KORVELTurnRole::user, "What is on the list?"), turn(KORVELTurnRole::assistant, "The tide tables.")};
    f.make();
    f.workspace.onMain([&] {
        FeatureCatalogue catalogue;
        catalogue.features = {implementedFeature(FeatureID::providerOpenAICompatible)};
        f.model().featureCatalogue.set(catalogue);
        f.model().buildProfile.set(TessaryDevelopmentBuildProfile{});
        ViewWindow w(f);
        w.root->resize(1240, 780);
        w.view->setInspectorVisible(true);
        w.view->viewModel().setDraft("Hello");
        pump();
        QApplication::setActiveWindow(w.root.get());
        // QApplication::focusWidget() reports a widget only while one of the application's windows
        // is active, and the walk below sends its keys to that widget.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.root.get()));
        auto* editor = w.view->findChild<AttachmentAwareTextEditor*>();
        auto* send = w.view->findChild<SendControlButton*>();
        ASSERT_NE(editor, nullptr);
        ASSERT_NE(send, nullptr);
        ASSERT_TRUE(send->isEnabled());
        ASSERT_TRUE(w.view->inspector()->isVisible());

        editor->setFocus(Qt::TabFocusReason);
        std::vector<std::string> visited;
        // The walk ends when it is back at the editor, which is not recorded. The bound of 60
        // keeps a chain that never returns there from looping forever.
        for (int step = 0; step < 60; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            if (focus == editor) break;
            visited.push_back(focus->objectName().toStdString());
        }
        EXPECT_EQ(w.view->viewModel().draft(), "Hello");
        // Gives the position of the first visit, or visited.size() for a name that was not
        // reached. Once close is known to be a real position, sent < close also proves that Send
        // was reached.
        const auto at = [&](const std::string& name) { return std::find(visited.begin(), visited.end(), name) - visited.begin(); };
        const auto sent = at(send->objectName().toStdString());
        const auto close = at("session-inspector-close");
        ASSERT_LT(close, static_cast<std::ptrdiff_t>(visited.size()));
        EXPECT_LT(sent, close);
        std::vector<std::string> headers;
        for (auto index = static_cast<std::size_t>(close) + 1; index < visited.size(); ++index) {
            // rfind with position 0 looks only at the start of the string, so this is a test for
            // the prefix. Only stops after the close button are collected, in the order visited.
            if (visited[index].rfind("session-inspector-section-", 0) == 0) headers.push_back(visited[index]);
        }
        EXPECT_GE(headers.size(), 2u);
        EXPECT_EQ(headers.front(), "session-inspector-section-session");

        // Shift+Tab from Send comes back to the editor; Ctrl+Tab there types one tab.
        send->setFocus(Qt::TabFocusReason);
        QTest::keyClick(send, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), editor);
        // The cursor is moved to the end first, so that the tab is typed after "Hello" and not at
        // some earlier place.
        editor->moveCursor(QTextCursor::End);
        QTest::keyClick(editor, Qt::Key_Tab, Qt::ControlModifier);
        pump();
        EXPECT_EQ(w.view->viewModel().draft(), "Hello\t");
        EXPECT_EQ(QApplication::focusWidget(), editor);
        // Shift+Return still breaks the line in the workspace.
        QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
        pump();
        // The line break follows the tab in the draft, so the key went into the text and the
        // message was not sent.
        EXPECT_EQ(w.view->viewModel().draft(), "Hello\t\n");
    });
}

/*
 * Sends key, input-method and drag events to the composer's text editor and checks what comes back
 * through its configuration callbacks. An Owner plays the surrounding view: it hands out a
 * configuration holding its draft, and the callbacks write edits, submits, drops and targeting
 * back into the same Owner, where the tests read them. The coordinator's focus handling is tested
 * apart from any widget, with Turns holding its deferred jobs until a test runs them. The
 * callbacks capture the Owner's address, so they may fire only while that Owner is alive and
 * unmoved.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// The owner of one editor: it keeps the draft and records every callback.
struct Owner {
    // The draft as the owner knows it. setText writes it, and configuration() copies it, so a
    // change made here reaches the editor only through a new configuration and update().
    QString text;
    int submits = 0;
    std::vector<QList<QUrl>> drops;
    std::vector<bool> targeted;
    bool acceptsDrops = true;

    // Builds a snapshot: text and flags are fixed at the call, while the callbacks keep pointing
    // at this Owner. With withSubmit false, onSubmit stays empty, which is the state in which
    // Return types a newline.
    AttachmentAwareTextEditor::Configuration configuration(bool withSubmit = true, bool editable = true) {
        AttachmentAwareTextEditor::Configuration c;
        c.text = text;
        c.setText = [this](const QString& edited) { text = edited; };
        c.isEditable = editable;
        c.minimumTextHeight = 40;
        if (withSubmit) c.onSubmit = [this] { ++submits; };
        // The files are recorded before the answer is given, so drops also grows for a drop that
        // the owner refuses. The returned flag is what the editor's acceptance of the drop
        // follows.
        c.onFileDrop = [this](const QList<QUrl>& files) {
            drops.push_back(files);
            return acceptsDrops;
        };
        c.onFileTargeted = [this](bool over) { targeted.push_back(over); };
        return c;
    }
};

// Setting the anchor first and then moving with KeepAnchor selects the text between the two. Equal
// values give a bare caret, and a position below the anchor gives a backward selection. The cursor
// is a copy, so nothing changes in the editor until setTextCursor.
void placeCaret(AttachmentAwareTextEditor& editor, int anchor, int position) {
    QTextCursor cursor(editor.document());
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    editor.setTextCursor(cursor);
}

// Sends one drag, from entering to the drop or the leaving, to the editor's text area.
struct DragResult {
    bool enterAccepted = false;
    Qt::DropAction enterAction = Qt::IgnoreAction;
    bool dropAccepted = false;
};

// The events go to the viewport because that is where a Qt scroll area receives its drags. Move
// and drop are sent whatever the enter event answered, so a test can look at enter and drop
// separately.
DragResult drag(AttachmentAwareTextEditor& editor, const QMimeData& data, bool drops = true) {
    DragResult result;
    // Both copy and move are offered, so a CopyAction in the result is one of two possible
    // outcomes and not the only one left.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(editor.viewport(), &enter);
    result.enterAccepted = enter.isAccepted();
    result.enterAction = enter.dropAction();
    QDragMoveEvent move(QPoint(12, 12), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(editor.viewport(), &move);
    if (drops) {
        QDropEvent drop(QPointF(12, 12), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(editor.viewport(), &drop);
        result.dropAccepted = drop.isAccepted();
    } else {
        // A drag that leaves has no drop, so dropAccepted keeps its initial false.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(editor.viewport(), &leave);
    }
    return result;
}

// Deferred jobs that the test runs when it chooses: one event-loop turn.
struct Turns {
    std::deque<std::function<void()>> jobs;
    // The returned function captures this object, so Turns has to outlive whatever still defers
    // through it.
    AttachmentAwareTextEditorCoordinator::Deferral deferral() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void run() {
        // The job is moved out and removed before it is called, so a job that defers another one
        // changes a queue that no longer holds the running job. Jobs added this way run in the
        // same call, since the loop ends only on an empty queue.
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

}  // namespace

TEST(AttachmentAwareTextEditor, ReturnSubmitsOnlyWithoutShiftAltOrMetaAndNeverWhileComposing) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool withSubmit;
        bool editable;
        bool composing;
        bool submits;
        bool insertsNewline;
    };
    // Control and the keypad flag do not stop a submit; Shift, Alt and Meta turn Return into a
    // newline. A composition or a missing submit action also gives the newline, while a read-only
    // editor does neither.
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, true, true, false, true, false},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier, true, true, false, true, false},
        {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, true, true, false, false, true},
        {"Alt+Return", Qt::Key_Return, Qt::AltModifier, true, true, false, false, true},
        {"Meta+Return", Qt::Key_Return, Qt::MetaModifier, true, true, false, false, true},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, true, true, false, true, false},
        {"composing", Qt::Key_Return, Qt::NoModifier, true, true, true, false, true},
        {"read-only", Qt::Key_Return, Qt::NoModifier, true, false, false, false, false},
        {"no submit action", Qt::Key_Return, Qt::NoModifier, false, true, false, false, true},
    };
    // Each case gets a new owner and editor, so submits is exactly 0 or 1 and no composition
    // carries over into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner;
        owner.text = "ab";
        AttachmentAwareTextEditor editor(owner.configuration(c.withSubmit, c.editable));
        // The caret goes to the end, so a typed newline gives "ab\n" and does not split the two
        // letters.
        placeCaret(editor, 2, 2);
        if (c.composing) {
            // A preedit string without a commit string leaves the composition open. Preedit text
            // is not part of the document, which is why the expected text has no "ni" in it.
            QInputMethodEvent composing(QStringLiteral("ni"), {});
            QCoreApplication::sendEvent(&editor, &composing);
            EXPECT_TRUE(editor.hasMarkedText());
        }
        QTest::keyClick(&editor, c.key, c.modifiers);
        EXPECT_EQ(owner.submits, c.submits ? 1 : 0);
        EXPECT_EQ(editor.currentText(), c.insertsNewline ? "ab\n" : "ab");
        // The owner's copy is compared as well as the editor's, so a newline that was shown but
        // not reported through setText would fail here.
        EXPECT_EQ(owner.text, c.insertsNewline ? "ab\n" : "ab");
    }
}

// Tab and Shift+Tab leave the editor for the next and the previous control and type nothing;
// Ctrl+Tab types one tab character.
TEST(AttachmentAwareTextEditor, TabMovesTheFocusAndCtrlTabTypesATab) {
    Owner owner;
    owner.text = "ab";
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    auto* editor = new AttachmentAwareTextEditor(owner.configuration(), &window);
    auto* after = new QPushButton(QStringLiteral("After"), &window);
    // All three widgets need a policy that includes Tab focus, because a platform may leave push
    // buttons out of the Tab chain. The chain follows the order of creation: Before, editor,
    // After.
    for (QWidget* widget : {static_cast<QWidget*>(before), static_cast<QWidget*>(editor), static_cast<QWidget*>(after)}) {
        widget->setFocusPolicy(Qt::StrongFocus);
        layout->addWidget(widget);
    }
    window.show();
    QApplication::setActiveWindow(&window);
    // QApplication::focusWidget() names a widget only while its window is active, so the focus
    // checks below depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    editor->setFocus(Qt::TabFocusReason);
    placeCaret(*editor, 2, 2);
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), after);
    editor->setFocus(Qt::TabFocusReason);
    // Qt delivers Shift+Tab as Key_Backtab with the Shift modifier, so the test sends that key and
    // not Key_Tab.
    QTest::keyClick(editor, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), before);
    EXPECT_EQ(owner.text, "ab");
    editor->setFocus(Qt::TabFocusReason);
    // The caret still stands after "ab" from the earlier placement, so the tab character makes the
    // text "ab\t", and the focus stays in the editor.
    QTest::keyClick(editor, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), editor);
    EXPECT_EQ(owner.text, "ab\t");
    EXPECT_EQ(owner.submits, 0);
}

TEST(AttachmentAwareTextEditor, EndingACompositionEndsMarkedText) {
    Owner owner;
    AttachmentAwareTextEditor editor(owner.configuration());
    QInputMethodEvent composing(QStringLiteral("ni"), {});
    QCoreApplication::sendEvent(&editor, &composing);
    // An event with a commit string and an empty preedit string closes the composition. The same
    // Return that types a newline during a composition then submits, and the owner receives only
    // the committed character, not the "ni" that led to it.
    QInputMethodEvent committed;
    committed.setCommitString(QStringLiteral("你"));
    QCoreApplication::sendEvent(&editor, &committed);
    EXPECT_FALSE(editor.hasMarkedText());
    QTest::keyClick(&editor, Qt::Key_Return);
    EXPECT_EQ(owner.submits, 1);
    EXPECT_EQ(owner.text, "你");
}

TEST(AttachmentAwareTextEditor, MinimumHeightInsetsFontAndPlainText) {
    struct Case {
        double requested;
        double effective;
    };
    // Requests below 24 are raised to 24, so 10 becomes 24 and 28 stays. Infinity and NaN both
    // give 78. NaN needs its own case because every ordering comparison with it is false, so a
    // plain maximum or minimum would not settle it.
    for (const Case& c : {Case{10, 24}, Case{28, 28}, Case{std::numeric_limits<double>::infinity(), 78},
                          Case{std::numeric_limits<double>::quiet_NaN(), 78}}) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(AttachmentAwareTextEditorCoordinator::effectiveMinimumTextHeight(c.requested), c.effective);
        Owner owner;
        auto configuration = owner.configuration();
        configuration.minimumTextHeight = c.requested;
        AttachmentAwareTextEditor editor(configuration);
        // The widget has to carry the same effective height as the static function returns,
        // converted to the whole pixels that Qt uses.
        EXPECT_EQ(editor.minimumHeight(), static_cast<int>(c.effective));
    }

    Owner owner;
    auto* editor = new AttachmentAwareTextEditor(owner.configuration());
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
    KORVELThemedRoot root(appearance, false, editor);
    // The configuration is applied again once the editor sits under the themed root, so its font
    // can be compared with that root's body typography.
    editor->update(owner.configuration());
    EXPECT_EQ(editor->font(), root.typography().nativeFont(KORVELTextStyle::body, KORVELFontVariant::proportional));
    EXPECT_EQ(editor->textInsets(), QMargins(5, 7, 5, 7));
    EXPECT_TRUE(editor->isUndoRedoEnabled());
    EXPECT_FALSE(editor->isReadOnly());
    // Editability follows each new configuration on an existing editor, so one widget can switch
    // to read-only and back.
    editor->update(owner.configuration(true, false));
    EXPECT_TRUE(editor->isReadOnly());

    // Rich text pasted in arrives as plain text.
    editor->update(owner.configuration());
    // The data offers HTML and plain text together, as a rich source does. Taking the HTML would
    // leave a bold run in the document, which toHtml() would show as font-weight:700.
    QMimeData rich;
    rich.setHtml(QStringLiteral("<b>bold</b>"));
    rich.setText(QStringLiteral("bold"));
    drag(*editor, rich);
    EXPECT_EQ(owner.text, "bold");
    EXPECT_FALSE(editor->document()->toHtml().contains(QStringLiteral("font-weight:700")));
}

TEST(AttachmentAwareTextEditor, EditsGoToTheOwnerAndEqualOwnerTextKeepsCaretAndUndo) {
    Owner owner;
    AttachmentAwareTextEditor editor(owner.configuration());
    std::vector<QString> written;
    auto configuration = owner.configuration();
    // This setText replaces the Owner's own one to log every call while still keeping owner.text
    // current. It captures local variables by reference, so they have to live as long as the
    // editor uses it.
    configuration.setText = [&](const QString& text) {
        written.push_back(text);
        owner.text = text;
    };
    editor.update(configuration);
    QTest::keyClicks(&editor, QStringLiteral("hi"));
    // Each key reports the whole text and not just the new letter, so typing "hi" gives "h" and
    // then "hi".
    EXPECT_EQ(written, (std::vector<QString>{"h", "hi"}));

    placeCaret(editor, 1, 1);
    // The configuration still holds the text copied when it was built. Without this refresh the
    // update would hand the editor an outdated empty draft.
    configuration.text = owner.text;
    editor.update(configuration);
    // Replacing a document's text resets its caret and undo history, so equal text has to be left
    // alone. A caret in the middle of "hi" shows this, as a reset would move it from 1.
    EXPECT_EQ(editor.textCursor().position(), 1);
    EXPECT_TRUE(editor.document()->isUndoAvailable());
    // The owner's own change is not an edit and is not reported back.
    configuration.text = QStringLiteral("changed by the owner");
    editor.update(configuration);
    EXPECT_EQ(editor.currentText(), "changed by the owner");
    // The count stays at the two typed edits. Reporting the owner's own text back would make owner
    // and editor answer each other.
    EXPECT_EQ(written.size(), 2u);
}

TEST(AttachmentAwareTextEditor, ShorterOwnerTextClampsCaretAndSelectionInUTF16Units) {
    // 50 UTF-16 units, two of them one emoji, so units and characters differ.
    const QString fifty = QString(48, QLatin1Char('a')) + QString::fromUtf8("😀");
    ASSERT_EQ(fifty.size(), 50);
    // The emoji takes two UTF-16 units, so this text has 20 units but 19 characters. Clamping by
    // characters would put the caret at 19 and fail the cases that expect 20.
    const QString twenty = QString::fromUtf8("😀") + QString(18, QLatin1Char('b'));
    ASSERT_EQ(twenty.size(), 20);
    struct Case {
        int anchor;
        int position;
        int expectedAnchor;
        int expectedPosition;
    };
    // Anchor and position are clamped one by one, so 40-15 becomes 20-15 and keeps its backward
    // direction. In 30-45 both ends lie past the new text and collapse to a caret at 20, while 3-5
    // fits and stays.
    for (const Case& c : {Case{50, 50, 20, 20}, Case{15, 40, 15, 20}, Case{40, 15, 20, 15}, Case{30, 45, 20, 20}, Case{3, 5, 3, 5}}) {
        SCOPED_TRACE(testing::Message() << c.anchor << "-" << c.position);
        Owner owner;
        owner.text = fifty;
        AttachmentAwareTextEditor editor(owner.configuration());
        placeCaret(editor, c.anchor, c.position);
        owner.text = twenty;
        editor.update(owner.configuration());
        EXPECT_EQ(editor.currentText(), twenty);
        EXPECT_EQ(editor.textCursor().anchor(), c.expectedAnchor);
        EXPECT_EQ(editor.textCursor().position(), c.expectedPosition);
    }
    // Ranges are a start and a length. {15, 25} reaches from 15 to 40, is cut at 20 and so keeps a
    // length of 5; {50, 0} becomes the empty range at the end.
    EXPECT_EQ(AttachmentAwareTextEditorCoordinator::clampedRanges({{50, 0}, {15, 25}}, 20),
              (std::vector<ComposerTextRange>{{20, 0}, {15, 5}}));
}

TEST(AttachmentAwareTextEditorCoordinator, AFocusTokenIsTakenOnOnceAfterOneTurnAndAlwaysReported) {
    const UUID first = UUID::random();
    const UUID second = UUID::random();
    Turns turns;
    int focused = 0;
    std::vector<UUID> consumed;
    bool current = true;
    AttachmentAwareTextEditorCoordinator coordinator(nullptr, turns.deferral());
    auto apply = [&](std::optional<UUID> token) {
        // The callbacks are, in order, the focus step, the question whether the token is still
        // current, and the report that it is consumed. Counting focus and reports separately shows
        // a token that is reported without being focused.
        coordinator.applyFocusRequest(
            token, [&] { ++focused; }, [&](const UUID&) { return current; }, [&](const UUID& id) { consumed.push_back(id); });
    };

    // The same token on two updates.
    apply(first);
    apply(first);
    EXPECT_EQ(focused, 0);
    turns.run();
    EXPECT_EQ(focused, 1);
    EXPECT_EQ(consumed, (std::vector<UUID>{first}));
    // A handled token is remembered, so another update with it adds no report even after a further
    // turn.
    apply(first);
    turns.run();
    EXPECT_EQ(consumed.size(), 1u);

    // A newer token before the step of the older one ran: only the newer one counts.
    apply(std::nullopt);
    apply(first);
    apply(second);
    // The step queued for the first token finds that the second has replaced it and ends without
    // focus or report, so focused rises by one and only the second token is added.
    turns.run();
    EXPECT_EQ(focused, 2);
    EXPECT_EQ(consumed, (std::vector<UUID>{first, second}));

    // A token the owner no longer considers current is reported without focus.
    current = false;
    apply(first);
    turns.run();
    EXPECT_EQ(focused, 2);
    EXPECT_EQ(consumed, (std::vector<UUID>{first, second, first}));

    // None before the step ran: the step ends quietly.
    current = true;
    // Withdrawing the token before the turn cancels both effects: the report count stays at three
    // although the token was current.
    apply(second);
    apply(std::nullopt);
    turns.run();
    EXPECT_EQ(consumed.size(), 3u);
}

TEST(AttachmentAwareTextEditorCoordinator, AStepOutlivingItsCoordinatorEndsQuietly) {
    Turns turns;
    int reports = 0;
    {
        // The inner scope destroys the coordinator while its job still waits in turns. Both
        // callbacks raise the same counter, so zero rules out a late focus as well as a late
        // report.
        AttachmentAwareTextEditorCoordinator coordinator(nullptr, turns.deferral());
        coordinator.applyFocusRequest(UUID::random(), [&] { ++reports; }, [](const UUID&) { return true; },
                                      [&](const UUID&) { ++reports; });
    }
    turns.run();
    EXPECT_EQ(reports, 0);
}

TEST(AttachmentAwareTextEditor, AFocusRequestFocusesTheShownEditableEditor) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    Owner owner;
    auto* other = new QPlainTextEdit(&window);
    auto* editor = new AttachmentAwareTextEditor(owner.configuration(), &window);
    layout->addWidget(other);
    layout->addWidget(editor);
    window.show();
    // Exposure is enough here, because window.focusWidget() is the window's own focus child and
    // does not need the window to be active.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    other->setFocus();

    const UUID token = UUID::random();
    std::vector<UUID> consumed;
    auto configuration = owner.configuration();
    configuration.focusRequestID = token;
    configuration.isFocusRequestCurrent = [&](const UUID& id) { return id == token; };
    configuration.onFocusRequestConsumed = [&](const UUID& id) { consumed.push_back(id); };
    editor->update(configuration);
    // The update only schedules the focus change, so the other field still has the focus until the
    // event loop gets its turn below.
    EXPECT_EQ(window.focusWidget(), other);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.focusWidget(), editor);
    EXPECT_EQ(consumed, (std::vector<UUID>{token}));

    // A read-only editor reports the request without taking focus.
    other->setFocus();
    configuration.isEditable = false;
    // A new token is needed because the previous one is already consumed and would be ignored,
    // leaving nothing to observe.
    configuration.focusRequestID = UUID::random();
    configuration.isFocusRequestCurrent = [](const UUID&) { return true; };
    editor->update(configuration);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.focusWidget(), other);
    EXPECT_EQ(consumed.size(), 2u);
}

TEST(AttachmentAwareTextEditor, LocalFilesDropInOrderAndOtherDragsStayOrdinary) {
    Owner owner;
    AttachmentAwareTextEditor editor(owner.configuration());
    const QUrl first = QUrl::fromLocalFile(QStringLiteral("/home/user/report.pdf"));
    const QUrl second = QUrl::fromLocalFile(QStringLiteral("/home/user/photo one.png"));

    QMimeData files;
    // A web address between two local files shows that fileURLs drops it and keeps the order of
    // the rest.
    files.setUrls({first, QUrl(QStringLiteral("https://example.com/page")), second});
    EXPECT_EQ(AttachmentAwareTextEditor::fileURLs(&files), (QList<QUrl>{first, second}));
    DragResult result = drag(editor, files);
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_EQ(result.enterAction, Qt::CopyAction);
    EXPECT_TRUE(result.dropAccepted);
    ASSERT_EQ(owner.drops.size(), 1u);
    EXPECT_EQ(owner.drops[0], (QList<QUrl>{first, second}));
    // The three entries come from enter, move and drop: true, true, and false when the drop ends
    // the targeting.
    EXPECT_EQ(owner.targeted, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(owner.text, "");

    // The owner refusing the files refuses the drop.
    owner.acceptsDrops = false;
    EXPECT_FALSE(drag(editor, files).dropAccepted);
    // A file drag that leaves reports the end of the targeting.
    owner.targeted.clear();
    drag(editor, files, false);
    EXPECT_EQ(owner.targeted, (std::vector<bool>{true, true, false}));

    // Web links and plain text alone are ordinary text drags: never targeted, never dropped.
    owner.targeted.clear();
    owner.drops.clear();
    QMimeData link;
    link.setUrls({QUrl(QStringLiteral("https://example.com/page"))});
    drag(editor, link);
    QMimeData text;
    text.setText(QStringLiteral("dropped words"));
    drag(editor, text);
    drag(editor, text, false);
    EXPECT_TRUE(owner.targeted.empty());
    EXPECT_TRUE(owner.drops.empty());
    // The link drag came first and may have put its own text into the draft, so the check asks for
    // the dropped words anywhere in it.
    EXPECT_TRUE(owner.text.contains(QStringLiteral("dropped words")));
}

TEST(AttachmentAwareTextEditor, AReadOnlyEditorShowsTheCopyActionButTakesNoFiles) {
    Owner owner;
    AttachmentAwareTextEditor editor(owner.configuration(true, false));
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/home/user/report.pdf"))});
    // Accepting the enter event and accepting the drop are separate answers. The read-only editor
    // gives the first with a copy action and refuses the second, and neither owner callback is
    // called.
    const DragResult result = drag(editor, files);
    EXPECT_TRUE(result.enterAccepted);
    EXPECT_EQ(result.enterAction, Qt::CopyAction);
    EXPECT_FALSE(result.dropAccepted);
    EXPECT_TRUE(owner.drops.empty());
    EXPECT_TRUE(owner.targeted.empty());
}

TEST(AttachmentAwareTextEditor, Picture) {
    Owner owner;
    owner.text = QStringLiteral("Summarise the attached report in three bullet points.\nKeep each under twenty words.");
    auto* composer = new QWidget();
    composer->setObjectName(QStringLiteral("composer"));
    // The #composer selector limits the border and background to this widget; a bare rule would
    // also style the child editor.
    composer->setStyleSheet(QStringLiteral("#composer { border: 1px solid palette(mid); border-radius: 10px; background: palette(base); }"));
    auto* layout = new QVBoxLayout(composer);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* editor = new AttachmentAwareTextEditor(owner.configuration(), composer);
    layout->addWidget(editor);
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance(std::make_shared<JSONFileUserDefaults>(folder / "defaults.json"));
    KORVELThemedRoot root(appearance, false, composer);
    editor->update(owner.configuration());
    root.resize(520, 120);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    // Pending layout and paint events are handled before the grab, so the picture shows the
    // settled widget.
    QCoreApplication::processEvents();
    saveGrab(root, "composer-editor");
}

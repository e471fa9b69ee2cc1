/*
 * Ties a plain text edit to an owner that holds the text. Edits by the user go out through
 * setText_; the owner's state comes in through update, which takes the callbacks, brings font,
 * read-only state and text into line, and passes the focus token to the coordinator.
 * isSynchronizing_ marks the editor's own replacements of the text, so they are not reported as
 * edits. Return is decided by the coordinator, with hasMarkedText_ kept current by the input
 * method events. Drags with local files go to the owner's callbacks, other drags to
 * QPlainTextEdit.
 */
#include "Views/Workspace/AttachmentAwareTextEditor.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>

#include "Views/Appearance/KORVELThemedRoot.h"

namespace korvel {

// Sets what stays fixed for the editor's life; what the owner may change later is applied by the
// update at the end.
AttachmentAwareTextEditor::AttachmentAwareTextEditor(Configuration configuration, QWidget* parent)
    : QPlainTextEdit(parent),
      coordinator_(configuration.onSubmit, [this](std::function<void()> job) {
          // Queued on the editor: a step still waiting when the editor goes never runs.
          QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
      }) {
    setFrameShape(QFrame::NoFrame);
    // Neither the viewport nor the editor paints a background, so what the parent draws shows
    // behind the text.
    viewport()->setAutoFillBackground(false);
    setBackgroundVisible(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab and Shift+Tab walk the window's controls; Ctrl+Tab types the tab character.
    setTabChangesFocus(true);
    setUndoRedoEnabled(true);
    // With no document margin, the viewport margins below are the whole distance between edge and
    // text.
    document()->setDocumentMargin(0);
    setViewportMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    setAcceptDrops(true);
    // Drags arrive at the viewport, which hands them to the handlers of this class, so it has to
    // accept them too.
    viewport()->setAcceptDrops(true);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!isSynchronizing_ && setText_) setText_(currentText());
    });
    isSynchronizing_ = true;
    // Loaded under the flag, so the initial text is not taken for an edit. The update that follows
    // then normally finds equal text and leaves it alone.
    setPlainText(configuration.text);
    isSynchronizing_ = false;
    update(configuration);
}

AttachmentAwareTextEditor::~AttachmentAwareTextEditor() = default;

void AttachmentAwareTextEditor::update(const Configuration& configuration) {
    coordinator_.setOnSubmit(configuration.onSubmit);
    applyConfiguration(configuration);
    synchronize(configuration.text, bodyFont(), configuration.isEditable);
    QPointer<AttachmentAwareTextEditor> editor(this);
    coordinator_.applyFocusRequest(
        configuration.focusRequestID,
        [editor] {
            if (editor != nullptr && !editor->isReadOnly() && editor->isVisible()) editor->setFocus(Qt::OtherFocusReason);
        },
        configuration.isFocusRequestCurrent, configuration.onFocusRequestConsumed);
}

void AttachmentAwareTextEditor::applyConfiguration(const Configuration& configuration) {
    setText_ = configuration.setText;
    const double height = AttachmentAwareTextEditorCoordinator::effectiveMinimumTextHeight(configuration.minimumTextHeight);
    // Rounded up, so the whole-number height is never less than the one asked for: 78.2 gives 79.
    setMinimumHeight(static_cast<int>(std::ceil(height)));
    if (configuration.isEditable) {
        onFileDrop_ = configuration.onFileDrop;
        onFileTargeted_ = configuration.onFileTargeted;
    } else {
        // A read-only editor still shows that files could be copied, but takes none and tells
        // the owner nothing.
        onFileDrop_ = [](const QList<QUrl>&) { return false; };
        onFileTargeted_ = [](bool) {};
    }
}

// Asked of the themed root on each call, so a change of typography reaches the editor with the
// next update.
QFont AttachmentAwareTextEditor::bodyFont() const {
    return KORVELThemedRoot::typographyFor(this).nativeFont(KORVELTextStyle::body, KORVELFontVariant::proportional);
}

QString AttachmentAwareTextEditor::currentText() const {
    // Not toPlainText: that also turns no-break spaces into spaces.
    QString text = document()->toRawText();
    // Each separator is swapped for a single character, so offsets in the result match cursor
    // positions in the document. synchronize relies on this when it clamps the selection.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

void AttachmentAwareTextEditor::synchronize(const QString& text, const QFont& font, bool isEditable) {
    if (this->font() != font) setFont(font);
    // The two flags have opposite senses, so equal values mean the editor is in the wrong state.
    if (isReadOnly() == isEditable) setReadOnly(!isEditable);
    // The usual end after typing: setText_ gave the owner this text and update brings it back.
    // Going on would call setPlainText, which clears the undo history and moves the caret.
    if (currentText() == text) return;

    const QTextCursor before = textCursor();
    // Remembers which end of the selection the caret is on, since the range itself holds just
    // start and length.
    const bool anchorFirst = before.anchor() <= before.position();
    const ComposerTextRange selected{before.selectionStart(), before.selectionEnd() - before.selectionStart()};
    isSynchronizing_ = true;
    setPlainText(text);
    isSynchronizing_ = false;
    const ComposerTextRange range =
        AttachmentAwareTextEditorCoordinator::clampedRanges({selected}, currentText().size()).front();
    QTextCursor after(document());
    const int start = static_cast<int>(range.location);
    const int end = static_cast<int>(range.location + range.length);
    // The anchor goes first and the caret is then moved with the anchor kept, so a selection made
    // backwards still extends backwards with Shift and the arrow keys.
    after.setPosition(anchorFirst ? start : end);
    after.setPosition(anchorFirst ? end : start, QTextCursor::KeepAnchor);
    setTextCursor(after);
}

void AttachmentAwareTextEditor::keyPressEvent(QKeyEvent* event) {
    // Exactly Ctrl: with a further modifier held the key goes on to the base class. A read-only
    // editor swallows Ctrl+Tab without typing anything.
    if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier) {
        if (!isReadOnly()) {
            textCursor().insertText(QStringLiteral("\t"));
            ensureCursorVisible();
        }
        event->accept();
        return;
    }
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers held = event->modifiers();
    // Four bools in the order of the struct's fields; a swapped pair would still compile.
    const ComposerReturnModifiers modifiers{held.testFlag(Qt::ShiftModifier), held.testFlag(Qt::AltModifier),
                                            held.testFlag(Qt::MetaModifier), held.testFlag(Qt::ControlModifier)};
    // True means that the submit action has run, so no line break may follow.
    if (coordinator_.handleInsertNewline(!isReadOnly(), hasMarkedText_, modifiers)) {
        event->accept();
        return;
    }
    if (isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    // Every other Return is a plain line break, whatever the modifiers (Qt would otherwise make
    // Shift+Return a line separator and ignore Ctrl+Return).
    textCursor().insertText(QStringLiteral("\n"));
    ensureCursorVisible();
    event->accept();
}

void AttachmentAwareTextEditor::inputMethodEvent(QInputMethodEvent* event) {
    QPlainTextEdit::inputMethodEvent(event);
    // An event with an empty pre-edit, as after a commit or a cancel, ends the composition and
    // lets Return submit again.
    hasMarkedText_ = !event->preeditString().isEmpty();
}

QList<QUrl> AttachmentAwareTextEditor::fileURLs(const QMimeData* data) {
    QList<QUrl> files;
    if (data == nullptr || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        // Web links are skipped, so a drag of one file and one link counts as a file drag with one
        // file.
        if (url.isLocalFile()) files.push_back(url);
    }
    return files;
}

// Shared by enter and move, since QDragEnterEvent is a QDragMoveEvent. The owner may therefore
// hear true many times during one drag. False means that the drag has no local files and the base
// class should handle it.
bool AttachmentAwareTextEditor::acceptFileDrag(QDragMoveEvent* event) {
    if (fileURLs(event->mimeData()).isEmpty()) return false;
    isFileDragTargeted_ = true;
    if (onFileTargeted_) onFileTargeted_(true);
    event->setDropAction(Qt::CopyAction);
    // accept keeps the copy action set above; acceptProposedAction would put back the one the
    // source proposed.
    event->accept();
    return true;
}

void AttachmentAwareTextEditor::endFileTargeting() {
    // Only a drag that was reported as a file drag is reported as ended.
    if (!isFileDragTargeted_) return;
    isFileDragTargeted_ = false;
    if (onFileTargeted_) onFileTargeted_(false);
}

void AttachmentAwareTextEditor::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptFileDrag(event)) QPlainTextEdit::dragEnterEvent(event);
}

void AttachmentAwareTextEditor::dragMoveEvent(QDragMoveEvent* event) {
    if (!acceptFileDrag(event)) QPlainTextEdit::dragMoveEvent(event);
}

void AttachmentAwareTextEditor::dragLeaveEvent(QDragLeaveEvent* event) {
    endFileTargeting();
    QPlainTextEdit::dragLeaveEvent(event);
}

void AttachmentAwareTextEditor::dropEvent(QDropEvent* event) {
    const QList<QUrl> files = fileURLs(event->mimeData());
    if (files.isEmpty()) {
        endFileTargeting();
        QPlainTextEdit::dropEvent(event);
        return;
    }
    // Set so that endFileTargeting reports the end even if no enter or move came before. The owner
    // hears this before it gets the files.
    isFileDragTargeted_ = true;
    endFileTargeting();
    // A copy: the owner may replace its action while taking the files.
    const std::function<bool(const QList<QUrl>&)> drop = onFileDrop_;
    if (drop && drop(files)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace korvel

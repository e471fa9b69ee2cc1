/*
 * Reports key presses on a focused widget through three callbacks that the owner sets and may
 * leave empty. A key passes event(), which claims it ahead of the shortcuts, and then
 * keyPressEvent(), which filters and converts it and picks the callback. The view keeps no record
 * of a capture, so it goes on reporting until its owner removes it. Focus is requested once
 * through the event queue, and losing it counts as a cancel.
 */
#include "Views/Companion/CompanionShortcutRecordingView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "Application/Companion/CompanionShortcutSettingsModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionShortcutKeyEvent.h"
#include "Views/Shell/QtText.h"

namespace korvel {

namespace {

// An editable text field to assistive technologies.
class RecordingAccessible final : public QAccessibleWidget {
public:
    explicit RecordingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}
};

QAccessibleInterface* recordingFactory(const QString& className, QObject* object) {
    // Qt asks a factory about objects of many classes, so others get null and Qt goes on looking.
    // The widget test makes the static_cast below valid.
    if (className == QLatin1String(CompanionShortcutRecordingView::staticMetaObject.className()) && object->isWidgetType()) {
        return new RecordingAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

CompanionShortcutRecordingView::CompanionShortcutRecordingView(QWidget* parent) : QWidget(parent), prompt_(new QLabel(this)) {
    // The local static runs its initialiser once, with the first view built, so later views do not
    // install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(recordingFactory);
        return true;
    }();
    (void)installed;
    setObjectName("companion-shortcut-recorder");
    setFocusPolicy(Qt::StrongFocus);
    // Without an input method in between, keys arrive as key events and are not held back for text
    // composition.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setAccessibleName("Record Companion shortcut");
    setAccessibleDescription("Press a key with Alt, Ctrl or Meta. Escape cancels recording.");
    setFixedSize(fieldWidth, fieldHeight);
    auto* centre = new QHBoxLayout(this);
    centre->setContentsMargins(4, 0, 4, 0);
    prompt_->setTextFormat(Qt::PlainText);
    prompt_->setText(qt(CompanionShortcutSettingsModel::fieldPrompt));
    prompt_->setAlignment(Qt::AlignCenter);
    // Clicks on the text reach the field.
    prompt_->setAttribute(Qt::WA_TransparentForMouseEvents);
    centre->addWidget(prompt_);
}

void CompanionShortcutRecordingView::requestFocus() {
    if (requestedFocus_) return;
    // Set before the outcome is known: if the view is hidden when the queued call runs, it takes
    // no focus and later calls do not try again.
    requestedFocus_ = true;
    // Queued because the caller has only just put the view into a layout, and a widget that is not
    // yet visible cannot take the focus. The view may be deleted before the call runs, hence the
    // guarded pointer.
    QMetaObject::invokeMethod(
        this,
        [view = QPointer<CompanionShortcutRecordingView>(this)] {
            if (view && view->isVisible()) view->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
}

QColor CompanionShortcutRecordingView::outlineColour() const {
    const QColor accent = KORVELThemedRoot::themeFor(this).accent;
    return accent.isValid() ? accent : palette().color(QPalette::Highlight);
}

bool CompanionShortcutRecordingView::event(QEvent* event) {
    // Every key goes to the recorder, none to the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride) {
        // Qt sends this event before it matches shortcuts. Accepting it makes the same key arrive
        // as an ordinary key press, so a combination the window also uses can still be recorded.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void CompanionShortcutRecordingView::keyPressEvent(QKeyEvent* event) {
    // Accepted before the filters below, so that an ignored repeat or lone modifier does not
    // travel on to the parent widget.
    event->accept();
    if (event->isAutoRepeat() || isLoneModifierKey(event->key())) return;
    const std::optional<CompanionKeyEvent> converted = companionKeyEvent(*event);
    // Tested before the capture, so Escape with Ctrl held cancels and is not recorded. A converted
    // key code of 53 cancels as well, whatever key Qt names.
    if (event->key() == Qt::Key_Escape || (converted && converted->keyCode == 53)) {
        if (onCancel) onCancel();
        return;
    }
    // A press that cannot be converted and one that recording() refuses both end as no shortcut,
    // and so in onInvalid.
    const std::optional<CompanionShortcut> shortcut = converted ? CompanionShortcut::recording(*converted) : std::nullopt;
    if (shortcut) {
        // A valid shortcut without an onCapture handler is dropped; it does not fall through to
        // onInvalid.
        if (onCapture) onCapture(*shortcut);
    } else if (onInvalid) {
        onInvalid();
    }
}

void CompanionShortcutRecordingView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The window going to the background or a popup opening leaves the recording running.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    if (onCancel) onCancel();
}

void CompanionShortcutRecordingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on its path, so half its width would fall outside the widget. With a
    // width of 2 the inset is 1, and the path in a 220 by 30 field measures 218 by 28.
    const double inset = outlineWidth / 2;
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), outlineRadius, outlineRadius);
    painter.setPen(QPen(outlineColour(), outlineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
}

}  // namespace korvel

/*
 * Puts a bare checkbox beside a wrapping label and makes the label act for the box by filtering
 * its mouse events.
 */
#include "Views/Shell/WrappingCheckBox.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace korvel {

WrappingCheckBox::WrappingCheckBox(const QString& text, QWidget* parent)
    : QWidget(parent), box_(new QCheckBox), label_(new QLabel(text)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    box_->setAccessibleName(text);
    // Plain text, so markup characters in the text are shown as they are.
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setBuddy(box_);
    label_->installEventFilter(this);
    // The box stays level with the first line when the label wraps.
    row->addWidget(box_, 0, Qt::AlignTop);
    row->addWidget(label_, 1);
}

QString WrappingCheckBox::text() const { return label_->text(); }

bool WrappingCheckBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::MouseButtonRelease && box_->isEnabled()) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The release must still be over the label: dragging off it before letting go changes
        // nothing.
        if (mouse->button() == Qt::LeftButton && label_->rect().contains(mouse->position().toPoint())) {
            box_->setFocus(Qt::MouseFocusReason);
            box_->toggle();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace korvel

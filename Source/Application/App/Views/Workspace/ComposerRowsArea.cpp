/*
 * Makes a scroll area ask its layout for the height its rows need at the present width, up to a
 * cap. contentHeight() measures and the two size hints limit the result. Whenever the rows, the
 * cap or the viewport's width change, updateGeometry() makes the surrounding layout read the hints
 * again.
 */
#include "Views/Workspace/ComposerRowsArea.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>

#include <algorithm>

namespace korvel {

ComposerRowsArea::ComposerRowsArea(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("composer-attachment-rows"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The rows paint on the composer's own surface.
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    // The signal covers the whole application, so the ancestor check picks out the rows. A margin
    // of 4 stays above and below the focused widget.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now != nullptr && widget() != nullptr && widget()->isAncestorOf(now)) ensureWidgetVisible(now, 0, 4);
    });
}

void ComposerRowsArea::setRows(QWidget* rows) {
    // Takes ownership, deletes earlier content and turns on the background fill of the rows, so
    // the fill can only be switched off afterwards.
    setWidget(rows);
    rows->setAutoFillBackground(false);
    // Rows that show or hide, or change their height, change ours.
    rows->installEventFilter(this);
    updateGeometry();
}

void ComposerRowsArea::setMaximumRowsHeight(int height) {
    // A cap of 50 becomes 72, so the cap never falls below the squeezed height.
    height = std::max(height, squeezedHeight);
    if (height == maximumRowsHeight_) return;
    maximumRowsHeight_ = height;
    updateGeometry();
}

int ComposerRowsArea::contentHeight() const {
    const QWidget* content = widget();
    // isHidden() is true only after an explicit hide, so rows are measured even before their
    // window is shown.
    if (content == nullptr || content->isHidden()) return 0;
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    return std::max(height, content->minimumSizeHint().height());
}

QSize ComposerRowsArea::sizeHint() const {
    const QWidget* content = widget();
    const int width = content != nullptr ? content->sizeHint().width() : 0;
    return {width, std::min(contentHeight(), maximumRowsHeight_)};
}

QSize ComposerRowsArea::minimumSizeHint() const {
    const QWidget* content = widget();
    const int width = content != nullptr ? content->minimumSizeHint().width() : 0;
    const int height = std::min(contentHeight(), maximumRowsHeight_);
    // For content 200 high, a cap of 120 gives a hint of 120 and a minimum of 72; uncapped, both
    // are 200. Content 40 high keeps a minimum of 40.
    if (maximumRowsHeight_ == QWIDGETSIZE_MAX) return {width, height};
    return {width, std::min(height, squeezedHeight)};
}

bool ComposerRowsArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void ComposerRowsArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // Wrapped rows change their height with the width; only the width, so a new height ends it.
    if (viewport()->width() == laidOutWidth_) return;
    laidOutWidth_ = viewport()->width();
    updateGeometry();
}

}  // namespace korvel

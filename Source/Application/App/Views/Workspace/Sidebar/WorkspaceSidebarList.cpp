#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>

#include "Views/Workspace/Sidebar/SidebarRowDelegate.h"

namespace korvel {

WorkspaceSidebarList::WorkspaceSidebarList(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("session-list"));
    setAccessibleName(QStringLiteral("Sessions"));
    setHeaderHidden(true);
    setAnimated(false);
    setUniformRowHeights(true);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
    // A drop lands on the line under the pointer, never between lines, and draws no indicator.
    setDragDropOverwriteMode(true);
    setDropIndicatorShown(false);
    setIndentation(14);
    // The sidebar's colour shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The delegate draws the selection inside the line; the style must not fill the row around
    // it, the indentation strip before a nested line included.
    QPalette transparent = palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        transparent.setColor(group, QPalette::Highlight, Qt::transparent);
    }
    setPalette(transparent);
}

void WorkspaceSidebarList::setTrailingButton(QWidget* button, std::function<QModelIndex()> anchor) {
    trailingButton_ = button;
    anchor_ = std::move(anchor);
    if (button) button->setParent(viewport());
    placeTrailingButton();
}

void WorkspaceSidebarList::placeTrailingButton() {
    if (!trailingButton_ || !anchor_) return;
    const QModelIndex index = anchor_();
    const QRect line = index.isValid() ? visualRect(index) : QRect();
    if (line.isEmpty()) {
        trailingButton_->hide();
        return;
    }
    const QSize size(SidebarRowDelegate::rowHeight, SidebarRowDelegate::rowHeight);
    const QRect target(QPoint(viewport()->width() - size.width() - 2, line.center().y() - size.height() / 2 + 1), size);
    if (trailingButton_->geometry() != target) trailingButton_->setGeometry(target);
    if (!trailingButton_->isVisible()) trailingButton_->show();
}

void WorkspaceSidebarList::requestKeyboardMenu() {
    const QModelIndex index = currentIndex();
    if (!index.isValid()) return;
    const QRect line = visualRect(index);
    emit menuRequested(index, viewport()->mapToGlobal(line.center()));
}

void WorkspaceSidebarList::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard) {
        requestKeyboardMenu();
    } else {
        const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
        if (index.isValid()) emit menuRequested(index, event->globalPos());
    }
    event->accept();
}

void WorkspaceSidebarList::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) || event->key() == Qt::Key_Menu) {
        requestKeyboardMenu();
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void WorkspaceSidebarList::focusInEvent(QFocusEvent* event) {
    QTreeView::focusInEvent(event);
    viewport()->update();
    emit focusChanged();
}

void WorkspaceSidebarList::focusOutEvent(QFocusEvent* event) {
    QTreeView::focusOutEvent(event);
    viewport()->update();
    emit focusChanged();
}

void WorkspaceSidebarList::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) viewport()->update();
}

void WorkspaceSidebarList::paintEvent(QPaintEvent* event) {
    placeTrailingButton();
    QTreeView::paintEvent(event);
}

void WorkspaceSidebarList::updateGeometries() {
    QTreeView::updateGeometries();
    placeTrailingButton();
}

void WorkspaceSidebarList::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    placeTrailingButton();
}

}  // namespace korvel

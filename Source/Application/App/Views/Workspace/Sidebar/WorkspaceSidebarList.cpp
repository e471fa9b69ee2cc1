/*
 * Sets up a tree view that leaves the drawing of the selection to its delegate, and adds a
 * trailing button, menu requests and moves by keyboard. The button is placed again on painting,
 * scrolling and geometry changes, so it follows its line without being told. Keyboard moves go
 * through the model's own drag and drop methods: Cut keeps the payload's text in `pickedUp_`, and
 * Paste offers it to the model again. For this the shortcut has to be claimed in `event` before
 * keyPressEvent gets the key.
 */
#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>

#include <memory>

#include "Views/Workspace/Sidebar/SidebarRowDelegate.h"

namespace korvel {

WorkspaceSidebarList::WorkspaceSidebarList(QWidget* parent) : QTreeView(parent) {
    setObjectName(QStringLiteral("session-list"));
    setAccessibleName(QStringLiteral("Sessions"));
    setHeaderHidden(true);
    setAnimated(false);
    // Lets the view measure one line for all of them, so the delegate must keep to a single
    // height.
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
    // The button's coordinates become the viewport's, and the viewport becomes its owner. Qt hides
    // a widget that gets a new parent; placeTrailingButton shows it again when its line is there.
    if (button) button->setParent(viewport());
    placeTrailingButton();
}

// Runs inside each paint, so it moves or shows the button only when something differs; doing so
// each time would ask for the next paint from within this one.
void WorkspaceSidebarList::placeTrailingButton() {
    if (!trailingButton_ || !anchor_) return;
    const QModelIndex index = anchor_();
    const QRect line = index.isValid() ? visualRect(index) : QRect();
    // No anchor line, or one inside a collapsed parent, has no rectangle.
    if (line.isEmpty()) {
        trailingButton_->hide();
        return;
    }
    const QSize size(SidebarRowDelegate::rowHeight, SidebarRowDelegate::rowHeight);
    // QRect::center rounds down, which the + 1 makes up for: a line from 0 with height 28 has its
    // centre at 13, and 13 − 14 + 1 = 0. In a viewport 300 wide the button starts at 270.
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
        // A click below the last line opens no menu, but the event is still accepted and goes no
        // further.
        if (index.isValid()) emit menuRequested(index, event->globalPos());
    }
    event->accept();
}

void WorkspaceSidebarList::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
    // Qt's tree view looks up every row of a range to find what to repaint.
    constexpr int smallRange = 8;
    const QModelIndex parent = topLeft.parent();
    // Up to 8 rows go on as they are, as do ranges whose ends have different parents.
    if (!topLeft.isValid() || bottomRight.row() - topLeft.row() < smallRange || bottomRight.parent() != parent) {
        QTreeView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    int first = -1;
    int last = -1;
    const int bottom = viewport()->height();
    // Walks the lines in sight from the top, nested ones of other parents included, hence the
    // parent check. If rows 100 to 5000 changed and 120 to 140 are in sight, only 120 to 140 are
    // passed on; with none in sight, nothing is.
    for (QModelIndex line = indexAt(QPoint(0, 0)); line.isValid() && visualRect(line).top() < bottom; line = indexBelow(line)) {
        if (line.row() < topLeft.row() || line.row() > bottomRight.row() || line.parent() != parent) continue;
        if (first < 0) first = line.row();
        last = line.row();
    }
    if (first >= 0) QTreeView::dataChanged(model()->index(first, 0, parent), model()->index(last, 0, parent), roles);
}

bool WorkspaceSidebarList::event(QEvent* event) {
    // Accepting a ShortcutOverride makes Qt deliver the key as a plain key press, which
    // keyPressEvent then handles. Escape is claimed only while something is in hand, so it keeps
    // its usual meaning otherwise.
    if (event->type() == QEvent::ShortcutOverride) {
        // Cut and Paste move lines here, ahead of the application's Edit menu.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Cut) || key->matches(QKeySequence::Paste) || (key->key() == Qt::Key_Escape && !pickedUp_.isEmpty())) {
            event->accept();
            return true;
        }
    }
    return QTreeView::event(event);
}

bool WorkspaceSidebarList::moveByKeyboard(QKeyEvent* event) {
    QAbstractItemModel* items = model();
    const QModelIndex current = currentIndex();
    if (event->matches(QKeySequence::Cut)) {
        // What a drag of the line would carry; lines that do not drag pick up nothing.
        const std::unique_ptr<QMimeData> payload(current.isValid() && items && (items->flags(current) & Qt::ItemIsDragEnabled)
                                                     ? items->mimeData({current})
                                                     : nullptr);
        // Cutting a line that does not drag also lets go of what was picked up before.
        pickedUp_ = payload ? payload->text() : QString();
        return true;
    }
    if (event->matches(QKeySequence::Paste)) {
        // The key counts as handled even with nothing to drop, so it does not reach the tree view.
        if (pickedUp_.isEmpty() || !current.isValid() || !items) return true;
        QMimeData payload;
        payload.setText(pickedUp_);
        // Row −1 with the line as parent means a drop on the line itself.
        if (!items->canDropMimeData(&payload, Qt::CopyAction, -1, 0, current)) return true;
        // The drop may rebuild the list; nothing of the line is read after it. What the model
        // refused stays in hand for another line.
        if (items->dropMimeData(&payload, Qt::CopyAction, -1, 0, current)) pickedUp_.clear();
        return true;
    }
    return false;
}

void WorkspaceSidebarList::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) || event->key() == Qt::Key_Menu) {
        requestKeyboardMenu();
        event->accept();
        return;
    }
    if (moveByKeyboard(event)) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && !pickedUp_.isEmpty()) {
        pickedUp_.clear();
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void WorkspaceSidebarList::focusInEvent(QFocusEvent* event) {
    QTreeView::focusInEvent(event);
    // The selection's emphasis depends on focus, so the lines are painted again.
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
    // Catches an anchor line that moved without a scroll or a geometry update.
    placeTrailingButton();
    QTreeView::paintEvent(event);
}

void WorkspaceSidebarList::updateGeometries() {
    QTreeView::updateGeometries();
    // After the base class, whose new geometry the line's rectangle depends on.
    placeTrailingButton();
}

void WorkspaceSidebarList::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    placeTrailingButton();
}

}  // namespace korvel

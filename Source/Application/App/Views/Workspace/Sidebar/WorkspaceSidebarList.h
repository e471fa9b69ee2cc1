#pragma once

#include <QModelIndex>
#include <QPointer>
#include <QTreeView>

#include <functional>

namespace korvel {

// The Sessions list widget: a tree without a background of its own or animation, one line height,
// whose context menus open from the mouse, the Menu key or Shift+F10, and which repaints when it
// gains or loses focus or its window's active state changes (the selection's emphasis follows
// both). It can carry one trailing button on a header line. What a drag carries can be moved by
// keyboard too: Cut (Ctrl+X) picks up the current line as its drag would, Paste (Ctrl+V) drops it
// on the current line as a drop there would (what the model refuses stays in hand), and Escape
// puts it down. Main thread only.
class WorkspaceSidebarList final : public QTreeView {
    Q_OBJECT

public:
    explicit WorkspaceSidebarList(QWidget* parent = nullptr);

    // Keeps `button` at the trailing end of the line `anchor` names, hidden while that line is.
    void setTrailingButton(QWidget* button, std::function<QModelIndex()> anchor);
    void placeTrailingButton();

    // The drag payload picked up by Cut and not yet dropped; empty for none.
    const QString& pickedUp() const { return pickedUp_; }

signals:
    // A context menu was asked for on `index` (the current line for the keyboard).
    void menuRequested(const QModelIndex& index, const QPoint& globalPosition);
    void focusChanged();

protected:
    // A range of lines that changed (lines trading places span thousands of rows, nearly all out
    // of sight) is passed on as the part of it in sight; a single line or a small range as it is.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles = QList<int>()) override;
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void requestKeyboardMenu();
    // Cut and Paste; false when the key is neither.
    bool moveByKeyboard(QKeyEvent* event);

    QPointer<QWidget> trailingButton_;
    std::function<QModelIndex()> anchor_;
    QString pickedUp_;
};

}  // namespace korvel

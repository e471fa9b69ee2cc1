/*
 * Places a layout's items in columns of equal width, or side by side at their preferred widths
 * when that mode is on and they fit. Measuring and placing share arrange: heightForWidth runs it
 * without moving anything and setGeometry runs it with `apply` set, so the promised height and the
 * placed rows come from the same arithmetic. The column count goes from columnMinimum through
 * columnsFor to the cap in columnsAt. Items belong to the layout until takeAt hands them out.
 */
#include "Views/Settings/AdaptiveGridLayout.h"

#include <QWidget>

#include <algorithm>

namespace korvel {

AdaptiveGridLayout::AdaptiveGridLayout(int minimumColumnWidth, int spacing, QWidget* parent)
    : QLayout(parent), minimum_(minimumColumnWidth), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// takeAt(0) returns null once the list is empty, which ends the loop. Only the layout items are
// deleted; the widgets they manage belong to their parent widget.
AdaptiveGridLayout::~AdaptiveGridLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

int AdaptiveGridLayout::columnsFor(int width, int minimumColumnWidth, int spacing) {
    // The last column has no gap after it, so one gap is added to the width: 320 wide with minimum
    // 100 and spacing 10 gives 330 / 110 = 3. The inner max prevents a division by zero.
    return std::max(1, (width + spacing) / std::max(1, minimumColumnWidth + spacing));
}

int AdaptiveGridLayout::columnCount() const {
    const int width = parentWidget() != nullptr ? parentWidget()->contentsRect().width() : geometry().width();
    return columnsAt(width - contentsMargins().left() - contentsMargins().right());
}

int AdaptiveGridLayout::columnsAt(int width) const {
    const int columns = columnsFor(width, columnMinimum(), gap_);
    // A maximum of zero or less means no cap.
    return maximumColumns_ > 0 ? std::min(columns, maximumColumns_) : columns;
}

void AdaptiveGridLayout::setMaximumColumns(int columns) {
    maximumColumns_ = columns;
    invalidate();
}

void AdaptiveGridLayout::setKeepsOneRowWhileItFits(bool keeps) {
    keepsOneRow_ = keeps;
    invalidate();
}

int AdaptiveGridLayout::oneRowWidth() const {
    int width = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        // The item of a hidden widget is empty and takes neither width nor a gap.
        if (item->isEmpty()) continue;
        width += item->sizeHint().width();
        ++shown;
    }
    return width + std::max(0, shown - 1) * gap_;
}

int AdaptiveGridLayout::columnMinimum() const {
    int widest = minimum_;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) widest = std::max(widest, item->minimumSize().width());
    }
    return widest;
}

void AdaptiveGridLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* AdaptiveGridLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

// The zero height does no harm: arrange reads only the origin and width of the rectangle.
int AdaptiveGridLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize AdaptiveGridLayout::minimumSize() const {
    int height = 0;
    for (QLayoutItem* item : items_) height = std::max(height, item->minimumSize().height());
    const QMargins m = contentsMargins();
    return QSize(columnMinimum() + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize AdaptiveGridLayout::sizeHint() const {
    const int columns = std::max<int>(1, static_cast<int>(items_.size()));
    // The hint has room for all items side by side: four items with a column minimum of 100 and a
    // gap of 10 ask for 430. The margins are added before heightForWidth because arrange takes
    // them off again.
    const int width = keepsOneRow_ ? oneRowWidth() : columns * columnMinimum() + (columns - 1) * gap_;
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), heightForWidth(width + m.left() + m.right()));
}

void AdaptiveGridLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int AdaptiveGridLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    if (keepsOneRow_ && oneRowWidth() <= area.width()) {
        int x = area.x();
        int rowHeight = 0;
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            const QSize size = item->sizeHint();
            if (apply) item->setGeometry(QRect(x, area.y(), size.width(), size.height()));
            x += size.width() + gap_;
            rowHeight = std::max(rowHeight, size.height());
        }
        return rowHeight + contentsMargins().top() + contentsMargins().bottom();
    }
    const int columns = columnsAt(area.width());
    // The gaps come off first: 322 wide with three columns and a gap of 10 gives 302 / 3 = 100,
    // and the two pixels left over stay at the right.
    const int columnWidth = std::max(1, (area.width() - (columns - 1) * gap_) / columns);
    int y = area.y();
    for (int start = 0; start < items_.size(); start += columns) {
        int rowHeight = 0;
        for (int index = start; index < std::min<int>(start + columns, static_cast<int>(items_.size())); ++index) {
            QLayoutItem* item = items_[index];
            const int height = item->hasHeightForWidth() ? item->heightForWidth(columnWidth) : item->sizeHint().height();
            rowHeight = std::max(rowHeight, height);
            if (apply) item->setGeometry(QRect(area.x() + (index - start) * (columnWidth + gap_), y, columnWidth, height));
        }
        y += rowHeight + gap_;
    }
    // The loop adds a gap after the last row too, so it is taken back. Without items nothing was
    // added, and the height is the margins alone.
    if (!items_.isEmpty()) y -= gap_;
    return y - area.y() + contentsMargins().top() + contentsMargins().bottom();
}

}  // namespace korvel

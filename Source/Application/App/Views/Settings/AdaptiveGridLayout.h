#pragma once

#include <QLayout>
#include <QList>

namespace korvel {

// A grid whose column count follows its width: as many columns of at least `minimumColumnWidth`
// (or of the widest item's minimum width, when that is wider: a larger font widens the columns)
// as fit with `spacing` between them (never fewer than one), every column equally wide, items in
// reading order, each row as tall as its tallest item, items aligned to the top.
class AdaptiveGridLayout final : public QLayout {
public:
    explicit AdaptiveGridLayout(int minimumColumnWidth, int spacing, QWidget* parent = nullptr);
    ~AdaptiveGridLayout() override;

    // When every item fits in one row at its preferred width, they stand so, from the left;
    // only a narrower width makes the grid. For segmented controls, whose segments keep their
    // own widths while there is room.
    void setKeepsOneRowWhileItFits(bool keeps);
    // At most `columns` columns however wide the layout is, so that a row of that many items
    // shares the whole width instead of leaving empty columns at its end.
    void setMaximumColumns(int columns);

    // max(1, ⌊(width + spacing) / (minimumColumnWidth + spacing)⌋).
    static int columnsFor(int width, int minimumColumnWidth, int spacing);
    // The columns at the width the layout's widget has now.
    int columnCount() const;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;
    // max(`minimumColumnWidth`, the widest item's minimum width).
    int columnMinimum() const;
    // The columns at `width`, within the maximum.
    int columnsAt(int width) const;

    QList<QLayoutItem*> items_;
    // The width one row of every item at its preferred width needs.
    int oneRowWidth() const;

    int minimum_;
    int gap_;
    bool keepsOneRow_ = false;
    int maximumColumns_ = 0;
};

}  // namespace korvel

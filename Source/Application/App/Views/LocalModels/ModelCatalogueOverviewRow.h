#pragma once

#include <QAbstractButton>

#include <functional>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace korvel {

// One row of the catalogue table: a flat, focusable button whose cells follow the table's
// columns. Click, Return or Space open the model's details; Up and Down ask the table to move
// focus. The highlight (the theme's selection at 0.55) shows while the row is selected or
// hovered. Updated in place by `show(row, …)`, so focus and position survive a library change.
// Main thread only.
class ModelCatalogueOverviewRow final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ModelCatalogueOverviewRow(QWidget* parent = nullptr);

    void show(const ModelCatalogueRow& row, const std::vector<double>& widths, bool isWide, bool isSelected);
    const ModelCatalogueRow& row() const { return row_; }
    bool isHighlighted() const { return isSelected_ || isHovered_; }
    // The cell widgets, in column order, for measuring.
    const std::vector<QWidget*>& cells() const { return cells_; }

    // -1 for Up, +1 for Down.
    std::function<void(int)> moveFocus;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    QSize sizeHint() const override;

private:
    void rebuildCells();
    void applyTexts();
    void applyAppearance();
    QColor secondaryColour(double opacity) const;
    QColor toneColour() const;

    ModelCatalogueRow row_;
    std::vector<double> widths_;
    bool isWide_ = false;
    bool isSelected_ = false;
    bool isHovered_ = false;
    bool applying_ = false;
    bool builtWide_ = false;
    bool built_ = false;

    QHBoxLayout* cellsLayout_ = nullptr;
    std::vector<QWidget*> cells_;
    QLabel* name_ = nullptr;
    QLabel* publisher_ = nullptr;
    QLabel* inputLine_ = nullptr;     // narrow: in the model block; wide: the input cell
    QLabel* indicators_ = nullptr;
    QLabel* context_ = nullptr;
    QLabel* storage_ = nullptr;
    QLabel* budget_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* statusDetail_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* chevron_ = nullptr;
};

}  // namespace korvel

#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"

class QBoxLayout;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class ModelCatalogueOverviewRow;

// The catalogue table of the Local Models pane: a search field with the "Show" and "Sort"
// pickers, the summary with Clear, the hint, and the rows or the empty state. Six columns from
// 900 points up, three below; the width is taken from each resize (0 before the first, so a new
// overview starts narrow). The overview owns no data: `update` shows the pane's inputs, and the
// three bindings are written only from the controls and Clear, once per user edit. Rows are kept
// by id across updates. Main thread only.
class ModelCatalogueOverview final : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        std::vector<ModelCatalogueRow> rows;  // visible, filtered and sorted
        std::int64_t totalCount = 0;
        std::string query;
        ModelCatalogueFilter filter = ModelCatalogueFilter::all;
        ModelCatalogueSort sort = ModelCatalogueSort::catalogue;
        std::optional<std::string> selectedModelID;
    };
    struct Actions {
        std::function<void(const std::string&)> setQuery;
        std::function<void(ModelCatalogueFilter)> setFilter;
        std::function<void(ModelCatalogueSort)> setSort;
        std::function<void(const std::string&)> openDetails;
        // When given: the named frames in the overview's coordinates, after layout, whenever
        // they changed.
        std::function<void(const std::map<std::string, QRectF>&)> layoutObserver;
    };

    explicit ModelCatalogueOverview(Actions actions, QWidget* parent = nullptr);

    void update(const Inputs& inputs);
    double availableWidth() const { return availableWidth_; }
    ModelCatalogueOverviewRow* rowWidget(const std::string& id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void relayout();
    void applyAppearance();
    void clearRefinements();
    void moveFocus(const std::string& fromID, int step);
    void scheduleMeasurement();
    void measure();

    Actions actions_;
    Inputs inputs_;
    double availableWidth_ = 0;
    bool applying_ = false;
    bool measurementQueued_ = false;
    std::map<std::string, QRectF> lastFrames_;

    QWidget* controls_ = nullptr;
    QBoxLayout* controlsLayout_ = nullptr;
    QWidget* pickers_ = nullptr;
    QBoxLayout* pickersLayout_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* filter_ = nullptr;
    QComboBox* sort_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* hint_ = nullptr;
    QWidget* table_ = nullptr;
    QWidget* header_ = nullptr;
    std::vector<QLabel*> headerTitles_;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* noResults_ = nullptr;
    std::map<std::string, ModelCatalogueOverviewRow*> rows_;
    std::vector<QWidget*> dividers_;
};

}  // namespace korvel

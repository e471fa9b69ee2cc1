#pragma once

#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModel.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvel {

// The installed models of a Maintenance card, each with a check box that is on while its
// identifier is not excluded; "Select All", "Deselect All" and a footer with the count and the
// estimated size. Without installed models only "No managed models are installed." shows. It
// shows what `update` hands it and reports every edit of the exclusion set through `edit`.
class MaintenanceModelSelection final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* noModelsText = "No managed models are installed.";
    static constexpr const char* rowIdentifierPrefix = "maintenance-backup-model-";

    explicit MaintenanceModelSelection(std::function<void(std::set<std::string>)> edit, QWidget* parent = nullptr);

    // Rows are made again only when the installed models changed, so focus survives a tick.
    void update(const std::vector<CuratedModel>& installed, const std::set<std::string>& excluded);

    QCheckBox* row(const std::string& modelID) const;
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* deselectAllButton() const { return deselectAll_; }
    QLabel* footer() const { return footer_; }
    QLabel* emptyText() const { return empty_; }

private:
    void rebuildRows();

    std::function<void(std::set<std::string>)> edit_;
    std::vector<CuratedModel> installed_;
    std::set<std::string> excluded_;
    bool built_ = false;
    QLabel* empty_;
    QWidget* list_;
    QVBoxLayout* rows_;
    QPushButton* selectAll_;
    QPushButton* deselectAll_;
    QLabel* footer_;
};

}  // namespace korvel

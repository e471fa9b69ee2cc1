/*
 * Shows a list of models with check boxes and turns clicks into proposed exclusion sets. Data goes
 * round in a loop: a click builds a new set and passes it to the edit callback, and the owner is
 * expected to hand the accepted set back through update. The widget does not change its own copy
 * of the set on a click. What it stores is the exclusions, so a ticked box means that the
 * identifier is absent from the set.
 */
#include "Views/Maintenance/MaintenanceModelSelection.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "Views/Maintenance/MaintenanceModelLabel.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

MaintenanceModelSelection::MaintenanceModelSelection(std::function<void(std::set<std::string>)> edit, QWidget* parent)
    : QWidget(parent), edit_(std::move(edit)) {
    setObjectName("maintenance-model-selection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    empty_ = new StyledLabel(tr(noModelsText), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, this);
    empty_->setObjectName("maintenance-no-managed-models");
    column->addWidget(empty_);

    list_ = new QWidget(this);
    list_->setObjectName("maintenance-model-list");
    auto* listColumn = new QVBoxLayout(list_);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(4);
    auto* header = new QHBoxLayout();
    header->addWidget(new StyledLabel(tr("Installed models"), KORVELTextStyle::subheadline, KORVELFontWeight::semibold,
                                      StyledLabel::Tone::primary, list_),
                      0, Qt::AlignVCenter);
    header->addStretch(1);
    selectAll_ = new QPushButton(tr("Select All"), list_);
    selectAll_->setObjectName("maintenance-model-select-all");
    selectAll_->setAutoDefault(false);
    connect(selectAll_, &QPushButton::clicked, this, [this] {
        // An empty set excludes nothing. It also drops identifiers of models that are not in the
        // current list.
        if (edit_) edit_({});
    });
    header->addWidget(selectAll_, 0, Qt::AlignVCenter);
    deselectAll_ = new QPushButton(tr("Deselect All"), list_);
    deselectAll_->setObjectName("maintenance-model-deselect-all");
    deselectAll_->setAutoDefault(false);
    connect(deselectAll_, &QPushButton::clicked, this, [this] {
        // Starts from the current exclusions, so identifiers outside the list are kept: with x
        // excluded and a and b installed, the result is a, b and x.
        std::set<std::string> all = excluded_;
        for (const CuratedModel& model : installed_) all.insert(model.id);
        if (edit_) edit_(std::move(all));
    });
    header->addWidget(deselectAll_, 0, Qt::AlignVCenter);
    listColumn->addLayout(header);
    auto* rowsHolder = new QWidget(list_);
    rows_ = new QVBoxLayout(rowsHolder);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    listColumn->addWidget(rowsHolder);
    footer_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, list_);
    footer_->setObjectName("maintenance-model-selection-footer");
    footer_->setTextFormat(Qt::PlainText);
    listColumn->addWidget(footer_);
    column->addWidget(list_);
    // Starts in the empty state, so the widget is consistent before the owner's first update.
    update({}, {});
}

QCheckBox* MaintenanceModelSelection::row(const std::string& modelID) const {
    return findChild<QCheckBox*>(QString::fromStdString(rowIdentifierPrefix + modelID));
}

void MaintenanceModelSelection::update(const std::vector<CuratedModel>& installed, const std::set<std::string>& excluded) {
    // Must be compared before installed_ is overwritten below, or the lists would always match.
    // built_ makes the first call build the rows whatever the lists hold.
    const bool sameModels = built_ && installed == installed_;
    installed_ = installed;
    excluded_ = excluded;
    // Reads installed_, so it has to follow the assignment above.
    if (!sameModels) rebuildRows();
    built_ = true;
    empty_->setVisible(installed_.empty());
    list_->setVisible(!installed_.empty());
    const MaintenanceModelSelectionSummary summary = maintenanceModelSelectionSummary(installed_, excluded_);
    // Both buttons and the footer come from one summary of the same two inputs, so they cannot
    // disagree with each other.
    selectAll_->setEnabled(summary.canSelectAll);
    deselectAll_->setEnabled(summary.canDeselectAll);
    footer_->setText(QString::fromStdString(summary.footer));
    for (const CuratedModel& model : installed_) {
        if (QCheckBox* box = row(model.id)) {
            // setChecked emits toggled when the state changes, and without the blocker that would
            // go out through edit_ as if the user had clicked.
            const QSignalBlocker quiet(box);
            box->setChecked(!excluded_.contains(model.id));
        }
    }
}

void MaintenanceModelSelection::rebuildRows() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        // takeAt hands the layout item over to the caller, and the item does not own its widget,
        // so it is deleted separately.
        delete item;
    }
    for (const CuratedModel& model : installed_) {
        auto* line = new QWidget(rows_->parentWidget());
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* box = new QCheckBox(line);
        box->setObjectName(QString::fromStdString(rowIdentifierPrefix + model.id));
        // The visible name is in a separate label, so the box carries the name itself for
        // assistive tools.
        box->setAccessibleName(QString::fromStdString(model.displayName));
        // Copied because the handler outlives the loop, and installed_ is replaced by the next
        // update.
        const std::string id = model.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
            // Works on a copy: with a excluded, unticking b proposes a and b, and ticking a
            // proposes the empty set. excluded_ keeps the last set handed to update.
            std::set<std::string> next = excluded_;
            if (on) {
                next.erase(id);
            } else {
                next.insert(id);
            }
            if (edit_) edit_(std::move(next));
        });
        row->addWidget(box, 0, Qt::AlignVCenter);
        auto* label = new MaintenanceModelLabel(QString::fromStdString(model.displayName), maintenanceModelBytes(model), line);
        row->addWidget(label, 1);
        rows_->addWidget(line);
    }
}

}  // namespace korvel

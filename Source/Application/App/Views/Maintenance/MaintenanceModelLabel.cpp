/*
 * Lays out one model's name and size on a line, and builds the backup-set row that puts such a
 * line above up to two captions. The row leaves the wording, and the choice of which captions
 * appear, to backupSetModelRowText and only turns the result into widgets. Both classes take their
 * values in the constructor and have no update method.
 */
#include "Views/Maintenance/MaintenanceModelLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Views/Shell/StyledLabel.h"

namespace korvel {

MaintenanceModelLabel::MaintenanceModelLabel(const QString& name, std::uint64_t bytes, QWidget* parent) : QWidget(parent) {
    setObjectName("maintenance-model-label");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    name_ = new StyledLabel(name, KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, this);
    name_->setObjectName("maintenance-model-name");
    row->addWidget(name_, 0, Qt::AlignVCenter);
    row->addSpacing(12);
    row->addStretch(1);
    auto* size = new StyledLabel(QString::fromStdString(maintenanceModelSizeText(bytes)), KORVELTextStyle::caption, std::nullopt,
                                 StyledLabel::Tone::secondary, this);
    size->setFontVariant(KORVELFontVariant::monospacedDigits);
    size->setObjectName("maintenance-model-size");
    // The member is a plain QLabel pointer, which has no font variant, so the variant is set
    // through the local StyledLabel pointer.
    size_ = size;
    row->addWidget(size_, 0, Qt::AlignVCenter);
}

BackupSetModelRow::BackupSetModelRow(const KORVELModelRestoreChoice& choice, const std::map<std::string, std::size_t>& counts, QWidget* parent)
    : QWidget(parent) {
    const BackupSetModelRowText text = backupSetModelRowText(choice, counts);
    setObjectName("maintenance-backup-set-model-row");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    stack->addWidget(new MaintenanceModelLabel(QString::fromStdString(text.name), choice.expandedBytes, this));
    const auto caption = [&](const std::string& line, const char* identifier) {
        auto* label = new StyledLabel(QString::fromStdString(line), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
        label->setObjectName(identifier);
        stack->addWidget(label);
    };
    // An absent text adds no label at all, so it leaves no gap in the stack.
    if (text.archiveName) caption(*text.archiveName, "maintenance-backup-set-archive-name");
    if (text.installed) caption(*text.installed, "maintenance-backup-set-installed");
}

}  // namespace korvel

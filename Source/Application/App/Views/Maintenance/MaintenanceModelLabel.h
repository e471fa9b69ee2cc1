#pragma once

#include <QWidget>

#include <cstdint>

#include "Application/Maintenance/MaintenanceRestoreChoices.h"

class QLabel;

namespace korvel {

// One model of a Maintenance list: its name, at least 12 points of room, then its size in the
// caption style with digits of equal width, secondary. Names are shown as plain text.
class MaintenanceModelLabel final : public QWidget {
    Q_OBJECT

public:
    MaintenanceModelLabel(const QString& name, std::uint64_t bytes, QWidget* parent = nullptr);

    QLabel* nameLabel() const { return name_; }
    QLabel* sizeLabel() const { return size_; }

private:
    QLabel* name_;
    QLabel* size_;
};

// One model archive of a backup set: the model label, then the archive's file name when its
// model has more than one archive there, then the installed note; both in the caption style,
// secondary.
class BackupSetModelRow final : public QWidget {
    Q_OBJECT

public:
    // `counts`: how many choices of the set hold each model identifier.
    BackupSetModelRow(const KORVELModelRestoreChoice& choice, const std::map<std::string, std::size_t>& counts, QWidget* parent = nullptr);
};

}  // namespace korvel

#pragma once

#include <QButtonGroup>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <vector>

#include "Backup/KORVELBackupSelection.h"

class QCheckBox;
class QVBoxLayout;
class QAbstractButton;

namespace korvel {

// The frame of a settings page: the title in large bold type and, when not empty, the subtitle in
// the secondary style, then the content; at most 920 points wide, leading-aligned, padded 36
// points sideways and 30 up and down.
class SettingsPageFrame final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumContentWidth = 920;
    SettingsPageFrame(const QString& title, const QString& subtitle, QWidget* content, QWidget* parent = nullptr);
    QWidget* column() const { return column_; }

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The theme's content spacing between the heading and the content.
    void applySpacing();

    QWidget* column_;
    QVBoxLayout* stack_ = nullptr;
};

// A titled card: the title in headline type over its items, on the theme's surface.
class SettingsSectionCard final : public QFrame {
    Q_OBJECT

public:
    explicit SettingsSectionCard(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* items() const { return items_; }
    QString title() const { return title_; }

private:
    QString title_;
    QVBoxLayout* items_;
};

// A segmented choice: exclusive checkable buttons side by side, labelled for accessibility.
class SettingsTabPicker final : public QWidget {
    Q_OBJECT

public:
    SettingsTabPicker(const QString& label, const QStringList& titles, int selected, QWidget* parent = nullptr);
    int selectedIndex() const;
    void setSelectedIndex(int index);
    QAbstractButton* button(int index) const;

signals:
    void selected(int index);

private:
    QButtonGroup* group_;
};

// The three scope check boxes "Notebooks", "History" and "Archive" of a backup selection in one
// row; each change by the user hands the new selection to `changed`.
class DataScopeControls final : public QWidget {
    Q_OBJECT

public:
    DataScopeControls(const KORVELBackupSelection& selection, std::function<void(KORVELBackupSelection)> changed, QWidget* parent = nullptr);
    KORVELBackupSelection selection() const;
    // Shows `selection` without telling `changed`.
    void setSelection(const KORVELBackupSelection& selection);
    QCheckBox* box(int index) const { return boxes_[index]; }

private:
    QCheckBox* boxes_[3];
    std::function<void(KORVELBackupSelection)> changed_;
};

inline DataScopeControls* dataScopeControls(const KORVELBackupSelection& selection, std::function<void(KORVELBackupSelection)> changed,
                                            QWidget* parent = nullptr) {
    return new DataScopeControls(selection, std::move(changed), parent);
}

}  // namespace korvel

#pragma once

#include <QButtonGroup>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <vector>

#include "Backup/KORVELBackupSelection.h"

class QCheckBox;
class QLabel;
class QScrollArea;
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

// A titled card: the title in headline type (no title widget at all when the title is empty),
// 14 points above its items, which stand 12 apart at the full width; padded by the theme's panel
// padding on the theme's surface with its border and corner radius, and a black shadow of the
// theme's opacity and radius, 2 points down only when that radius is above 0.
class SettingsSectionCard final : public QFrame {
    Q_OBJECT

public:
    static constexpr int titleSpacing = 14;
    static constexpr int itemSpacing = 12;

    explicit SettingsSectionCard(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* items() const { return items_; }
    QString title() const { return title_; }
    // The shadow's offset under the present theme.
    QPointF shadowOffset() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyTheme();

    QString title_;
    QVBoxLayout* layout_;
    QVBoxLayout* items_;
};

// The scroll area a settings page frame sits in: no frame, scroll bars shown when the page is
// taller than the window, the backdrop showing through.
QScrollArea* settingsPageScrollArea(QWidget* page, QWidget* parent = nullptr);

// A segmented choice: the label ("Section" on the tabbed pages, which a caller may hide), then
// exclusive checkable buttons side by side. Left and Right move the choice between the buttons.
class SettingsTabPicker final : public QWidget {
    Q_OBJECT

public:
    SettingsTabPicker(const QString& label, const QStringList& titles, int selected, QWidget* parent = nullptr);
    int selectedIndex() const;
    void setSelectedIndex(int index);
    QAbstractButton* button(int index) const;
    QLabel* label() const { return label_; }
    void setLabelHidden(bool hidden);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void selected(int index);

private:
    QLabel* label_;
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

#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "Application/Settings/InstalledModelsPresentation.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class StyledLabel;

// One installed model on the Models tab ("installed-model-summary-<id>"), one accessible group:
// the header (name, "Disabled", the Default badge or "Set as Default", the fallback badge), the
// labelled rows, the baseline note, a line and the actions ("Enable"/"Disable", "Remove…" and
// the protection note). `display` replaces texts and states in place; rows are rebuilt only when
// their labels change. Main thread only.
class InstalledModelSummaryView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 8;
    static constexpr int verticalMargin = 4;
    static constexpr int actionSpacing = 10;

    struct Handlers {
        std::function<void(const CuratedModel&)> setAsDefault;
        std::function<void(const CuratedModel&)> toggleAvailability;
        std::function<void(const CuratedModel&)> remove;
    };

    InstalledModelSummaryView(const InstalledModelsPresentation::Summary& summary, Handlers handlers, QWidget* parent = nullptr);

    void display(const InstalledModelsPresentation::Summary& summary);

    QPushButton* setAsDefaultButton() const { return setAsDefault_; }
    QPushButton* availabilityButton() const { return availability_; }
    QPushButton* removeButton() const { return remove_; }
    // The value beside a row's label; none for an unknown label.
    QString rowValue(const QString& label) const;

private:
    void setBadge(QWidget* badge, const std::optional<InstalledModelsPresentation::Badge>& value);

    Handlers handlers_;
    CuratedModel model_;
    QLabel* name_ = nullptr;
    QWidget* disabled_ = nullptr;
    QWidget* defaultBadge_ = nullptr;
    QPushButton* setAsDefault_ = nullptr;
    QWidget* fallbackBadge_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    std::vector<std::string> rowLabels_;
    std::vector<std::pair<QLabel*, QLabel*>> rowWidgets_;
    QPushButton* availability_ = nullptr;
    QPushButton* remove_ = nullptr;
    StyledLabel* protectionNote_ = nullptr;
};

}  // namespace korvel

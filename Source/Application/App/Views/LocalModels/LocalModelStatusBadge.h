#pragma once

#include <QWidget>

#include "Application/LocalModelsPresentation/ModelStatusPresentation.h"

class QLabel;

namespace korvel {

// A model's status badge: its icon and text (subheadline, bold) in the badge's colour, on a
// capsule of that colour at 10 % when the badge has one (10 × 6 points of padding). The object
// name and accessible name are the badge's. Main thread only.
class LocalModelStatusBadge final : public QWidget {
    Q_OBJECT

public:
    explicit LocalModelStatusBadge(QWidget* parent = nullptr);

    void display(const ModelStatusBadge& badge);
    const ModelStatusBadge& badge() const { return badge_; }
    QLabel* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyAppearance();

    ModelStatusBadge badge_;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
};

}  // namespace korvel

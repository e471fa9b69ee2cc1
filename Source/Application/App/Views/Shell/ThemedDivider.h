#pragma once

#include <QWidget>

namespace korvel {

// A one-point horizontal rule in the nearest themed root's border colour, as wide as its place.
// Main thread only.
class ThemedDivider final : public QWidget {
    Q_OBJECT

public:
    explicit ThemedDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvel

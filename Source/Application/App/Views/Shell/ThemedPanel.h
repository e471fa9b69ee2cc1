#pragma once

#include <QWidget>

namespace korvel {

// A container drawn as a rounded rectangle of the nearest themed root: the theme's corner radius,
// filled with its `surface` colour and outlined in its `border` colour at one point. Its layout
// is the caller's. Main thread only.
class ThemedPanel final : public QWidget {
    Q_OBJECT

public:
    explicit ThemedPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvel

#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

namespace korvel {

// The rounded frame media sit in: filled with one colour, optionally stroked inside its edge at
// one point, of a fixed height, as wide as its place. Its children are clipped to nothing; it
// only paints. Main thread only.
class AnnouncementMediaFrame final : public QWidget {
    Q_OBJECT

public:
    AnnouncementMediaFrame(double radius, QColor fill, std::optional<QColor> stroke, int height, QWidget* parent = nullptr);

    double radius() const { return radius_; }
    void setRadius(double radius);
    const QColor& fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    QColor fill_;
    std::optional<QColor> stroke_;
};

}  // namespace korvel

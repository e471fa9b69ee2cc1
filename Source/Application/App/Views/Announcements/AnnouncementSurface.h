#pragma once

#include <QColor>
#include <QWidget>

namespace korvel {

// A surface of the announcements window: an optional fill and a 1-point outline inside a
// rounded rectangle, painted without a style sheet so the controls on it keep the platform's look.
class AnnouncementSurface final : public QWidget {
public:
    explicit AnnouncementSurface(QWidget* parent = nullptr) : QWidget(parent) {}
    // An invalid colour leaves that part out.
    void setLook(QColor fill, QColor outline, double radius);
    // Clips what its children draw to the rounded rectangle.
    void setClipsContent(bool clips);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateMask();

    QColor fill_;
    QColor outline_;
    double radius_ = 0;
    bool clips_ = false;
};

}  // namespace korvel

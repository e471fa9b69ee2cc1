#pragma once

#include <QObject>
#include <QRectF>

#include <functional>
#include <vector>

#include "KORVELCore/Attachments/KORVELMedia.h"

class QScreen;

namespace korvel {

// The screens in the space the companion's geometry works in: the origin at the bottom left of
// the primary screen, y growing upwards, in points. Qt's space has its origin at the top left and
// y growing downwards; H, the primary screen's height, converts between them:
// y_up = H - (y_down + height).
struct CompanionScreenSpace {
    double primaryHeight = 0;
    std::vector<KORVELRect> frames;  // the usable area of each screen, in the system's order
    friend bool operator==(const CompanionScreenSpace&, const CompanionScreenSpace&) = default;
};

namespace CompanionScreenFrames {

KORVELRect upwards(const QRectF& qtFrame, double primaryHeight);
QRectF downwards(const KORVELRect& frame, double primaryHeight);

// The available geometry of every screen of `QGuiApplication::screens()`, in order; the first is
// the primary one. No screens: no frames and H 0.
CompanionScreenSpace current();

}  // namespace CompanionScreenFrames

// Calls `onChange` on the main thread when a screen is added or removed or its available
// geometry changes. Main thread only.
class CompanionScreenWatcher final : public QObject {
    Q_OBJECT
public:
    explicit CompanionScreenWatcher(std::function<void()> onChange, QObject* parent = nullptr);

private:
    void watch(QScreen* screen);
    std::function<void()> onChange_;
};

}  // namespace korvel

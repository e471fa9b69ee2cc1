#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace korvel {

class KORVELMaintenanceCoordinator;
class ObservationBridge;

// Keeps the Settings window from closing while a maintenance operation runs. A zero-size child of
// the Settings view, active exactly while the coordinator reports `isRunning`. Each change is
// applied to its window on a later turn of the event loop (the last one wins; without a window
// nothing changes): while protected the window refuses every close (title bar, shortcut, window
// manager, `close()`), its property "closeButtonEnabled" reads false and, where the window system
// honours it (xcb), its close button is taken from the title bar in place, keeping minimise and
// maximise. Destroying the protection enables closing again. Main thread only.
class SettingsWindowCloseProtection final : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* closeButtonEnabledProperty = "closeButtonEnabled";

    // Without a coordinator it is never active.
    explicit SettingsWindowCloseProtection(KORVELMaintenanceCoordinator* coordinator, QWidget* parent = nullptr);
    ~SettingsWindowCloseProtection() override;

    bool isActive() const;
    // Whether the protection last applied to `window` keeps it open.
    static bool isProtected(const QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void queueApply();
    void apply(bool active);
    static void setCloseButtonEnabled(QWidget& window, bool enabled);

    KORVELMaintenanceCoordinator* coordinator_;
    ObservationBridge* bridge_ = nullptr;
    QPointer<QWidget> window_;
    bool protecting_ = false;
};

}  // namespace korvel

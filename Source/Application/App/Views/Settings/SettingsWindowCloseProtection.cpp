/*
 * Blocks close events on a host window by filtering them while the coordinator runs, and mirrors
 * that state in a window property. Changes reported through the bridge go to queueApply, which
 * reads the state and hands it to apply on a later turn of the event loop. apply sets up or ends
 * the filtering, and eventFilter swallows the close events. protecting_ records what was last
 * applied, not what the coordinator says now.
 */
#include "Views/Settings/SettingsWindowCloseProtection.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include "Application/Maintenance/KORVELMaintenanceCoordinator.h"
#include "Views/Shell/ObservationBridge.h"

namespace korvel {

SettingsWindowCloseProtection::SettingsWindowCloseProtection(KORVELMaintenanceCoordinator* coordinator, QWidget* parent)
    : QWidget(parent), coordinator_(coordinator) {
    setObjectName("settings-window-close-protection");
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (coordinator_ != nullptr) {
        bridge_ = new ObservationBridge(coordinator_->registrar, {"isRunning"}, this);
        connect(bridge_, &ObservationBridge::changed, this, &SettingsWindowCloseProtection::queueApply);
    }
    // The protection joins its window only once the view is placed in it.
    queueApply();
}

SettingsWindowCloseProtection::~SettingsWindowCloseProtection() {
    QWidget* window = window_ ? window_.data() : (parentWidget() != nullptr ? parentWidget()->window() : nullptr);
    if (window != nullptr && protecting_) {
        window->removeEventFilter(this);
        setCloseButtonEnabled(*window, true);
    }
}

bool SettingsWindowCloseProtection::isActive() const { return coordinator_ != nullptr && coordinator_->isRunning(); }

// A window that never had the property gives an invalid value and counts as unprotected; only a
// stored false means protected.
bool SettingsWindowCloseProtection::isProtected(const QWidget& window) {
    const QVariant enabled = window.property(closeButtonEnabledProperty);
    return enabled.isValid() && !enabled.toBool();
}

void SettingsWindowCloseProtection::queueApply() {
    const bool active = isActive();
    // The state is read now and applied later; with this as the timer's context, a call still
    // waiting is dropped when the protection is destroyed.
    QTimer::singleShot(0, this, [this, active] { apply(active); });
}

void SettingsWindowCloseProtection::apply(bool active) {
    QWidget* window = this->window();
    // Without a parent, window() returns this widget itself, and there is no host to protect.
    if (window == nullptr || window == this) return;
    if (window_ && window_ != window && protecting_) {
        window_->removeEventFilter(this);
        setCloseButtonEnabled(*window_, true);
    }
    window_ = window;
    if (active && !protecting_) window->installEventFilter(this);
    if (!active && protecting_) window->removeEventFilter(this);
    protecting_ = active;
    setCloseButtonEnabled(*window, !active);
}

void SettingsWindowCloseProtection::setCloseButtonEnabled(QWidget& window, bool enabled) {
    window.setProperty(closeButtonEnabledProperty, enabled);
    // Qt cannot grey the button alone; on X11 the window manager drops it from the title bar when
    // the native window's hints leave it out. Set on the QWindow, so the window stays shown.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    QWindow* handle = window.windowHandle();
    if (handle == nullptr) return;
    const Qt::WindowFlags flags = handle->flags();
    const Qt::WindowFlags wanted = enabled ? (flags | Qt::WindowCloseButtonHint) : (flags & ~Qt::WindowCloseButtonHint);
    // The comparison leaves out the customise hint, so a window whose close hint already fits is
    // not touched.
    if (wanted != flags) handle->setFlags(wanted | Qt::CustomizeWindowHint);
}

bool SettingsWindowCloseProtection::eventFilter(QObject* watched, QEvent* event) {
    if (protecting_ && watched == window_ && event->type() == QEvent::Close) {
        // Ignoring the event makes close() report false, and returning true keeps it from the
        // window's own closeEvent.
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace korvel

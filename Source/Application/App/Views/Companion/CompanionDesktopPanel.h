#pragma once

#include <QWidget>

#include <functional>

namespace korvel {

// The companion's floating window: a frameless tool window above ordinary windows that shows
// without activating the application, yet may take keyboard focus (its composer must take keys).
// `content` (the themed root around the companion's desktop view) fills it; its frame equals its
// content. On X11, once mapped, it asks the window manager to keep it above on every workspace
// and out of the task bar and the pager. It is see-through only while a compositor runs when it
// is made; without one it paints `backdrop` inside a rounded outline and clips itself to that
// outline, so that no black corners show. Elsewhere the platform places and stacks windows itself,
// which is logged once. Main thread only.
class CompanionDesktopPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* identifier = "korvel.tessary.companion.desktop";
    static constexpr int contentWidth = 560;
    static constexpr int compactHeight = 400;
    static constexpr int expandedHeight = 800;
    static constexpr double opaqueCornerRadius = 18;

    // `closeRequested` runs when something asks the window to close; the window stays open
    // unless `closeForShutdown` closes it.
    CompanionDesktopPanel(QWidget* content, QColor backdrop, std::function<void()> closeRequested);

    // Shows the panel and brings it to the front, activating nothing.
    void orderFront();
    // The same, and makes it the window that takes keys.
    void makeKeyAndOrderFront();
    // Closes it for good, without `closeRequested`.
    void closeForShutdown();

    bool isTranslucent() const { return translucent_; }
    QWidget* content() const { return content_; }

signals:
    // The window moved or changed size, by the user or by the window system.
    void frameChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void askWindowManager();

    QWidget* content_;
    QColor backdrop_;
    std::function<void()> closeRequested_;
    bool translucent_;
    bool closingForShutdown_ = false;
    bool askedWindowManager_ = false;
    bool watchingWindow_ = false;
};

}  // namespace korvel

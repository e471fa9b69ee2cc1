#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// Which bottom corner of its host a companion hover label lines up with.
enum class CompanionHoverLabelEdge { leading, trailing };

// The small black caption that floats above a companion control once the pointer has rested on
// it for `hoverDelay`: 12-point medium white text, padded 10 × 7, on black at 90 % with a radius
// of 7. Its bottom edge sits `topClearance` points above the host's top, its leading or trailing
// edge in line with the host's, and it may reach past the host: it is a child of the host's
// top-level window. It takes no input and has no accessible text of its own (it only repeats the
// host's help); an empty text never shows.
//
// The delay runs on the executor's clock. Leaving the host hides the label at once and forgets
// the waiting show, and so do the host hiding or moving to another window, a change of text, and
// the window being minimised, closed or hidden; an expose change of a window that stays visible
// leaves it. Each hover has its own `epoch`, so a delayed show that wakes after its hover ended
// does nothing. Main thread only; made by the host and deleted with it; the executor must
// outlive it.
class CompanionHoverLabel final : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds hoverDelay{350};

    CompanionHoverLabel(QWidget& host, CompanionHoverLabelEdge edge, int topClearance, Executor& executor);
    ~CompanionHoverLabel() override;

    // A new text ends the hover in progress.
    void setText(const QString& text);
    QString text() const { return text_; }
    CompanionHoverLabelEdge edge() const { return edge_; }
    int topClearance() const { return topClearance_; }
    bool isLabelVisible() const { return isLabelVisible_; }

    // Whether labels may show in `window`; by default while it is visible and not minimised.
    void setWindowMayShowLabel(std::function<bool(const QWidget& window)> mayShow) { windowMayShowLabel_ = std::move(mayShow); }

    // Hides the label and forgets the waiting show.
    void cancelHover();

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void startHover();
    void showLabel();
    bool mayShow() const;
    void watchWindow();
    void place();

    QWidget& host_;
    CompanionHoverLabelEdge edge_;
    int topClearance_;
    Executor& executor_;
    QString text_;
    std::function<bool(const QWidget&)> windowMayShowLabel_;
    QPointer<QWidget> window_;
    QPointer<QWindow> windowHandle_;
    TimerHandle pending_;
    std::optional<UUID> epoch_;
    bool isLabelVisible_ = false;
};

}  // namespace korvel

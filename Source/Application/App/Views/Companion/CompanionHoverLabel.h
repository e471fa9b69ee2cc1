#pragma once

#include <QString>
#include <QWidget>

namespace korvel {

// Which bottom corner of its host a companion hover label lines up with.
enum class CompanionHoverLabelEdge { leading, trailing };

// The small black caption that floats above a companion control while the pointer is over it:
// 12-point medium white text, padded 10 × 7, on black at 90 % with a radius of 7. Its bottom edge
// sits `topClearance` points above the host's top, its leading or trailing edge in line with the
// host's. It lives in the host's window, takes no input and has no accessible text of its own
// (it only repeats the host's help); an empty text shows nothing. Main thread only; made by the
// host, and deleted with it.
class CompanionHoverLabel final : public QWidget {
    Q_OBJECT

public:
    CompanionHoverLabel(QWidget& host, CompanionHoverLabelEdge edge, int topClearance);

    void setText(const QString& text);
    QString text() const { return text_; }
    CompanionHoverLabelEdge edge() const { return edge_; }
    int topClearance() const { return topClearance_; }

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
    void showOverHost();

    QWidget& host_;
    CompanionHoverLabelEdge edge_;
    int topClearance_;
    QString text_;
    bool pointerInside_ = false;
};

}  // namespace korvel

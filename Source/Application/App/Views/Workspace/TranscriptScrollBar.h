#pragma once

#include <QScrollBar>

namespace korvel {

// The transcript's vertical scroll bar: it works as the style's bar does (the same parts, sizes
// and mouse handling) but draws only a rounded thumb in the text colour, faint, over no groove.
// A transcript repaints its bar with every page it scrolls, and this keeps that to one small fill.
class TranscriptScrollBar final : public QScrollBar {
    Q_OBJECT

public:
    explicit TranscriptScrollBar(QWidget* parent = nullptr);

    // Where the thumb is drawn now, in the bar's coordinates.
    QRect thumbRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvel

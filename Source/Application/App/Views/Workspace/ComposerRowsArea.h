#pragma once

#include <QScrollArea>

namespace korvel {

// A vertical scroll around rows that may grow long (the refused files and the files to send): as
// tall as its content up to `maximumRowsHeight`, scrolling inside beyond it. Capped, it may be
// squeezed down to `squeezedHeight` when the column has no room; uncapped, it never is. A row
// that takes the focus, by Tab from outside as well, is scrolled into view. Main thread only.
class ComposerRowsArea final : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int squeezedHeight = 72;

    explicit ComposerRowsArea(QWidget* parent = nullptr);

    // Takes `rows` as the scrolled content.
    void setRows(QWidget* rows);
    // QWIDGETSIZE_MAX for none, the start.
    void setMaximumRowsHeight(int height);
    int maximumRowsHeight() const { return maximumRowsHeight_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentHeight() const;

    int maximumRowsHeight_ = QWIDGETSIZE_MAX;
    int laidOutWidth_ = -1;
};

}  // namespace korvel

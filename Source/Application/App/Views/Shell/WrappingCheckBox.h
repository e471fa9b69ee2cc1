#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace korvel {

// A checkbox whose label wraps onto as many lines as it needs instead of being cut off. The box
// carries the text as its accessible name; clicking the label toggles the box as clicking a
// checkbox's own text does. Main thread only.
class WrappingCheckBox final : public QWidget {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    QCheckBox* checkBox() const { return box_; }
    QLabel* label() const { return label_; }
    QString text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QCheckBox* box_;
    QLabel* label_;
};

}  // namespace korvel

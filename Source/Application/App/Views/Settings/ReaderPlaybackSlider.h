#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QSlider;

namespace korvel {

class StyledLabel;

// One labelled playback slider of the Reader settings: the title and the value (two fraction
// digits in the user's locale) over a slider that moves in hundredths. Showing a value never
// writes it back, so a value that is not a whole hundredth stays exactly what it was until the
// user moves the slider. Main thread only.
class ReaderPlaybackSlider final : public QWidget {
    Q_OBJECT

public:
    ReaderPlaybackSlider(const QString& title, float minimum, float maximum, const QString& identifier, QWidget* parent = nullptr);

    // Shows `value`; tells nobody.
    void showValue(float value);
    QSlider* slider() const { return slider_; }
    QLabel* valueLabel() const;

    // The value at a slider position.
    static float valueAt(int position) { return static_cast<float>(position) / 100.0F; }

signals:
    // The user moved the slider to `value`.
    void moved(float value);

private:
    StyledLabel* value_;
    QSlider* slider_;
};

}  // namespace korvel

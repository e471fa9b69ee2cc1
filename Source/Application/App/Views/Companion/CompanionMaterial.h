#pragma once

#include <QString>
#include <QWidget>

namespace korvel {

// The companion's translucent surfaces, in the nearest themed root's colours. Main thread only.

// Space the speech bubble's outline leaves under its body for its tail.
inline constexpr int companionSpeechBubbleTailSpace = 14;

// Fills `widget` with the companion's speech bubble (`CompanionSpeechBubbleShape`: the body over
// all but the bottom `companionSpeechBubbleTailSpace` points, the tail below it pointing down), on
// the raised surface with the theme's border. Call it from the widget's paint event.
void paintCompanionSpeechBubble(QWidget& widget);

// A row of companion controls on the raised surface in a capsule, stroked at 14 % of the text
// colour; its object name is the given identifier.
class CompanionCapsule final : public QWidget {
    Q_OBJECT

public:
    CompanionCapsule(const QString& identifier, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace korvel

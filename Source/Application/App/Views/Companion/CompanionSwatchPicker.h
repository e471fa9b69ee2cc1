#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

class CompanionPreferences;
class CompanionSwatchButton;
class ObservationBridge;

// A character's look picker over the companion preferences: a heading in the headline style and a
// row of swatches, one per choice, stacked 10 points apart on the leading edge; the swatches are
// 12 points apart. It keeps no state: the current choice is read from the preferences on every
// refresh, which follows them on the next turn of the event loop after they change. A click
// writes its choice through the preferences, also when it is the current one.
//
// Main thread only; the preferences must outlive the picker.
class CompanionSwatchPicker : public QWidget {
    Q_OBJECT

public:
    struct Swatch {
        QColor colour;
        QString caption;
        QColor checkmarkColour;
        QString toolTip;
        QString accessibleName;
        QString identifier;
    };

    ~CompanionSwatchPicker() override;

    QWidget* heading() const { return heading_; }
    const std::vector<CompanionSwatchButton*>& swatches() const { return buttons_; }

    // Marks the choice the preferences hold now.
    void refresh();

protected:
    // `current` gives the index of the current choice; `choose` writes the choice of an index.
    CompanionSwatchPicker(CompanionPreferences& preferences, const QString& identifier, const QString& heading, std::vector<Swatch> swatches,
                          std::function<std::size_t()> current, std::function<void(std::size_t)> choose, QWidget* parent);

private:
    ObservationBridge* bridge_;
    QWidget* heading_;
    std::vector<CompanionSwatchButton*> buttons_;
    std::function<std::size_t()> current_;
    std::function<void(std::size_t)> choose_;
};

// The sRGB colour of channel fractions, each times 255 rounded half up.
QColor swatchColour(double red, double green, double blue);
// A raw value with its first letter capitalised: "Red".
QString capitalised(std::string_view raw);

// Where a case stands in its enumeration's order.
template <CodedEnum E>
std::size_t caseIndex(E value) {
    const auto& cases = EnumCoding<E>::cases;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        if (cases[index].first == value) return index;
    }
    return 0;
}

}  // namespace korvel

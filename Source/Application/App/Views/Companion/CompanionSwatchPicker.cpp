/*
 * Builds a row of swatches and ties each to its index. A click hands the index to the `choose`
 * function and marks nothing; the mark moves when the preferences report a change and refresh()
 * asks `current` again. Swatches, `current` and `choose` must therefore count the choices in the
 * same order.
 */
#include "Views/Companion/CompanionSwatchPicker.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "Companion/CompanionPreferences.h"
#include "Views/Companion/CompanionSwatchButton.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

QColor swatchColour(double red, double green, double blue) {
    // Fractions must lie within 0 to 1, as QColor treats channels outside 0 to 255 as invalid. For
    // example, 0.12 gives 30.6 and so 31, and 0.96 gives 244.8 and so 245.
    const auto channel = [](double fraction) { return static_cast<int>(std::floor(fraction * 255 + 0.5)); };
    return QColor(channel(red), channel(green), channel(blue));
}

QString capitalised(std::string_view raw) {
    QString text = qt(raw);
    // An empty text has no first character to change and is returned as it is.
    if (!text.isEmpty()) text[0] = text[0].toUpper();
    return text;
}

CompanionSwatchPicker::CompanionSwatchPicker(CompanionPreferences& preferences, const QString& identifier, const QString& heading,
                                             std::vector<Swatch> swatches, std::function<std::size_t()> current,
                                             std::function<void(std::size_t)> choose, QWidget* parent)
    : QWidget(parent),
      bridge_(new ObservationBridge(preferences.registrar(), {"configurations"}, this)),
      heading_(new StyledLabel(heading, KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this)),
      current_(std::move(current)),
      choose_(std::move(choose)) {
    setObjectName(identifier);
    setAccessibleName(heading);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    stack->addWidget(heading_, 0, Qt::AlignLeft);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    for (std::size_t index = 0; index < swatches.size(); ++index) {
        const Swatch& swatch = swatches[index];
        auto* button = new CompanionSwatchButton(swatch.colour, swatch.caption, swatch.checkmarkColour, this);
        button->setToolTip(swatch.toolTip);
        button->setAccessibleName(swatch.accessibleName);
        button->setObjectName(swatch.identifier);
        // The index is captured by value, because the loop variable is gone by the time of a
        // click.
        connect(button, &QAbstractButton::clicked, this, [this, index] { choose_(index); });
        buttons_.push_back(button);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    stack->addLayout(row);
    connect(bridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    refresh();
}

CompanionSwatchPicker::~CompanionSwatchPicker() = default;

void CompanionSwatchPicker::refresh() {
    const std::size_t current = current_();
    // Setting all of them clears the old mark too; an index past the end leaves none marked.
    for (std::size_t index = 0; index < buttons_.size(); ++index) buttons_[index]->setSelected(index == current);
}

}  // namespace korvel

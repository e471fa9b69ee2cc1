/*
 * Maps a float setting to a slider with whole positions, one for each hundredth. Moving the slider
 * emits `moved` but leaves the number beside the title as it is; that changes only when the owner
 * passes the resulting value to `showValue`.
 */
#include "Views/Settings/ReaderPlaybackSlider.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "Views/Shell/StyledLabel.h"

namespace korvel {

ReaderPlaybackSlider::ReaderPlaybackSlider(const QString& title, float minimum, float maximum, const QString& identifier, QWidget* parent)
    : QWidget(parent),
      value_(new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary)),
      slider_(new QSlider(Qt::Horizontal)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new StyledLabel(title, KORVELTextStyle::body);
    row->addWidget(label);
    row->addStretch(1);
    value_->setFontVariant(KORVELFontVariant::monospacedDigits);
    row->addWidget(value_);
    stack->addLayout(row);
    slider_->setObjectName(identifier);
    slider_->setAccessibleName(title);
    // Rounding instead of truncating keeps a limit from ending one step short when its float
    // product falls just below a whole number. Limits of 0.5 and 2.0 would give positions 50 to
    // 200.
    slider_->setRange(static_cast<int>(std::lround(minimum * 100.0F)), static_cast<int>(std::lround(maximum * 100.0F)));
    slider_->setSingleStep(1);
    slider_->setPageStep(10);
    slider_->setFocusPolicy(Qt::StrongFocus);
    label->setBuddy(slider_);
    stack->addWidget(slider_);
    connect(slider_, &QSlider::valueChanged, this, [this](int position) { emit moved(valueAt(position)); });
}

QLabel* ReaderPlaybackSlider::valueLabel() const { return value_; }

void ReaderPlaybackSlider::showValue(float value) {
    // A value that is not finite empties the number and leaves the slider where it was, since
    // `lround` has no usable result for it.
    value_->setText(std::isfinite(value) ? QLocale().toString(static_cast<double>(value), 'f', 2) : QString());
    if (!std::isfinite(value)) return;
    const int position = static_cast<int>(std::lround(value * 100.0F));
    if (slider_->value() == position) return;
    // `valueChanged` also fires for `setValue`, so it is blocked here. For 1.237 the slider goes
    // to 124 and the text reads 1.24, but 1.24 is not sent out as a new value. A value beyond the
    // range is clamped by the slider, while the text still shows it in full.
    const QSignalBlocker quiet(slider_);
    slider_->setValue(position);
}

}  // namespace korvel

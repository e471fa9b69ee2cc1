/*
 * Builds the small widgets that the Maintenance cards share and hands each one to the given
 * parent, which owns it. A warning line takes two steps: the builder creates an empty symbol label
 * and a text label under names derived from the identifier, and the tint function later finds them
 * by those names, sets the triangle and colours both. Tinting can be repeated whenever the
 * backdrop changes.
 */
#include "Views/Maintenance/MaintenanceCardParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

QColor maintenanceWarningOrange(const QWidget& widget) {
    // Lightness runs from 0 to 255, so a window colour of 30 gets the bright orange and one of 240
    // the darker one.
    return widget.palette().color(QPalette::Window).lightness() < 128 ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xB0, 0x4F, 0x00);
}

QLabel* maintenanceSecondaryText(const char* text, QWidget* parent) {
    auto* label = new StyledLabel(QObject::tr(text), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, parent);
    label->setWordWrap(true);
    return label;
}

QPushButton* maintenanceActionButton(const char* title, const char* symbol, const char* identifier, std::function<void()> action, QWidget* parent) {
    auto* button = new QPushButton(QObject::tr(title), parent);
    button->setObjectName(identifier);
    button->setAccessibleName(QObject::tr(title));
    button->setAutoDefault(false);
    if (symbol != nullptr) SymbolIcon::assign(*button, symbol);
    // The parent is the connection's context, so a click no longer reaches the action once the
    // parent is gone. With an empty action a click does nothing.
    QObject::connect(button, &QPushButton::clicked, parent, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

QWidget* maintenanceProgressLine(const char* text, const char* identifier, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(identifier);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(line);
    // A range of 0 to 0 makes Qt show a busy bar without a percentage.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(60);
    spinner->setTextVisible(false);
    row->addWidget(spinner);
    row->addWidget(maintenanceSecondaryText(text, line));
    row->addStretch(1);
    return line;
}

QWidget* maintenanceWarningLine(const QString& text, const QString& identifier, QLabel** textLabel, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(identifier);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(line);
    icon->setObjectName(identifier + "-symbol");
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text, line);
    label->setObjectName(identifier + "-text");
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    if (textLabel != nullptr) *textLabel = label;
    return line;
}

void tintMaintenanceWarning(QWidget& line) {
    const QColor orange = maintenanceWarningOrange(line);
    // Both names are built from the line's current object name, so renaming the line after it was
    // built would leave it untinted.
    if (auto* icon = line.findChild<QLabel*>(line.objectName() + "-symbol")) SymbolIcon::assign(*icon, "exclamationmark.triangle", 14, orange);
    if (auto* label = line.findChild<QLabel*>(line.objectName() + "-text")) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, orange);
        label->setPalette(palette);
    }
}

}  // namespace korvel

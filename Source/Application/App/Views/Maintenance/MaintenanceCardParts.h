#pragma once

#include <QColor>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace korvel {

// The small pieces the Maintenance page's cards are made of.

// Orange that keeps its contrast on light and dark backdrops.
QColor maintenanceWarningOrange(const QWidget& widget);

// A wrapping callout in the secondary colour.
QLabel* maintenanceSecondaryText(const char* text, QWidget* parent);

// A button that is never the default, with its identifier, accessible name and symbol (none
// without one); a click runs `action`.
QPushButton* maintenanceActionButton(const char* title, const char* symbol, const char* identifier, std::function<void()> action, QWidget* parent);

// A small spinning bar with a secondary text, for an inspection under way.
QWidget* maintenanceProgressLine(const char* text, const char* identifier, QWidget* parent);

// An orange line with the warning triangle; its text is shown as plain text. `textLabel` gets its
// label. `tintMaintenanceWarning` colours it for the current backdrop.
QWidget* maintenanceWarningLine(const QString& text, const QString& identifier, QLabel** textLabel, QWidget* parent);
void tintMaintenanceWarning(QWidget& line);

}  // namespace korvel

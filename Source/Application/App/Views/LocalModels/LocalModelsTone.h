#pragma once

#include <QColor>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"

class QWidget;

namespace korvel {

// The colour of a status tone in the Local models views: green, orange and red for success,
// warning and error, the theme's accent for activity, and the widget's text at 62 % for neutral.
QColor localModelsToneColour(ModelCatalogueStatusTone tone, const QWidget& widget);

}  // namespace korvel

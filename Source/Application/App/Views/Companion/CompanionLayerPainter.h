#pragma once

#include <QImage>

#include "KORVELPlatform/Async/Executor.h"

class QPainter;
class QTransform;

namespace korvel {

class CompanionLayer;

// Paints a tree of layers with a QPainter. A cross-fade is composed in a scratch picture the
// size of the painter's device, kept from one paint to the next: use one painter per view.
// Main thread.
class CompanionLayerPainter final {
public:
    // Paints `layer` and the layers below it as presented at `t`. `superlayerToPainter` maps the
    // coordinates of the layer's superlayer (y up) to the painter's logical coordinates, and the
    // painter's own transform is replaced. Leaves the painter as it found it.
    void paint(QPainter& painter, const CompanionLayer& layer, const QTransform& superlayerToPainter, Executor::TimePoint t);

private:
    void paintTree(QPainter& painter, const CompanionLayer& layer, const QTransform& superlayerToPainter, Executor::TimePoint t);

    QImage scratch_;
};

}  // namespace korvel

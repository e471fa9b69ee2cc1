#pragma once

#include <QPainterPath>
#include <QRectF>

namespace korvel {

// The voice chat glyph: five rounded vertical bars across the whole width of the rectangle, each
// 0.12 of it wide and centred on its middle, 0.42, 0.75, 1, 0.67 and 0.42 of its height tall. A
// rectangle without a finite, positive width and height gives an empty path. Pure; any thread.
struct CompanionVoiceChatWaveform {
    static QPainterPath path(const QRectF& rect);
};

}  // namespace korvel

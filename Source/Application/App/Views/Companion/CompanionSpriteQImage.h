#pragma once

#include <QImage>

#include <memory>

#include "Companion/CompanionSpriteImage.h"

namespace korvel {

// The sprite image as a read-only QImage (Format_RGBA8888_Premultiplied) over its own bytes, no
// copy: the QImage keeps the sprite image alive until its last copy is gone. Null when the
// image's figures do not describe its bytes. Any thread.
QImage companionSpriteQImage(std::shared_ptr<const CompanionSpriteImage> image);

}  // namespace korvel

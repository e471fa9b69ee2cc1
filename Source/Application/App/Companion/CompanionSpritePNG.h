#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "Companion/CompanionSpriteImage.h"

namespace korvel {

// Decodes a PNG held in memory into a premultiplied sprite image of exactly `width` × `height`.
// Before anything is decoded the chunk list is walked: the signature, IHDR first with the exact
// size, no `acTL` (an animated PNG holds more than one image). Every row is decoded now. Throws
// OskaSpriteError(invalidData) for anything else, a libpng error included. Any thread.
std::shared_ptr<const CompanionSpriteImage> decodeCompanionSpritePNG(std::string_view bytes, std::int64_t width,
                                                                     std::int64_t height);

}  // namespace korvel

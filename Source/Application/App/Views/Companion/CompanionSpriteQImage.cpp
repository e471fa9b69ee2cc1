/*
 * Checks the sprite's figures against its byte count, then wraps the bytes in a QImage whose
 * cleanup function drops a shared reference.
 */
#include "Views/Companion/CompanionSpriteQImage.h"

#include <climits>
#include <cstdint>

namespace korvel {

namespace {

void release(void* holder) { delete static_cast<std::shared_ptr<const CompanionSpriteImage>*>(holder); }

}  // namespace

QImage companionSpriteQImage(std::shared_ptr<const CompanionSpriteImage> image) {
    if (image == nullptr) return {};
    const CompanionSpriteImage& sprite = *image;
    if (sprite.width < 1 || sprite.height < 1 || sprite.width > INT_MAX / 4 || sprite.height > INT_MAX) return {};
    if (sprite.bytesPerRow < 4 * sprite.width || sprite.bytesPerRow > INT_MAX) return {};
    const auto rowBytes = static_cast<std::size_t>(4 * sprite.width);
    const auto stride = static_cast<std::size_t>(sprite.bytesPerRow);
    const auto rows = static_cast<std::size_t>(sprite.height);
    // Rules out wrap-around in the size sum below, which could let a short buffer pass.
    if (stride > (SIZE_MAX - rowBytes) / rows) return {};
    // The last row needs no padding: 2 pixels wide, 3 rows and a stride of 16 need 2 × 16 + 8 = 40
    // bytes.
    if (sprite.pixels.size() < (rows - 1) * stride + rowBytes) return {};
    // `sprite` stays valid after the move, since the holder now owns the same object.
    auto* holder = new std::shared_ptr<const CompanionSpriteImage>(std::move(image));
    // The const-bits constructor never writes into the bytes; a write to the QImage detaches.
    return QImage(sprite.pixels.data(), static_cast<int>(sprite.width), static_cast<int>(sprite.height),
                  static_cast<qsizetype>(sprite.bytesPerRow), QImage::Format_RGBA8888_Premultiplied, &release, holder);
}

}  // namespace korvel

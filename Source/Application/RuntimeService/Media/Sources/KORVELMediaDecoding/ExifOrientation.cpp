/*
 * Finds the orientation in an EXIF payload by checking the marker, reading the byte order from the
 * TIFF header and walking the first directory until the tag turns up. Each failed check ends in 1,
 * so callers need no error path.
 */
#include "KORVELMediaDecoding/ExifOrientation.h"

#include <cstring>

namespace korvel::media::detail {

int exifOrientation(std::span<const std::uint8_t> payload) {
    static constexpr std::uint8_t marker[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (payload.size() < 6 || std::memcmp(payload.data(), marker, 6) != 0) return 1;
    // Offsets stored in the data count from here, not from the marker.
    const std::span<const std::uint8_t> tiff = payload.subspan(6);
    if (tiff.size() < 8) return 1;
    bool littleEndian = false;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        littleEndian = true;
    } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
        return 1;
    }
    // Neither reader checks bounds; the size checks before each use do.
    const auto read16 = [&](std::size_t at) -> std::uint32_t {
        return littleEndian ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
    };
    const auto read32 = [&](std::size_t at) -> std::uint32_t {
        return littleEndian ? (read16(at) | (read16(at + 2) << 16)) : ((read16(at) << 16) | read16(at + 2));
    };
    if (read16(2) != 42) return 1;
    const std::size_t directory = read32(4);
    // Subtracting after the first comparison cannot wrap.
    if (directory > tiff.size() || tiff.size() - directory < 2) return 1;
    const std::size_t entries = read16(directory);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + i * 12;
        if (entry > tiff.size() || tiff.size() - entry < 12) return 1;
        if (read16(entry) != 0x0112) continue;
        // One SHORT (or, from lenient writers, LONG) value, stored in the value field itself.
        const std::uint32_t type = read16(entry + 2);
        if ((type != 3 && type != 4) || read32(entry + 4) != 1) return 1;
        // A SHORT fills the first two bytes of the field: big-endian 00 06 00 00 is 6, but 393216
        // if read as a LONG.
        const std::uint32_t value = type == 3 ? read16(entry + 8) : read32(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

}  // namespace korvel::media::detail

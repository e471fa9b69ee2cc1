/*
 * Turns the outcome of an attachment check into one user-facing sentence, with a byte formatter
 * supplying the size shown for a verified copy.
 */
#include "Attachments/KORVELManagedAttachmentVerification.h"

#include <array>
#include <cstdio>

namespace korvel {

std::string binaryByteCountText(std::int64_t byteCount) {
    if (byteCount == 1) return "1 byte";
    if (byteCount < 1024) return std::to_string(byteCount) + " bytes";
    static constexpr std::array<const char*, 5> units{"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(byteCount) / 1024.0;
    std::size_t unit = 0;
    // The limit is 1023.95, not 1024, because one-decimal rounding would otherwise print "1024.0":
    // 1048575 bytes is about 1023.999 KB, so it is divided once more and reads "1 MB".
    while (value >= 1023.95 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", value);
    std::string number = text.data();
    // 10240 bytes formats as "10.0" and is cut to "10".
    if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) number.resize(number.size() - 2);
    return number + " " + units[unit];
}

std::string KORVELManagedAttachmentVerification::displayText() const {
    switch (kind) {
        case Kind::verified: return "Managed file verified \u00B7 " + binaryByteCountText(byteCount);
        case Kind::digestMismatch: return "Managed file no longer matches its recorded SHA-256.";
        case Kind::unavailable: return "Managed file could not be verified: " + reason;
        case Kind::missing: return "Managed file is missing.";
    }
    return "Managed file is missing.";
}

}  // namespace korvel

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// The feed's signature as the document declares it: the algorithm ("Ed25519" once decoded), the
// identifier of the key it was made with (1 to 64 characters of any kind) and the 64 signature
// bytes.
struct AnnouncementSignature {
    std::string algorithm;
    std::string keyID;
    std::vector<std::uint8_t> value;

    friend bool operator==(const AnnouncementSignature&, const AnnouncementSignature&) = default;
};

}  // namespace korvel

#pragma once

#include <filesystem>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel::brightarc {

// One attachment of a BrightArc request: the reference the application sent and the file it
// names, already resolved and verified inside the Session's attachment store.
struct KORVELFlashMedia {
    RuntimeMediaReference reference;
    std::filesystem::path url;

    friend bool operator==(const KORVELFlashMedia&, const KORVELFlashMedia&) = default;
};

}  // namespace korvel::brightarc

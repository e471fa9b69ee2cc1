#pragma once

#include <filesystem>

#include "KORVELCore/Attachments/KORVELMedia.h"

namespace korvel::runtime {

// One media item of a request, verified inside the Session's attachment store: the reference as
// received and the file it names.
struct ResolvedMedia {
    RuntimeMediaReference reference;
    std::filesystem::path url;

    friend bool operator==(const ResolvedMedia&, const ResolvedMedia&) = default;
};

}  // namespace korvel::runtime

#pragma once

#include <optional>
#include <string_view>

#include "Attachments/AttachmentContentFacts.h"

namespace korvel {

// The stored size of the first image of a PNG, JPEG or WebP file, read from its header alone
// (no pixel is decoded, so any input is safe to read in the application). Nothing for other
// formats, for a header that cannot be read, and for a file that declares no image at all.
// Stateless; any thread.
std::optional<ImageFacts> readImageFacts(std::string_view bytes);

}  // namespace korvel

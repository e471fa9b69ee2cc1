#pragma once

#include <string_view>

#include "KORVELAnnouncements/AnnouncementDecodingError.h"
#include "KORVELAnnouncements/AnnouncementManifest.h"
#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The strict reader of feed documents. It refuses unknown members at every level, values of the
// wrong type or outside their limits and inconsistent members, and reports the first problem it
// meets in a fixed order; one bad item refuses the whole feed. It does not check the signature.
// No state; any thread, several at once.
namespace AnnouncementManifestDecoder {

// How feed documents are read as JSON, by the decoder and by everything that must see the same
// values (the canonicaliser): an object or array at the top; a repeated member is an error.
inline constexpr JSONReadOptions readOptions{.requireContainerAtTop = true};

// The manifest of `bytes`, whose `rawData` is exactly `bytes`. A document over 524288 bytes is
// refused before it is parsed. Throws AnnouncementDecodingError.
AnnouncementManifest decode(std::string_view bytes);

}  // namespace AnnouncementManifestDecoder

}  // namespace korvel

#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace korvel::brightarc {

// The largest image or PDF attachment a request may declare: 512 MiB.
inline constexpr std::uint64_t maximumDeclaredAttachmentBytes = 536870912;

// Reads an attachment file that declared `declaredBytes`, reading at most one byte more: a file
// that grew past its declared size since it was verified is refused with KORVELFlashError
// "media_preparation_budget_exceeded_shorten_attachments" before its bytes are used, so the
// budget announced for the declared size holds. A shorter file gives what it holds. Open and read
// failures throw FileError. Any thread.
std::vector<std::uint8_t> readDeclaredAttachment(const std::filesystem::path& path, std::uint64_t declaredBytes);

}  // namespace korvel::brightarc

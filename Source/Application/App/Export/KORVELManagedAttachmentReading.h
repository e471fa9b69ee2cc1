#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The bytes of an attachment's managed copy: the first regular, non-hidden file in listing order
// of "Sessions/<Session>/Attachments/<attachment>/" beneath `storageRoot` (the root itself may sit
// behind links). The folder is opened and listed without following any link below the root and
// the copy is read once with read(2). None when the folder is missing, is reached through a link
// or cannot be listed, or holds no such file (hidden files, folders and links do not count).
// Throws FileError when the copy is found but cannot be opened or read.
std::optional<std::string> readManagedAttachmentCopy(const std::filesystem::path& storageRoot, const UUID& sessionID,
                                                     const UUID& attachmentID);

}  // namespace korvel

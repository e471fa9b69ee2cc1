#pragma once

#include <string_view>

namespace korvel {

// The rules for every path stored in a backup archive or listed in a backup manifest: relative,
// "/"-separated, with no empty, "." or ".." component, no backslash and no control or format
// character. One final "/" (a folder) is allowed. Thread-safe.
struct KORVELBackupPathPolicy {
    // Throws KORVELBackupError::unsafePath with `path` exactly as given.
    static void validate(std::string_view path);
};

}  // namespace korvel

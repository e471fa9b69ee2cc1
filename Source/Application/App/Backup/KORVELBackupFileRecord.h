#pragma once

#include <cstdint>
#include <string>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// One payload file of a backup: its path below the payload root ("/"-separated, no leading
// "/"), its size and its SHA-256 digest in lower-case hex.
struct KORVELBackupFileRecord {
    std::string relativePath;
    std::uint64_t byteCount = 0;
    std::string sha256;

    friend bool operator==(const KORVELBackupFileRecord&, const KORVELBackupFileRecord&) = default;
};

JSON toJSON(const KORVELBackupFileRecord& record);
void fromJSON(const JSON& json, KORVELBackupFileRecord& out);

}  // namespace korvel

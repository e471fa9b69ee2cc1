#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Backup/KORVELBoundedBackupArchive.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The manifest "KORVEL-Backup-Set.json" of a backup set folder: which archives the set holds,
// each with the fingerprint that a restore checks before it extracts anything.
struct KORVELBackupSetManifest {
    static constexpr std::string_view filename = "KORVEL-Backup-Set.json";
    static constexpr std::string_view expectedFormat = "KORVEL_TESSARY_BACKUP_SET";

    enum class Kind { model, settings };

    // One archive of the set; also the expected fingerprint of an archive: its file name, kind,
    // size in bytes and the SHA-256 of its inner manifest member.
    struct Archive {
        std::string filename;
        Kind kind = Kind::model;
        std::uint64_t archiveBytes = 0;
        std::string manifestSHA256;

        friend bool operator==(const Archive&, const Archive&) = default;
    };

    std::int64_t schemaVersion = 1;
    std::string format{expectedFormat};
    UUID identifier;
    Date createdAt;
    std::vector<Archive> archives;

    // Throws KORVELBackupError::invalidManifest: "Unsupported backup set." for another schema or
    // format, no archive, more than 1000 or a second `settings` one; "The backup set contains an
    // invalid or duplicate archive record." unless every name ends in ".zip" (any case), does not
    // begin with ".", holds no "/", "\" or NUL, has at most 255 UTF-8 bytes and is unique after
    // NFC and lower-casing, every size is 1 to 256 GiB and every digest 64 of 0-9 a-f.
    void validate() const;

    // The fingerprint of an archive open in `reader`, whose `inspect()` gave `entries`: the
    // archive's file name, `kind`, the size the reader measured and the SHA-256 of the inner
    // manifest ("KORVEL-Model-Backup/manifest.json" or "KORVEL-System-Settings-Backup/
    // manifest.json", exactly). Throws invalidManifest "The archive does not contain the expected
    // backup manifest." when that member is missing, a folder, empty or above the reader's
    // `jsonBytes`; the reader's streaming errors pass through.
    static Archive fingerprint(const std::filesystem::path& archive, Kind kind, KORVELBoundedBackupArchive& reader,
                               const std::vector<KORVELBoundedBackupArchive::Entry>& entries);

    friend bool operator==(const KORVELBackupSetManifest&, const KORVELBackupSetManifest&) = default;
};

template <>
struct EnumCoding<KORVELBackupSetManifest::Kind> {
    static constexpr std::array<std::pair<KORVELBackupSetManifest::Kind, std::string_view>, 2> cases{{
        {KORVELBackupSetManifest::Kind::model, "model"},
        {KORVELBackupSetManifest::Kind::settings, "settings"},
    }};
};

JSON toJSON(const KORVELBackupSetManifest::Archive& archive);
void fromJSON(const JSON& json, KORVELBackupSetManifest::Archive& out);
JSON toJSON(const KORVELBackupSetManifest& manifest);
void fromJSON(const JSON& json, KORVELBackupSetManifest& out);

}  // namespace korvel

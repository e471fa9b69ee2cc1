#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "KORVELCore/Stores/SessionStoreSchema.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Brings an on-disk session store written by an older schema version up to the current one.
// Stateless and synchronous; the repository calls it before it opens the store, under its own
// lock, so no other connection of this process uses the store meanwhile.
struct SessionStoreMigration {
    // Fixed whatever the source version is.
    static constexpr std::string_view temporaryStoreMarker = ".KORVELModelV6-";

    // "." + the store's file name + ".KORVELModelV6-" + the identifier, in the store's folder.
    static std::filesystem::path temporaryStorePath(const std::filesystem::path& store, const UUID& identifier);

    // The schema version (1…11) the stored schema matches, newest first, each version's model
    // built afresh; nothing when it matches none.
    static std::optional<int> storedVersion(const StoredSchema& stored);

    // First removes what earlier attempts left beside the store: temporary stores of this store
    // (the marker and a UUID after its name) and their "-shm", "-wal" and "-journal" files, which a
    // migration killed part-way leaves for good. The work runs under an exclusive lock on the
    // store's folder, so a migration of another process or repository is never cleaned away while
    // it runs; where that lock cannot be had, nothing is removed.
    //
    // Then does nothing when no file exists, when the file holds no tables yet (an interrupted
    // creation; the load creates the schema) or when it is current. Otherwise copies every record
    // into a temporary store in the current version and puts that in place of the old store
    // through SQLite's backup, so the store's own write-ahead log stays consistent. The temporary
    // store and its "-shm", "-wal" and "-journal" files are removed whatever happens, ignoring
    // failures.
    // Throws SQLiteError (the store's metadata unreadable: SQLITE_NOTADB for a file that is no
    // database, which stays untouched; a failed copy or replacement) or
    // CoreDataSessionRepositoryError::unsupportedStoreModel (no version matches; nothing written).
    static void migrateLegacyStoreIfNeeded(const std::filesystem::path& store, int busyTimeoutMilliseconds);
};

}  // namespace korvel

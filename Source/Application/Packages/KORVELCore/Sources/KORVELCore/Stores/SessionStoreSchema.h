#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Stores/SQLiteDatabase.h"

namespace korvel {

// What a session store file says about its own schema: the metadata rows written with it and the
// tables SQLite actually holds.
struct StoredSchema {
    struct Column {
        std::string name;
        std::string declaredType;
        bool notNull = false;
        friend bool operator==(const Column&, const Column&) = default;
    };
    struct Table {
        std::vector<Column> columns;
        bool hasUniqueIndexOnID = false;
    };

    std::map<std::string, std::string, std::less<>> metadata;
    std::map<std::string, Table, std::less<>> tables;

    std::optional<std::string> versionIdentifier() const;
};

// The SQLite form of a StoreModel. Each entity is one table (columns in attribute order, a unique
// index on `id`), and the metadata table records the version name and, per entity, a signature:
// the SHA-256 of the entity's name and each attribute's name, type and optionality. Defaults are
// left out of the signature, as they never tell two versions apart. Stateless.
struct SessionStoreSchema {
    static constexpr std::string_view metadataTable = "KORVELStoreMetadata";
    static constexpr std::string_view versionIdentifierKey = "versionIdentifier";
    // Followed by the entity name.
    static constexpr std::string_view entitySignatureKeyPrefix = "entitySignature.";

    static std::string entitySignature(const StoreEntity& entity);
    static std::string_view declaredType(StoreAttributeType type);
    static std::string createTableSQL(const StoreEntity& entity);

    // Creates the tables, indexes and metadata of `model` in an empty database. The caller holds
    // the transaction. Throws SQLiteError.
    static void create(SQLiteDatabase& database, const StoreModel& model);

    // Reads the metadata and the table layout. Fails with SQLite's own error for a file that is
    // not a database (SQLITE_NOTADB) or holds no metadata table.
    static StoredSchema read(SQLiteDatabase& database);

    // True when the metadata carries exactly the model's entity signatures and the tables match
    // the model column by column, with the unique index on `id` in place.
    static bool isCompatible(const StoreModel& model, const StoredSchema& stored);
};

}  // namespace korvel

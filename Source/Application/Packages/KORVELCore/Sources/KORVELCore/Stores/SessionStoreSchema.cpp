/*
 * Turns a store model into SQLite tables, reads the layout of an existing database back, and
 * decides whether the two agree. Writing and checking share the same signature and declared-type
 * functions, so a change to either makes databases written earlier stop matching. The check needs
 * no database: it works on the snapshot that reading produced. It weighs two independent
 * witnesses, the recorded signatures and the actual columns and indexes, and both must fit.
 */
#include "KORVELCore/Stores/SessionStoreSchema.h"

#include <sqlite3.h>

#include "KORVELPlatform/SHA256.h"

namespace korvel {

// Empty when the metadata has no such row. isCompatible() does not look at this name; it judges by
// signatures and layout.
std::optional<std::string> StoredSchema::versionIdentifier() const {
    const auto found = metadata.find(SessionStoreSchema::versionIdentifierKey);
    if (found == metadata.end()) return std::nullopt;
    return found->second;
}

// Attributes are hashed in model order, so reordering them changes the result. For SessionRecord
// the input begins with entity, SessionRecord, attribute, id, 1100, required, each followed by one
// NUL. Uniqueness constraints are not hashed either; isCompatible() checks the index on `id`
// separately.
std::string SessionStoreSchema::entitySignature(const StoreEntity& entity) {
    // NUL separates the parts: names never hold one, so two different schemas never hash the
    // same bytes.
    SHA256 hash;
    const auto part = [&hash](std::string_view text) {
        hash.update(text);
        // The explicit length is needed: read as a C string, "\0" would be empty and add no
        // separator.
        hash.update("\0", 1);
    };
    part("entity");
    part(entity.name);
    for (const auto& attribute : entity.properties) {
        part("attribute");
        part(attribute.name);
        part(std::to_string(static_cast<int>(attribute.type)));
        part(attribute.isOptional ? "optional" : "required");
    }
    return hash.finalizeHex();
}

// Several types share one declared type, so the column check alone can't tell a boolean from an
// integer64. The signature can, as it hashes the raw values 800 and 300.
std::string_view SessionStoreSchema::declaredType(StoreAttributeType type) {
    // Declared types pick SQLite's column affinity. UUIDs and payloads use BLOB, which converts
    // nothing, so a value of another type stays visible to the readers as that type.
    switch (type) {
    case StoreAttributeType::integer64:
    case StoreAttributeType::boolean: return "INTEGER";
    case StoreAttributeType::string: return "TEXT";
    case StoreAttributeType::date: return "REAL";
    case StoreAttributeType::binaryData:
    case StoreAttributeType::uuid: return "BLOB";
    }
    // Reached only by a value outside the enumerators.
    return "BLOB";
}

namespace {

// Doubles each single quote, so it's becomes 'it''s'. SQLite takes no bound parameters in a
// DEFAULT clause, so the text has to be written into the SQL.
std::string quotedLiteral(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted.push_back('\'');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// The leading space lets the caller append the clause directly. An unset default gives an empty
// string, and SQLite then uses NULL for an omitted column.
std::string defaultClause(const StoreAttributeDefault& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return " DEFAULT " + quotedLiteral(*text);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? " DEFAULT 1" : " DEFAULT 0";
    if (const auto* number = std::get_if<std::int64_t>(&value)) return " DEFAULT " + std::to_string(*number);
    return "";
}

// Built from the entity name alone, so it serves a single constraint per entity; a second one
// would ask for the same index name.
std::string uniqueIndexName(const StoreEntity& entity) { return entity.name + "_unique_id"; }

}  // namespace

// A required string with a default, such as the name of ProjectRecord, comes out as TEXT NOT NULL
// DEFAULT 'New Project'. No column is declared a primary key, which keeps SQLite's implicit rowid
// available for addressing rows.
std::string SessionStoreSchema::createTableSQL(const StoreEntity& entity) {
    std::string sql = "CREATE TABLE " + quotedIdentifier(entity.name) + " (";
    bool first = true;
    for (const auto& attribute : entity.properties) {
        if (!first) sql += ", ";
        first = false;
        sql += quotedIdentifier(attribute.name);
        sql += ' ';
        sql += declaredType(attribute.type);
        if (!attribute.isOptional) sql += " NOT NULL";
        sql += defaultClause(attribute.defaultValue);
    }
    sql += ")";
    return sql;
}

void SessionStoreSchema::create(SQLiteDatabase& database, const StoreModel& model) {
    // This table has to exist before the insert below is prepared. Without IF NOT EXISTS, a second
    // create() on the same database fails instead of mixing two schemas.
    database.execute("CREATE TABLE " + quotedIdentifier(metadataTable) + " (\"key\" TEXT PRIMARY KEY NOT NULL, \"value\" TEXT NOT NULL)");
    SQLiteStatement insert = database.prepare("INSERT INTO " + quotedIdentifier(metadataTable) + " (\"key\", \"value\") VALUES (?, ?)");
    const auto record = [&insert](std::string_view key, std::string_view value) {
        // One statement serves all rows; SQLite refuses new bindings on a statement that has been
        // stepped and not reset.
        insert.reset();
        insert.bindText(1, key);
        insert.bindText(2, value);
        insert.run();
    };
    // "key" is the primary key, so only one version name fits; makeModel() sets exactly one.
    for (const auto& version : model.versionIdentifiers) record(versionIdentifierKey, version);
    for (const auto& entity : model.entities) {
        database.execute(createTableSQL(entity));
        for (const auto& constraint : entity.uniquenessConstraints) {
            std::string columns;
            for (const auto& name : constraint) {
                if (!columns.empty()) columns += ", ";
                columns += quotedIdentifier(name);
            }
            database.execute("CREATE UNIQUE INDEX " + quotedIdentifier(uniqueIndexName(entity)) + " ON " +
                             quotedIdentifier(entity.name) + " (" + columns + ")");
        }
        record(std::string(entitySignatureKeyPrefix) + entity.name, entitySignature(entity));
    }
}

StoredSchema SessionStoreSchema::read(SQLiteDatabase& database) {
    StoredSchema stored;
    {
        SQLiteStatement rows = database.prepare("SELECT \"key\", \"value\" FROM " + quotedIdentifier(metadataTable));
        while (rows.step()) {
            // Rows whose key or value is not text are skipped. If that drops a signature,
            // isCompatible() sees a wrong count and answers false.
            if (rows.columnType(0) != SQLITE_TEXT || rows.columnType(1) != SQLITE_TEXT) continue;
            stored.metadata.emplace(rows.columnText(0), rows.columnText(1));
        }
    }
    // The underscore is a LIKE wildcard, so it is escaped to exclude only names that begin with
    // sqlite_. The metadata table is left out too, which lets the table count equal the entity
    // count.
    SQLiteStatement tables = database.prepare(
        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> ?");
    tables.bindText(1, metadataTable);
    SQLiteStatement columns = database.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info(?) ORDER BY cid");
    SQLiteStatement indexes = database.prepare("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1");
    SQLiteStatement indexColumns = database.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    while (tables.step()) {
        const std::string name = tables.columnText(0);
        StoredSchema::Table table;
        columns.reset();
        columns.bindText(1, name);
        while (columns.step()) {
            table.columns.push_back({columns.columnText(0), columns.columnText(1), columns.columnInt64(2) != 0});
        }
        indexes.reset();
        indexes.bindText(1, name);
        while (indexes.step()) {
            indexColumns.reset();
            indexColumns.bindText(1, indexes.columnText(0));
            std::vector<std::string> indexed;
            while (indexColumns.step()) indexed.push_back(indexColumns.columnText(0));
            // Only an index on `id` alone counts: a unique index on id and title together would
            // still allow repeated ids.
            if (indexed == std::vector<std::string>{"id"}) table.hasUniqueIndexOnID = true;
        }
        stored.tables.emplace(name, std::move(table));
    }
    return stored;
}

bool SessionStoreSchema::isCompatible(const StoreModel& model, const StoredSchema& stored) {
    std::size_t signatureCount = 0;
    for (const auto& [key, value] : stored.metadata) {
        if (key.starts_with(entitySignatureKeyPrefix)) ++signatureCount;
    }
    // Equal counts, together with finding every entity below, rule out surplus tables and
    // signatures. A version 11 model needs three of each; other metadata keys are ignored.
    if (signatureCount != model.entities.size() || stored.tables.size() != model.entities.size()) return false;
    for (const auto& entity : model.entities) {
        const auto signature = stored.metadata.find(std::string(entitySignatureKeyPrefix) + entity.name);
        if (signature == stored.metadata.end() || signature->second != entitySignature(entity)) return false;
        const auto table = stored.tables.find(entity.name);
        if (table == stored.tables.end() || !table->second.hasUniqueIndexOnID) return false;
        // Must come before the loop, which indexes the stored columns by the model's positions.
        if (table->second.columns.size() != entity.properties.size()) return false;
        for (std::size_t index = 0; index < entity.properties.size(); ++index) {
            const auto& attribute = entity.properties[index];
            const StoredSchema::Column expected{attribute.name, std::string(declaredType(attribute.type)), !attribute.isOptional};
            if (table->second.columns[index] != expected) return false;
        }
    }
    return true;
}

}  // namespace korvel

/*
 * Translates record requests into SQL on one open database, using the model as the list of
 * permitted names. Each operation first resolves the entity, then builds its text from checked
 * names with placeholders, and binds the values in the same order the placeholders were written.
 * Reading and binding mirror each other by storage class, so a value keeps its kind on the way in
 * and out. Rows read carry their rowid, which is what later updates and single deletions use to
 * address them.
 */
#include "KORVELCore/Stores/SessionStoreTransaction.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace korvel {

// The last branch takes whatever alternative remains and needs a `bytes` member, so adding an
// unrelated alternative to StoredValue fails to compile here until it gets a branch.
void bindStoredValue(SQLiteStatement& statement, int index, const StoredValue& value) {
    std::visit(
        [&](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::monostate>) statement.bindNull(index);
            else if constexpr (std::is_same_v<Held, std::int64_t>) statement.bindInt64(index, held);
            else if constexpr (std::is_same_v<Held, double>) statement.bindDouble(index, held);
            else if constexpr (std::is_same_v<Held, std::string>) statement.bindText(index, held);
            else statement.bindBlob(index, held.bytes);
        },
        value);
}

// Follows the type of the value in this row, not the column's declared type, so text sitting in a
// BLOB column comes back as text. NULL lands in the default case.
StoredValue readStoredValue(const SQLiteStatement& statement, int column) {
    switch (statement.columnType(column)) {
    case SQLITE_INTEGER: return statement.columnInt64(column);
    case SQLITE_FLOAT: return statement.columnDouble(column);
    case SQLITE_TEXT: return statement.columnText(column);
    case SQLITE_BLOB: return StoredBlob{statement.columnBlob(column)};
    default: return std::monostate{};
    }
}

// Turns the model's null result into an exception, so callers can use the reference at once. It
// points into the model, which must outlive the transaction.
const StoreEntity& SessionStoreTransaction::entity(const std::string& entityName) const {
    const StoreEntity* found = model_.entity(entityName);
    if (found == nullptr) throw std::invalid_argument("unknown entity " + entityName);
    return *found;
}

std::vector<StoredRecord> SessionStoreTransaction::fetch(const StoreFetchRequest& request) {
    const StoreEntity& described = entity(request.entityName);
    std::string sql = "SELECT ";
    for (const auto& property : described.properties) {
        sql += quotedIdentifier(property.name);
        sql += ", ";
    }
    // rowid goes last, so the attribute columns keep the index of their property and rowid sits at
    // properties.size().
    sql += "rowid FROM " + quotedIdentifier(described.name);

    // Holds pointers in the order of the question marks, the id first and then the alternatives.
    // They point to the local below and into the request, both of which live until binding is
    // done.
    std::vector<const StoredValue*> bound;
    std::string conditions;
    if (request.matchingID) conditions = "\"id\" = ?";
    const StoredValue matchingIDValue = request.matchingID ? storedValue(*request.matchingID) : StoredValue{};
    if (request.matchingID) bound.push_back(&matchingIDValue);
    if (!request.matchingAny.empty()) {
        std::string any;
        for (const auto& [name, value] : request.matchingAny) {
            if (described.attribute(name) == nullptr) throw std::invalid_argument("unknown attribute " + name);
            if (!any.empty()) any += " OR ";
            // `IS` compares without affinity conversions of the bound value; NULL matches NULL.
            any += quotedIdentifier(name) + " IS ?";
            bound.push_back(&value);
        }
        if (!conditions.empty()) conditions += " AND ";
        // The parentheses matter because AND binds tighter than OR. With an id and two
        // alternatives the filter reads "id" = ? AND (a IS ? OR b IS ?); without them, a row
        // matching only b would pass with any id.
        conditions += "(" + any + ")";
    }
    if (!conditions.empty()) sql += " WHERE " + conditions;
    if (request.sortAttribute) {
        // The sort name becomes SQL text and can't be bound, so it must be a known attribute.
        if (described.attribute(*request.sortAttribute) == nullptr) {
            throw std::invalid_argument("unknown attribute " + *request.sortAttribute);
        }
        sql += " ORDER BY " + quotedIdentifier(*request.sortAttribute) + (request.sortAscending ? " ASC" : " DESC") +
               ", rowid ASC";
    } else {
        sql += " ORDER BY rowid ASC";
    }
    // A limit of 0 returns no rows, while an absent limit returns all of them.
    if (request.fetchLimit) sql += " LIMIT " + std::to_string(*request.fetchLimit);

    SQLiteStatement statement = database_.prepare(sql);
    for (std::size_t index = 0; index < bound.size(); ++index) bindStoredValue(statement, static_cast<int>(index + 1), *bound[index]);
    // One copy of the description is shared by all records of this fetch, so they stay usable
    // after the transaction and its model are gone.
    const auto shared = std::make_shared<const StoreEntity>(described);
    const int columns = static_cast<int>(described.properties.size());
    std::vector<StoredRecord> records;
    while (statement.step()) {
        std::vector<StoredValue> values;
        values.reserve(described.properties.size());
        for (int column = 0; column < columns; ++column) values.push_back(readStoredValue(statement, column));
        records.emplace_back(shared, std::move(values), statement.columnInt64(columns));
    }
    return records;
}

void SessionStoreTransaction::insert(const std::string& entityName, const std::vector<std::pair<std::string, StoredValue>>& values) {
    const StoreEntity& described = entity(entityName);
    std::string names;
    std::string placeholders;
    // Names and placeholders grow in step, and the binding loop walks the same vector, so value n
    // meets column n.
    for (const auto& [name, value] : values) {
        if (described.attribute(name) == nullptr) throw std::invalid_argument("unknown attribute " + name);
        if (!names.empty()) {
            names += ", ";
            placeholders += ", ";
        }
        names += quotedIdentifier(name);
        placeholders += '?';
    }
    // SQLite has no form with empty column and value lists, hence DEFAULT VALUES. Passing an
    // explicit null differs from leaving an attribute out: a null title breaks NOT NULL, an
    // omitted one becomes New Session.
    const std::string sql = values.empty()
                                ? "INSERT INTO " + quotedIdentifier(described.name) + " DEFAULT VALUES"
                                : "INSERT INTO " + quotedIdentifier(described.name) + " (" + names + ") VALUES (" + placeholders + ")";
    SQLiteStatement statement = database_.prepare(sql);
    int index = 1;
    for (const auto& entry : values) bindStoredValue(statement, index++, entry.second);
    statement.run();
}

bool SessionStoreTransaction::update(const std::string& entityName, std::int64_t rowID,
                                     const std::vector<std::pair<std::string, StoredValue>>& values) {
    const StoreEntity& described = entity(entityName);
    // An UPDATE needs at least one assignment, so with nothing to set only the row's existence is
    // tested.
    if (values.empty()) {
        SQLiteStatement exists = database_.prepare("SELECT 1 FROM " + quotedIdentifier(described.name) + " WHERE rowid = ?1");
        exists.bindInt64(1, rowID);
        return exists.step();
    }
    std::string assignments;
    for (const auto& [name, value] : values) {
        if (described.attribute(name) == nullptr) throw std::invalid_argument("unknown attribute " + name);
        if (!assignments.empty()) assignments += ", ";
        assignments += quotedIdentifier(name) + " = ?";
    }
    SQLiteStatement statement =
        database_.prepare("UPDATE " + quotedIdentifier(described.name) + " SET " + assignments + " WHERE rowid = ?");
    int index = 1;
    for (const auto& entry : values) bindStoredValue(statement, index++, entry.second);
    // After the loop, index is one past the last value: with two assignments they take 1 and 2,
    // and rowid takes 3.
    statement.bindInt64(index, rowID);
    statement.run();
    // SQLite counts matched rows even when the new values equal the old ones, so false means no
    // such row. The count belongs to the latest statement on the connection, so it must be read
    // before another one changes rows.
    return sqlite3_changes64(database_.handle()) > 0;
}

bool SessionStoreTransaction::deleteRecord(const std::string& entityName, std::int64_t rowID) {
    const StoreEntity& described = entity(entityName);
    SQLiteStatement statement = database_.prepare("DELETE FROM " + quotedIdentifier(described.name) + " WHERE rowid = ?1");
    statement.bindInt64(1, rowID);
    statement.run();
    return sqlite3_changes64(database_.handle()) > 0;
}

// Matches the blob form made by storedValue(), so an id held as text is not found. Zero is a
// normal result.
std::size_t SessionStoreTransaction::deleteRecords(const std::string& entityName, const UUID& id) {
    const StoreEntity& described = entity(entityName);
    SQLiteStatement statement = database_.prepare("DELETE FROM " + quotedIdentifier(described.name) + " WHERE \"id\" = ?1");
    bindStoredValue(statement, 1, storedValue(id));
    statement.run();
    return static_cast<std::size_t>(sqlite3_changes64(database_.handle()));
}

}  // namespace korvel

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Stores/SQLiteDatabase.h"
#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Stores/StoredRecord.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Which rows of one entity to read.
struct StoreFetchRequest {
    std::string entityName;
    // Only the rows whose `id` holds exactly these 16 bytes.
    std::optional<UUID> matchingID;
    // Sorted by this attribute; ties keep insertion order. Unsorted rows come in insertion order.
    std::optional<std::string> sortAttribute;
    bool sortAscending = true;
    std::optional<std::size_t> fetchLimit;
    // Only the rows in which at least one of these attributes holds exactly this value (same
    // storage class, same bytes); together with `matchingID` when both are given. Empty: no filter.
    std::vector<std::pair<std::string, StoredValue>> matchingAny;
};

// Record access inside one transaction of the session store (see
// CoreDataSessionRepository::performRead/performWrite). Entity and attribute names are checked
// against the model, so only model identifiers ever reach SQL text; values are always bound.
// Valid only during the callback that received it.
class SessionStoreTransaction final {
public:
    SessionStoreTransaction(SQLiteDatabase& database, const StoreModel& model) : database_(database), model_(model) {}

    // Throws std::invalid_argument for a name the model does not know, SQLiteError for the store.
    std::vector<StoredRecord> fetch(const StoreFetchRequest& request);

    // Inserts one row holding only the given attributes; the others take their defaults (or NULL).
    // A missing required value or a repeated `id` fails with SQLite's constraint error.
    void insert(const std::string& entityName, const std::vector<std::pair<std::string, StoredValue>>& values);

    // Sets the given attributes of the row with this rowid (StoredRecord::rowID); the others keep
    // their values. Returns false when no such row exists.
    bool update(const std::string& entityName, std::int64_t rowID, const std::vector<std::pair<std::string, StoredValue>>& values);

    // Removes every row of the entity whose `id` is `id`; returns how many went.
    std::size_t deleteRecords(const std::string& entityName, const UUID& id);
    // Removes the one row with this rowid; returns whether it existed.
    bool deleteRecord(const std::string& entityName, std::int64_t rowID);

    SQLiteDatabase& database() { return database_; }
    const StoreModel& model() const { return model_; }

private:
    const StoreEntity& entity(const std::string& entityName) const;

    SQLiteDatabase& database_;
    const StoreModel& model_;
};

// Binds a stored value to a statement parameter (counting from 1).
void bindStoredValue(SQLiteStatement& statement, int index, const StoredValue& value);
// Reads a column by its storage class.
StoredValue readStoredValue(const SQLiteStatement& statement, int column);

}  // namespace korvel

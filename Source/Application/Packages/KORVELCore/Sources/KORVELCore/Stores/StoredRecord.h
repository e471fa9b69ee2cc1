#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Stores/SessionStoreModel.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// Bytes of a BLOB column, kept apart from TEXT so a reader can tell them from a string.
struct StoredBlob {
    std::string bytes;
    friend bool operator==(const StoredBlob&, const StoredBlob&) = default;
};

// One column value exactly as SQLite holds it (by its storage class, not by the declared type):
// NULL, INTEGER, REAL, TEXT or BLOB.
using StoredValue = std::variant<std::monostate, std::int64_t, double, std::string, StoredBlob>;

// The stored forms of the model's attribute types: UUID as 16 bytes, Date as REAL seconds since
// 2001, Boolean as 0/1.
StoredValue storedValue(const UUID& id);
StoredValue storedValue(const Date& date);
StoredValue storedBoolean(bool flag);
StoredValue storedBytes(std::string bytes);

// One raw row of an entity, with every attribute of the entity in model order. The typed readers
// answer nothing when the attribute is unknown, NULL, or holds a value of another storage class;
// the record mappings decide what "missing" means for each attribute.
class StoredRecord final {
public:
    StoredRecord(std::shared_ptr<const StoreEntity> entity, std::vector<StoredValue> values, std::int64_t rowID = 0);

    const StoreEntity& entity() const { return *entity_; }
    // SQLite's rowid of the row, which tells apart rows that share an `id`; 0 when not fetched.
    std::int64_t rowID() const { return rowID_; }
    const std::vector<StoredValue>& values() const { return values_; }

    // The raw value, or nullptr when the entity has no such attribute.
    const StoredValue* value(std::string_view attribute) const;
    bool isMissing(std::string_view attribute) const;

    std::optional<UUID> uuid(std::string_view attribute) const;
    std::optional<Date> date(std::string_view attribute) const;
    std::optional<bool> boolean(std::string_view attribute) const;
    std::optional<std::int64_t> integer64(std::string_view attribute) const;
    std::optional<std::string> string(std::string_view attribute) const;
    std::optional<std::string> bytes(std::string_view attribute) const;

private:
    std::shared_ptr<const StoreEntity> entity_;
    std::vector<StoredValue> values_;
    std::int64_t rowID_ = 0;
};

}  // namespace korvel

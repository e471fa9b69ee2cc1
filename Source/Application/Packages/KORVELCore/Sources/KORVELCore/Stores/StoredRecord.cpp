/*
 * Converts between application values and SQLite's storage classes, and gives typed access to one
 * fetched row. Each typed reader finds its attribute by name and returns nothing when the name is
 * unknown, the value is null or the kind does not fit, so damaged rows surface as absent values,
 * not exceptions.
 */
#include "KORVELCore/Stores/StoredRecord.h"

#include <algorithm>

namespace korvel {

StoredValue storedValue(const UUID& id) {
    return StoredBlob{std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size())};
}

StoredValue storedValue(const Date& date) { return date.timeIntervalSinceReferenceDate; }
StoredValue storedBoolean(bool flag) { return std::int64_t{flag ? 1 : 0}; }
// The StoredBlob wrapper makes these bytes bind as BLOB; a bare string would bind as TEXT, and
// bytes() would not return it.
StoredValue storedBytes(std::string bytes) { return StoredBlob{std::move(bytes)}; }

StoredRecord::StoredRecord(std::shared_ptr<const StoreEntity> entity, std::vector<StoredValue> values, std::int64_t rowID)
    : entity_(std::move(entity)), values_(std::move(values)), rowID_(rowID) {
    // Keeps one value per property, which value() relies on when it indexes. Uses the member
    // because the parameter has been moved from; the entity must not be null.
    values_.resize(entity_->properties.size());
}

// Null means the entity has no such attribute; a stored NULL gives a pointer to a monostate
// instead. The pointer leads into this record.
const StoredValue* StoredRecord::value(std::string_view attribute) const {
    const auto& properties = entity_->properties;
    for (std::size_t index = 0; index < properties.size(); ++index) {
        if (properties[index].name == attribute) return &values_[index];
    }
    return nullptr;
}

bool StoredRecord::isMissing(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    return found == nullptr || std::holds_alternative<std::monostate>(*found);
}

std::optional<UUID> StoredRecord::uuid(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    const auto* blob = found ? std::get_if<StoredBlob>(found) : nullptr;
    // The length check guards the copy below, which writes as many bytes as the blob holds.
    if (blob == nullptr || blob->bytes.size() != 16) return std::nullopt;
    UUID id;
    std::copy(blob->bytes.begin(), blob->bytes.end(), reinterpret_cast<char*>(id.bytes.data()));
    return id;
}

std::optional<Date> StoredRecord::date(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    if (found == nullptr) return std::nullopt;
    if (const auto* seconds = std::get_if<double>(found)) return Date{*seconds};
    // REAL affinity turns a whole number written by another tool into REAL on the way in, but a
    // value can still come back as INTEGER from a table written without that affinity.
    if (const auto* whole = std::get_if<std::int64_t>(found)) return Date{static_cast<double>(*whole)};
    return std::nullopt;
}

// Any nonzero integer is true, so 2 reads as true, while a REAL 1.0 yields nothing.
std::optional<bool> StoredRecord::boolean(std::string_view attribute) const {
    const auto number = integer64(attribute);
    if (!number) return std::nullopt;
    return *number != 0;
}

std::optional<std::int64_t> StoredRecord::integer64(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    const auto* number = found ? std::get_if<std::int64_t>(found) : nullptr;
    if (number == nullptr) return std::nullopt;
    return *number;
}

std::optional<std::string> StoredRecord::string(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    const auto* text = found ? std::get_if<std::string>(found) : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

// An empty blob gives an empty string, distinct from nothing, which stands for NULL, text or an
// unknown name.
std::optional<std::string> StoredRecord::bytes(std::string_view attribute) const {
    const StoredValue* found = value(attribute);
    const auto* blob = found ? std::get_if<StoredBlob>(found) : nullptr;
    if (blob == nullptr) return std::nullopt;
    return blob->bytes;
}

}  // namespace korvel

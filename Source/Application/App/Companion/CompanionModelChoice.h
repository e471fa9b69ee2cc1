#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The model a companion character talks through: a Local catalogue model at exactly one
// revision, or a model of a Client connection. A plain value; two choices are equal when the
// case and every field are equal.
struct CompanionModelChoice {
    enum class Kind { local, provider };

    Kind kind = Kind::local;
    std::string id;        // local: the catalogue identifier
    std::string revision;  // local: the pinned revision
    UUID connectionID;     // provider: the Client connection
    std::string modelID;   // provider: the model as the provider names it

    static CompanionModelChoice local(std::string id, std::string revision);
    static CompanionModelChoice provider(UUID connectionID, std::string modelID);

    // Not blank once trimmed, at most 512 UTF-8 bytes untrimmed, and no control or format scalar
    // (general categories Cc and Cf) anywhere.
    static bool validIdentifier(std::string_view text);
    // Every identifier of the choice's case keeps the rule above.
    bool isValid() const;

    // The stable text key of the choice, unambiguous whatever the identifiers hold:
    // "local:<UTF-8 byte count of id>:<id>:<revision>" or
    // "provider:<connection UUID, upper case>:<modelID>".
    std::string selectionID() const;

    friend bool operator==(const CompanionModelChoice& a, const CompanionModelChoice& b);
};

// One key naming the case, holding that case's fields: {"local": {"id", "revision"}} or
// {"provider": {"connectionID", "modelID"}}. Reading looks only at those two keys and needs
// exactly one of them (typeMismatch "Invalid number of keys found, expected one."); the fields
// inside are required. The identifier rule is not applied here.
JSON toJSON(const CompanionModelChoice& choice);
void fromJSON(const JSON& json, CompanionModelChoice& out);

}  // namespace korvel

// The case index (0 local, 1 provider), then the case's fields in declaration order.
template <>
struct std::hash<korvel::CompanionModelChoice> {
    std::size_t operator()(const korvel::CompanionModelChoice& choice) const noexcept;
};

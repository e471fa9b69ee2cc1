#pragma once

#include <cstddef>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// A Notebook: a named group of Sessions. `id` and `createdAt` are fixed once created.
struct KORVELProject {
    UUID id;
    std::string name;
    Date createdAt;
    Date updatedAt;

    // Every field; the name by canonical equivalence.
    friend bool operator==(const KORVELProject& a, const KORVELProject& b);
};

// All four keys required and always written.
JSON toJSON(const KORVELProject& project);
void fromJSON(const JSON& json, KORVELProject& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELProject> {
    std::size_t operator()(const korvel::KORVELProject& project) const;
};

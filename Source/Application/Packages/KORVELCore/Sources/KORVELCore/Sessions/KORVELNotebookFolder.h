#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// A named, ordered place inside a Notebook, at its top level when `parentFolderID` is absent.
// `id`, `notebookID` and `createdAt` are fixed once created. The record keeps no rule between
// folders; the code that edits them keeps parents and ordering consistent.
struct KORVELNotebookFolder {
    UUID id;
    UUID notebookID;
    std::optional<UUID> parentFolderID;
    std::string name;
    std::int64_t sortOrder = 0;  // position among its siblings
    Date createdAt;
    Date updatedAt;

    // Every field; the name by canonical equivalence.
    friend bool operator==(const KORVELNotebookFolder& a, const KORVELNotebookFolder& b);
};

// Every key required and always written, except "parentFolderID", left out when absent.
JSON toJSON(const KORVELNotebookFolder& folder);
void fromJSON(const JSON& json, KORVELNotebookFolder& out);

}  // namespace korvel

template <>
struct std::hash<korvel::KORVELNotebookFolder> {
    std::size_t operator()(const korvel::KORVELNotebookFolder& folder) const;
};

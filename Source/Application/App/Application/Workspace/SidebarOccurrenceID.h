#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>

#include "KORVELCore/Foundation/UUID.h"
#include "KORVELPlatform/HashCombine.h"

namespace korvel {

// One appearance of a Session in the sidebar. A Session can be listed several times at once (in
// Pinned, in its Notebook or Folder, in History; or only in Archive), so each listing needs an
// identity of its own while the selection still names the Session. Pure value.
struct SidebarOccurrenceID {
    // The place in the sidebar. Two places are equal when their cases are and, for a Notebook or
    // a Folder, their identifiers are.
    class Location {
    public:
        enum class Case { pinned, history, archive, notebook, folder };

        static Location pinned() { return Location(Case::pinned, std::nullopt); }
        static Location history() { return Location(Case::history, std::nullopt); }
        static Location archive() { return Location(Case::archive, std::nullopt); }
        // A Notebook's top level.
        static Location notebook(const UUID& notebookID) { return Location(Case::notebook, notebookID); }
        // Inside a Folder.
        static Location folder(const UUID& folderID) { return Location(Case::folder, folderID); }

        Case kind() const { return case_; }
        // The Notebook's or the Folder's identifier; none for the three sections.
        const std::optional<UUID>& identifier() const { return identifier_; }

        friend bool operator==(const Location&, const Location&) = default;
        friend auto operator<=>(const Location&, const Location&) = default;

    private:
        Location(Case kind, std::optional<UUID> identifier) : case_(kind), identifier_(identifier) {}
        Case case_;
        std::optional<UUID> identifier_;
    };

    Location location;
    UUID sessionID;

    friend bool operator==(const SidebarOccurrenceID&, const SidebarOccurrenceID&) = default;
    friend auto operator<=>(const SidebarOccurrenceID&, const SidebarOccurrenceID&) = default;
};

}  // namespace korvel

template <>
struct std::hash<korvel::SidebarOccurrenceID::Location> {
    std::size_t operator()(const korvel::SidebarOccurrenceID::Location& location) const noexcept {
        const std::size_t kind = static_cast<std::size_t>(location.kind());
        return location.identifier() ? korvel::hashCombine(kind, std::hash<korvel::UUID>()(*location.identifier())) : kind;
    }
};

template <>
struct std::hash<korvel::SidebarOccurrenceID> {
    std::size_t operator()(const korvel::SidebarOccurrenceID& occurrence) const noexcept {
        return korvel::hashCombine(std::hash<korvel::SidebarOccurrenceID::Location>()(occurrence.location),
                                   std::hash<korvel::UUID>()(occurrence.sessionID));
    }
};

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// One row of the sidebar: the few fields of a Session the sidebar shows and groups by. Its
// `updatedAt` is the Session's last accepted activity, not the stored `updatedAt`.
struct SidebarSession {
    UUID id;
    std::string title;
    bool isPinned = false;
    bool isArchived = false;
    std::optional<UUID> projectID;
    std::optional<UUID> folderID;
    Date updatedAt;
    // Stamped anew (`nextRevision`) whenever the functions below make the row or change what it
    // reads, so two rows with one revision other than 0 read the same and a reader that kept a
    // copy can skip comparing them. 0 is unknown (a row made elsewhere). Whoever changes another
    // field must stamp a new one or set 0. Not part of what the row reads (`==` leaves it out).
    std::uint64_t revision = 0;

    // The rows in sidebar order (SidebarRowOrder.h), a stable sort.
    static std::vector<SidebarSession> ordered(std::vector<SidebarSession> rows);

    // A revision never handed out before in this process; any thread.
    static std::uint64_t nextRevision();

    friend bool operator==(const SidebarSession& a, const SidebarSession& b) {
        return a.id == b.id && a.title == b.title && a.isPinned == b.isPinned && a.isArchived == b.isArchived &&
               a.projectID == b.projectID && a.folderID == b.folderID && a.updatedAt == b.updatedAt;
    }
};

// Every Session, archived ones included, as sidebar rows: newest last accepted activity first,
// equal times by the identifiers' upper-case text, ascending. Pure; any thread.
std::vector<SidebarSession> sidebarProjection(const std::vector<KORVELSession>& sessions);

// Where each row of the projection comes from: its sort keys and its Session's index.
struct SidebarPlacement {
    Date updatedAt;
    UUID id;
    std::size_t index = 0;
};

// The projection's rows in sidebar order, as placements into `sessions`.
std::vector<SidebarPlacement> sidebarPlacements(const std::vector<KORVELSession>& sessions);

// Whether `rows` still match their Sessions one for one and still stand in sidebar order: the
// usual case after an edit the sidebar does not show, seen in one pass without sorting.
bool sidebarRowsStillMatch(const std::vector<KORVELSession>& sessions, const std::vector<SidebarSession>& rows);

// Whether `rows` are the projection of `sessions` placed by `order`. Compares without copying.
bool isSidebarProjection(const std::vector<SidebarSession>& rows, const std::vector<KORVELSession>& sessions,
                         const std::vector<SidebarPlacement>& order);

// Turns `rows` into the projection of `sessions` placed by `order`. A row whose Session kept its
// place, or moved by a few places, keeps its storage (its title is not copied again), so moving one
// Session to the top costs one title however many Sessions there are.
void projectSidebarRows(std::vector<SidebarSession>& rows, const std::vector<KORVELSession>& sessions,
                        const std::vector<SidebarPlacement>& order);

// Brings `rows` to the projection of `sessions` when it differs, and answers whether it did;
// `change` is called with the edit only then. `sources` holds per row the index of its Session
// at the last call: a hint, checked against the identifiers, that spares a lookup table while the
// Sessions keep their places (or all shift by one). Rows whose order keys stayed keep their order
// among themselves, so only the rows of Sessions whose last activity changed and new Sessions
// are sorted and merged in: a new user turn costs one pass over the rows, without sorting them
// all. Rows keep their storage; a row made or changed gets a new `revision`, the others keep theirs.
bool updateSidebarRows(const std::vector<SidebarSession>& rows, std::vector<std::size_t>& sources,
                       const std::vector<KORVELSession>& sessions,
                       const std::function<void(const std::function<void(std::vector<SidebarSession>&)>&)>& change);

// `updateSidebarRows` after a change of the Session at `index` alone, given the rows and `sources`
// that function left after the last change: only that Session's row is compared, and moved past
// the rows between its former place and its new one, which shift by one. Rows and hints that do
// not fit (another count, no row from that Session) get what `updateSidebarRows` does.
bool updateSidebarRow(const std::vector<SidebarSession>& rows, std::vector<std::size_t>& sources, const std::vector<KORVELSession>& sessions,
                      std::size_t index, const std::function<void(const std::function<void(std::vector<SidebarSession>&)>&)>& change);

// The projection, only when it differs from `current`. Comparing first, without copying any
// title, keeps a streamed edit of one Session cheap however many Sessions there are.
std::optional<std::vector<SidebarSession>> changedSidebarProjection(const std::vector<KORVELSession>& sessions,
                                                                    const std::vector<SidebarSession>& current);

}  // namespace korvel

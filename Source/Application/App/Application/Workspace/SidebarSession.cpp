#include "Application/Workspace/SidebarSession.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "Application/Workspace/CompanionSessionTitle.h"
#include "Application/Workspace/SidebarRowOrder.h"

namespace korvel {

namespace {

using Placement = SidebarPlacement;

// The sidebar's order of placements; the index keeps equal rows in their order, as a stable sort
// would.
bool placedBefore(const Placement& a, const Placement& b) {
    if (precedesInSidebar(a, b)) return true;
    if (precedesInSidebar(b, a)) return false;
    return a.index < b.index;
}

// Sidebar order as plain keys.
std::vector<Placement> sidebarOrder(const std::vector<KORVELSession>& sessions) {
    std::vector<Placement> order;
    order.reserve(sessions.size());
    for (std::size_t index = 0; index < sessions.size(); ++index) {
        order.push_back({CompanionSessionTitle::lastAcceptedActivity(sessions[index]), sessions[index].id, index});
    }
    std::sort(order.begin(), order.end(), placedBefore);
    return order;
}

bool matches(const SidebarSession& row, const KORVELSession& session, Date activity) {
    return row.id == session.id && row.updatedAt == activity && row.isPinned == session.isPinned &&
           row.isArchived == session.isArchived && row.projectID == session.projectID && row.folderID == session.folderID &&
           row.title == session.title;
}

std::vector<SidebarSession> rows(const std::vector<KORVELSession>& sessions, const std::vector<Placement>& order) {
    std::vector<SidebarSession> result;
    result.reserve(order.size());
    for (const Placement& placement : order) {
        const KORVELSession& session = sessions[placement.index];
        result.push_back(SidebarSession{session.id, session.title, session.isPinned, session.isArchived, session.projectID,
                                        session.folderID, placement.updatedAt});
    }
    return result;
}

// How far ahead a row is looked for among the former rows before its title is copied anew.
constexpr std::size_t reuseWindow = 4;

}  // namespace

std::vector<SidebarPlacement> sidebarPlacements(const std::vector<KORVELSession>& sessions) { return sidebarOrder(sessions); }

bool isSidebarProjection(const std::vector<SidebarSession>& rows, const std::vector<KORVELSession>& sessions,
                         const std::vector<SidebarPlacement>& order) {
    if (rows.size() != order.size()) return false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!matches(rows[i], sessions[order[i].index], order[i].updatedAt)) return false;
    }
    return true;
}

void projectSidebarRows(std::vector<SidebarSession>& rows, const std::vector<KORVELSession>& sessions,
                        const std::vector<SidebarPlacement>& order) {
    std::vector<SidebarSession> former = std::move(rows);
    rows.clear();
    rows.reserve(order.size());
    std::size_t next = 0;
    for (const Placement& placement : order) {
        const KORVELSession& session = sessions[placement.index];
        std::size_t found = next;
        while (found < former.size() && found < next + reuseWindow && former[found].id != session.id) ++found;
        if (found < former.size() && former[found].id == session.id) {
            SidebarSession& row = rows.emplace_back(std::move(former[found]));
            next = found + 1;
            if (row.title != session.title) row.title = session.title;
            row.isPinned = session.isPinned;
            row.isArchived = session.isArchived;
            row.projectID = session.projectID;
            row.folderID = session.folderID;
            row.updatedAt = placement.updatedAt;
        } else {
            rows.push_back(SidebarSession{session.id, session.title, session.isPinned, session.isArchived, session.projectID,
                                          session.folderID, placement.updatedAt});
        }
    }
}

std::vector<SidebarSession> SidebarSession::ordered(std::vector<SidebarSession> rows) {
    std::stable_sort(rows.begin(), rows.end(), precedesInSidebar<SidebarSession>);
    return rows;
}

std::vector<SidebarSession> sidebarProjection(const std::vector<KORVELSession>& sessions) {
    return rows(sessions, sidebarOrder(sessions));
}

bool sidebarRowsStillMatch(const std::vector<KORVELSession>& sessions, const std::vector<SidebarSession>& rows) {
    if (rows.size() != sessions.size()) return false;
    std::unordered_map<UUID, std::size_t> indexOf;
    indexOf.reserve(sessions.size());
    for (std::size_t index = 0; index < sessions.size(); ++index) indexOf.emplace(sessions[index].id, index);
    if (indexOf.size() != sessions.size()) return false;
    std::optional<Placement> previous;
    for (const SidebarSession& row : rows) {
        const auto found = indexOf.find(row.id);
        if (found == indexOf.end()) return false;
        const KORVELSession& session = sessions[found->second];
        const Placement placement{CompanionSessionTitle::lastAcceptedActivity(session), session.id, found->second};
        if (!matches(row, session, placement.updatedAt) || (previous && !placedBefore(*previous, placement))) return false;
        previous = placement;
    }
    return true;
}

std::optional<std::vector<SidebarSession>> changedSidebarProjection(const std::vector<KORVELSession>& sessions,
                                                                    const std::vector<SidebarSession>& current) {
    if (sidebarRowsStillMatch(sessions, current)) return std::nullopt;
    const std::vector<Placement> order = sidebarOrder(sessions);
    if (isSidebarProjection(current, sessions, order)) return std::nullopt;
    return rows(sessions, order);
}

}  // namespace korvel

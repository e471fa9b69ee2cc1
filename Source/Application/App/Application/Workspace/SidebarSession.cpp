#include "Application/Workspace/SidebarSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

// Identifiers compared as two words each: every row is compared on every rebuild.
bool same(const UUID& a, const UUID& b) {
    std::uint64_t words[4];
    std::memcpy(&words[0], a.bytes.data(), 16);
    std::memcpy(&words[2], b.bytes.data(), 16);
    return words[0] == words[2] && words[1] == words[3];
}

bool same(const std::optional<UUID>& a, const std::optional<UUID>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool matches(const SidebarSession& row, const KORVELSession& session, Date activity) {
    return same(row.id, session.id) && row.updatedAt == activity && row.isPinned == session.isPinned &&
           row.isArchived == session.isArchived && same(row.projectID, session.projectID) && same(row.folderID, session.folderID) &&
           row.title == session.title;
}

// Brings a row that stood for `session` to what it reads now; a new revision when it `differs`.
void refreshRow(SidebarSession& row, const KORVELSession& session, Date activity, bool differs) {
    if (differs) row.revision = SidebarSession::nextRevision();
    if (row.title != session.title) row.title = session.title;
    row.isPinned = session.isPinned;
    row.isArchived = session.isArchived;
    row.projectID = session.projectID;
    row.folderID = session.folderID;
    row.updatedAt = activity;
}

// The sidebar's order of (last activity, identifier, Session index) keys, as for placements; the
// identifiers are read only for equal times.
bool keyBefore(Date activity, const UUID& id, std::size_t index, Date otherActivity, const UUID& otherID, std::size_t otherIndex) {
    if (activity != otherActivity) return activity > otherActivity;
    if (id < otherID) return true;
    if (otherID < id) return false;
    return index < otherIndex;
}

std::vector<SidebarSession> rows(const std::vector<KORVELSession>& sessions, const std::vector<Placement>& order) {
    std::vector<SidebarSession> result;
    result.reserve(order.size());
    for (const Placement& placement : order) {
        const KORVELSession& session = sessions[placement.index];
        result.push_back(SidebarSession{session.id, session.title, session.isPinned, session.isArchived, session.projectID,
                                        session.folderID, placement.updatedAt, SidebarSession::nextRevision()});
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
            refreshRow(row, session, placement.updatedAt, !matches(row, session, placement.updatedAt));
        } else {
            rows.push_back(SidebarSession{session.id, session.title, session.isPinned, session.isArchived, session.projectID,
                                          session.folderID, placement.updatedAt, SidebarSession::nextRevision()});
        }
    }
}

std::uint64_t SidebarSession::nextRevision() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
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

namespace {

// Where a row comes from and goes in `updateSidebarRows`: its former row (or none for a new
// Session) and its Session with that Session's last activity. Small, since every pass over the
// rows walks these.
struct RowEntry {
    static constexpr std::uint32_t newRow = static_cast<std::uint32_t>(-1);
    Date updatedAt;
    std::uint32_t row = newRow;
    std::uint32_t index = 0;  // its Session
    // Whether the row reads differently from its Session now (always for a new one).
    bool differs = true;

    bool isNew() const { return row == newRow; }
};

// The buffers `updateSidebarRows` needs on every call, kept per thread so a call allocates and
// first touches nothing; one that runs while another on the same thread is still using them (an
// observer of the rows changing the Sessions) takes buffers of its own.
struct RowScratch {
    std::vector<RowEntry> kept;
    std::vector<RowEntry> moved;
    std::vector<RowEntry> order;
    std::vector<char> claimed;
    std::vector<SidebarSession> span;
    bool inUse = false;
};

class ScratchLease {
public:
    ScratchLease() : scratch_(shared().inUse ? own_ : shared()) { scratch_.inUse = true; }
    ~ScratchLease() { scratch_.inUse = false; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    RowScratch* operator->() { return &scratch_; }

private:
    static RowScratch& shared() {
        thread_local RowScratch scratch;
        return scratch;
    }
    RowScratch own_;
    RowScratch& scratch_;
};

}  // namespace

bool updateSidebarRows(const std::vector<SidebarSession>& rows, std::vector<std::size_t>& sources,
                       const std::vector<KORVELSession>& sessions,
                       const std::function<void(const std::function<void(std::vector<SidebarSession>&)>&)>& change) {
    using Entry = RowEntry;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const std::size_t count = sessions.size();
    ScratchLease scratch;
    std::vector<char>& claimed = scratch->claimed;
    claimed.assign(count, 0);
    std::unordered_map<UUID, std::size_t> indexOf;
    const auto lookup = [&](const UUID& id) -> std::size_t {
        if (indexOf.empty()) {
            indexOf.reserve(count);
            for (std::size_t index = 0; index < count; ++index) indexOf.emplace(sessions[index].id, index);
        }
        const auto found = indexOf.find(id);
        return found == indexOf.end() ? none : found->second;
    };
    std::vector<Entry>& kept = scratch->kept;
    std::vector<Entry>& moved = scratch->moved;
    kept.clear();
    moved.clear();
    kept.reserve(rows.size());
    std::ptrdiff_t shift = 0;
    // The Sessions lie far apart, their titles and the rows' titles elsewhere again: a pass over
    // thousands waits on memory at every row unless it asks for the ones a few rows ahead first
    // (the Session's fields read here, then, once those are near, both titles).
    constexpr std::size_t lookAhead = 24;
    const auto hinted = [&](std::size_t r) -> const KORVELSession* {
        if (r >= rows.size() || r >= sources.size()) return nullptr;
        const std::ptrdiff_t candidate = static_cast<std::ptrdiff_t>(sources[r]) + shift;
        return candidate >= 0 && static_cast<std::size_t>(candidate) < count ? &sessions[static_cast<std::size_t>(candidate)] : nullptr;
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (const KORVELSession* ahead = hinted(r + lookAhead)) {
            __builtin_prefetch(ahead);
            __builtin_prefetch(&ahead->folderID);
            __builtin_prefetch(&ahead->turns);
        }
        if (const KORVELSession* near = hinted(r + lookAhead / 2)) {
            __builtin_prefetch(near->title.data());
            __builtin_prefetch(rows[r + lookAhead / 2].title.data());
        }
        const SidebarSession& row = rows[r];
        std::size_t source = none;
        if (r < sources.size()) {
            // The hint, then the hint moved as the last one had to be.
            for (const std::ptrdiff_t offset : {shift, std::ptrdiff_t{0}, shift - 1, shift + 1}) {
                const std::ptrdiff_t candidate = static_cast<std::ptrdiff_t>(sources[r]) + offset;
                if (candidate >= 0 && static_cast<std::size_t>(candidate) < count && same(sessions[static_cast<std::size_t>(candidate)].id, row.id) &&
                    !claimed[static_cast<std::size_t>(candidate)]) {
                    source = static_cast<std::size_t>(candidate);
                    shift = offset;
                    break;
                }
            }
        }
        if (source == none) {
            source = lookup(row.id);
            if (source != none && claimed[source]) source = none;
            if (source != none && r < sources.size()) shift = static_cast<std::ptrdiff_t>(source) - static_cast<std::ptrdiff_t>(sources[r]);
        }
        if (source == none) continue;  // its Session is gone
        claimed[source] = 1;
        const KORVELSession& session = sessions[source];
        const Date activity = CompanionSessionTitle::lastAcceptedActivity(session);
        const bool differs = !matches(row, session, activity);
        (activity == row.updatedAt ? kept : moved)
            .push_back({activity, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(source), differs});
    }
    for (std::size_t index = 0; index < count; ++index) {
        if (claimed[index]) continue;
        moved.push_back({CompanionSessionTitle::lastAcceptedActivity(sessions[index]), Entry::newRow, static_cast<std::uint32_t>(index), true});
    }
    // The sidebar's order with the index breaking ties, as for placements; the identifier is read
    // only for equal times.
    const auto before = [&](const Entry& a, const Entry& b) {
        return keyBefore(a.updatedAt, sessions[a.index].id, a.index, b.updatedAt, sessions[b.index].id, b.index);
    };
    // The kept rows were in order and kept their keys; only the Sessions' own order among equal
    // keys (a repeated identifier) can have changed, and then everything is sorted.
    bool keptInOrder = true;
    for (std::size_t index = 1; index < kept.size() && keptInOrder; ++index) keptInOrder = before(kept[index - 1], kept[index]);
    std::vector<Entry>& order = scratch->order;
    order.clear();
    if (keptInOrder) {
        std::sort(moved.begin(), moved.end(), before);
        order.resize(kept.size() + moved.size());
        std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), order.begin(), before);
    } else {
        order.assign(kept.begin(), kept.end());
        order.insert(order.end(), moved.begin(), moved.end());
        std::sort(order.begin(), order.end(), before);
    }
    const auto keptAt = [](const Entry& entry, std::size_t index) { return !entry.isNew() && entry.row == index; };
    // The list changed where the row now at a place reads differently from the one there before
    // (not merely where a row moved or its Session changed: two Sessions with one identifier can
    // trade contents and places).
    bool changed = order.size() != rows.size();
    for (std::size_t index = 0; index < order.size() && !changed; ++index) {
        if (keptAt(order[index], index) && !order[index].differs) continue;
        changed = !matches(rows[index], sessions[order[index].index], order[index].updatedAt);
    }
    sources.resize(order.size());
    for (std::size_t index = 0; index < order.size(); ++index) sources[index] = order[index].index;
    if (!changed) return false;
    const auto refresh = [&](SidebarSession& row, const Entry& entry) {
        refreshRow(row, sessions[entry.index], entry.updatedAt, entry.differs);
    };
    change([&](std::vector<SidebarSession>& current) {
        const bool samePlaces = current.size() == order.size() &&
                                moved.end() == std::find_if(moved.begin(), moved.end(), [](const Entry& e) { return e.isNew(); });
        if (samePlaces) {
            // The same rows: only the span between the first and the last row out of place is
            // rearranged (a Session moving up shifts only the rows it passes), then the rows that
            // read differently are refreshed.
            std::size_t first = 0;
            while (first < order.size() && keptAt(order[first], first)) ++first;
            std::size_t end = order.size();
            while (end > first && keptAt(order[end - 1], end - 1)) --end;
            std::vector<SidebarSession>& span = scratch->span;
            span.clear();
            span.reserve(end - first);
            for (std::size_t index = first; index < end; ++index) span.push_back(std::move(current[order[index].row]));
            std::move(span.begin(), span.end(), current.begin() + static_cast<std::ptrdiff_t>(first));
            span.clear();
            for (std::size_t index = 0; index < order.size(); ++index) {
                if (order[index].differs) refresh(current[index], order[index]);
            }
            return;
        }
        std::vector<SidebarSession> former = std::move(current);
        current.clear();
        current.reserve(order.size());
        for (const Entry& entry : order) {
            const KORVELSession& session = sessions[entry.index];
            if (entry.isNew() || entry.row >= former.size()) {
                current.push_back(SidebarSession{session.id, session.title, session.isPinned, session.isArchived, session.projectID,
                                                 session.folderID, entry.updatedAt, SidebarSession::nextRevision()});
                continue;
            }
            refresh(current.emplace_back(std::move(former[entry.row])), entry);
        }
    });
    return true;
}

bool updateSidebarRow(const std::vector<SidebarSession>& rows, std::vector<std::size_t>& sources, const std::vector<KORVELSession>& sessions,
                      std::size_t index, const std::function<void(const std::function<void(std::vector<SidebarSession>&)>&)>& change) {
    const std::size_t count = sessions.size();
    std::size_t from = count;
    if (rows.size() == count && sources.size() == count && index < count) {
        from = static_cast<std::size_t>(std::find(sources.begin(), sources.end(), index) - sources.begin());
    }
    if (from == count || !same(rows[from].id, sessions[index].id)) return updateSidebarRows(rows, sources, sessions, change);
    const KORVELSession& session = sessions[index];
    const Date activity = CompanionSessionTitle::lastAcceptedActivity(session);
    if (matches(rows[from], session, activity)) return false;
    // The other rows keep their order; its new place is among them, the first ahead of which it
    // goes (those before it going first).
    const auto goesBefore = [&](std::size_t row) {
        return keyBefore(activity, session.id, index, rows[row].updatedAt, rows[row].id, sources[row]);
    };
    const auto firstPassed = [&](std::size_t begin, std::size_t end) {
        while (begin < end) {
            const std::size_t middle = begin + (end - begin) / 2;
            if (goesBefore(middle)) {
                end = middle;
            } else {
                begin = middle + 1;
            }
        }
        return begin;
    };
    std::size_t to = from;
    if (from > 0 && goesBefore(from - 1)) {
        to = firstPassed(0, from - 1);
    } else if (from + 1 < count && !goesBefore(from + 1)) {
        to = firstPassed(from + 2, count) - 1;
    }
    change([&](std::vector<SidebarSession>& current) {
        // Only the rows it passes shift, by one place.
        if (to < from) {
            SidebarSession moving = std::move(current[from]);
            std::move_backward(current.begin() + static_cast<std::ptrdiff_t>(to), current.begin() + static_cast<std::ptrdiff_t>(from),
                               current.begin() + static_cast<std::ptrdiff_t>(from + 1));
            current[to] = std::move(moving);
            std::rotate(sources.begin() + static_cast<std::ptrdiff_t>(to), sources.begin() + static_cast<std::ptrdiff_t>(from),
                        sources.begin() + static_cast<std::ptrdiff_t>(from + 1));
        } else if (to > from) {
            SidebarSession moving = std::move(current[from]);
            std::move(current.begin() + static_cast<std::ptrdiff_t>(from + 1), current.begin() + static_cast<std::ptrdiff_t>(to + 1),
                      current.begin() + static_cast<std::ptrdiff_t>(from));
            current[to] = std::move(moving);
            std::rotate(sources.begin() + static_cast<std::ptrdiff_t>(from), sources.begin() + static_cast<std::ptrdiff_t>(from + 1),
                        sources.begin() + static_cast<std::ptrdiff_t>(to + 1));
        }
        refreshRow(current[to], session, activity, true);
    });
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

/*
 * Builds notebook trees from hand-made folders and session rows and checks what the projection
 * lists and in which order. The helpers fill in the fields a test does not care about, and default
 * to one notebook so that rows of a second one stand out as foreign. A tree takes a notebook, its
 * folders and its sessions at construction, and is then asked for the children of a place, where
 * an absent identifier means the top level. Expected lists are written as labels or titles, so a
 * failure shows the actual order. The last test covers the keys that tell apart several listings
 * of one session.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Application/Workspace/NotebookTreeProjection.h"
#include "Application/Workspace/SidebarOccurrenceID.h"
#include "Application/Workspace/SidebarSession.h"
#include "Application/Workspace/SidebarSessionOccurrence.h"

namespace korvel {
namespace {

// The notebook the helpers use by default and the one whose trees are built. Anything placed in
// `home` must stay out of them.
const UUID work = *UUID::parse("00000000-0000-4000-8000-000000000001");
const UUID home = *UUID::parse("00000000-0000-4000-8000-000000000002");

// The default identifier is evaluated on each call, so folders differ unless a test passes one.
// Tests pass it to force duplicates, cycles or ties.
KORVELNotebookFolder folder(const std::string& name, std::int64_t sortOrder, std::optional<UUID> parent = std::nullopt,
                            UUID notebook = work, UUID id = UUID::random()) {
    return KORVELNotebookFolder{id, notebook, parent, name, sortOrder, Date{1}, Date{1}};
}

// The notebook and the folder are independent arguments: giving a folder does not set the
// notebook, so a row can name a folder and belong to no notebook.
SidebarSession row(const std::string& title, double updatedAt, std::optional<UUID> folderID = std::nullopt,
                   std::optional<UUID> projectID = work, UUID id = UUID::random()) {
    return SidebarSession{id, title, false, false, projectID, folderID, Date{updatedAt}};
}

// Each folder as "name(sortOrder)".
std::vector<std::string> labels(const std::vector<KORVELNotebookFolder>& folders) {
    std::vector<std::string> result;
    for (const auto& item : folders) result.push_back(item.name + "(" + std::to_string(item.sortOrder) + ")");
    return result;
}

// Lists compare by title alone, so rows within one test need distinct titles for a swap to be
// noticed.
std::vector<std::string> titles(const std::vector<SidebarSession>& rows) {
    std::vector<std::string> result;
    for (const auto& item : rows) result.push_back(item.title);
    return result;
}

TEST(NotebookTreeProjection, SiblingFoldersOrderBySortOrderThenName) {
    const KORVELNotebookFolder parent = folder("Parent", 0);
    // The input is deliberately out of order. The sort order decides first, so -1 leads and "A"
    // with 1 comes after "Parent" with 0. Among the zeros the name decides: A, B, Parent.
    // "Elsewhere" also has no parent, but belongs to the other notebook and must not appear.
    const std::vector<KORVELNotebookFolder> folders = {
        folder("B", 0), folder("A", 1), folder("A", 0), folder("Last", -1), parent, folder("Child", 0, parent.id),
        folder("Elsewhere", 0, std::nullopt, home)};
    const NotebookTreeProjection<SidebarSession> tree(work, folders, {});
    EXPECT_EQ(labels(tree.folders(std::nullopt, "en_US")),
              (std::vector<std::string>{"Last(-1)", "A(0)", "B(0)", "Parent(0)", "A(1)"}));
    // A child is listed under its parent and not at the top level, which the list above also shows
    // by lacking it.
    EXPECT_EQ(labels(tree.folders(parent.id, "en_US")), (std::vector<std::string>{"Child(0)"}));
    // An identifier that no folder has gives an empty list, not an error.
    EXPECT_TRUE(tree.folders(UUID::random(), "en_US").empty());
}

TEST(NotebookTreeProjection, NamesOrderAsAFileManagerListsThemAndTiesAreSettled) {
    struct Case {
        std::vector<std::string> names;  // given in this order
        std::vector<std::string> expected;
    };
    // Digits compare as numbers, so "Folder 2" precedes "Folder 10" although the character 1 sorts
    // before 2. Letters compare without case first, so "apple" precedes "Banana" although an
    // upper-case B has the smaller byte. Names that differ only in case fall back to bytes, which
    // puts "B" before "b".
    const Case cases[] = {
        {{"Folder 10", "Folder 2", "Folder 1"}, {"Folder 1", "Folder 2", "Folder 10"}},
        {{"Banana", "apple", "Cherry"}, {"apple", "Banana", "Cherry"}},
        {{"\xC3\xA9t\xC3\xA9", "ete", "Ete"}, {"Ete", "ete", "\xC3\xA9t\xC3\xA9"}},  // case ties, by bytes; the accent counts
        {{"b", "B"}, {"B", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<KORVELNotebookFolder> folders;
        // The sort order is 0 throughout, which leaves the name as the deciding key.
        for (const auto& name : c.names) folders.push_back(folder(name, 0));
        const NotebookTreeProjection<SidebarSession> tree(work, folders, {});
        std::vector<std::string> names;
        for (const auto& item : tree.folders(std::nullopt, "en_US")) names.push_back(item.name);
        EXPECT_EQ(names, c.expected) << c.names.front();
    }

    // Equal names and order: the identifiers' upper-case text decides, whatever the input order.
    const UUID low = *UUID::parse("00000000-0000-4000-8000-0000000000AA");
    const UUID high = *UUID::parse("FFFFFFFF-0000-4000-8000-000000000000");
    // Both input orders are tried because a stable sort without the identifier key would pass with
    // one of them by luck.
    for (const auto& folders : {std::vector{folder("Same", 0, std::nullopt, work, high), folder("Same", 0, std::nullopt, work, low)},
                                std::vector{folder("Same", 0, std::nullopt, work, low), folder("Same", 0, std::nullopt, work, high)}}) {
        const auto ordered = NotebookTreeProjection<SidebarSession>(work, folders, {}).folders(std::nullopt, "en_US");
        ASSERT_EQ(ordered.size(), 2u);
        EXPECT_EQ(ordered[0].id, low);
    }
}

TEST(NotebookTreeProjection, SessionsOfAPlaceOrderByActivityThenIdentifierText) {
    const KORVELNotebookFolder inbox = folder("Inbox", 0);
    const UUID low = *UUID::parse("00000000-0000-4000-8000-0000000000AA");
    // The texts first differ at the eighth character, 0 against B, so `low` sorts first even
    // though its last group is the larger one.
    const UUID high = *UUID::parse("0000000B-0000-4000-8000-000000000000");
    // Two rows share the time 20 and are given with the higher identifier first, so the expected
    // order can't come from the input order.
    const std::vector<SidebarSession> rows = {
        row("old top", 10), row("tie high", 20, std::nullopt, work, high), row("new top", 30), row("in inbox", 40, inbox.id),
        row("tie low", 20, std::nullopt, work, low), row("other notebook", 50, std::nullopt, home),
        row("folder without notebook", 60, inbox.id, std::nullopt)};
    const NotebookTreeProjection<SidebarSession> tree(work, {inbox}, rows);
    // Times run downwards, 30, 20, 20, 10, while the tie at 20 is settled by ascending identifier
    // text. The row in the inbox is not repeated at the top level.
    EXPECT_EQ(titles(tree.sessions(std::nullopt)), (std::vector<std::string>{"new top", "tie low", "tie high", "old top"}));
    // The row with time 60 names this folder too, but has no notebook, so it is left out.
    EXPECT_EQ(titles(tree.sessions(inbox.id)), (std::vector<std::string>{"in inbox"}));
    EXPECT_TRUE(tree.sessions(UUID::random()).empty());
    // The static ordering applies the same sort keys without filtering by notebook or folder, so
    // all seven rows remain.
    EXPECT_EQ(titles(SidebarSession::ordered(rows)),
              (std::vector<std::string>{"folder without notebook", "other notebook", "in inbox", "new top", "tie low", "tie high",
                                        "old top"}));
}

TEST(NotebookTreeProjection, BrokenAncestryTakesFoldersAndTheirSessionsOutOfTheTree) {
    const KORVELNotebookFolder root = folder("Root", 0);
    const KORVELNotebookFolder child = folder("Child", 0, root.id);
    // These identifiers exist before the folders because A and B name each other as parent, and
    // "Self" names itself.
    const UUID cycleA = UUID::random(), cycleB = UUID::random(), self = UUID::random(), twice = UUID::random();
    const KORVELNotebookFolder foreign = folder("Foreign", 0, std::nullopt, home);
    // Each bad folder breaks a different rule: a cycle of two, a cycle of one, one identifier used
    // twice, a parent in another notebook, and a parent that does not exist. A walk up the parents
    // has to end for the cycles too.
    const std::vector<KORVELNotebookFolder> folders = {
        root, child, folder("A", 0, cycleB, work, cycleA), folder("B", 0, cycleA, work, cycleB), folder("Self", 0, self, work, self),
        folder("Twice", 0, std::nullopt, work, twice), folder("Twice", 1, std::nullopt, work, twice), foreign,
        folder("Under foreign", 0, foreign.id), folder("Orphan", 0, UUID::random())};
    SidebarSession archived = row("archived", 1);
    archived.isArchived = true;
    const std::vector<SidebarSession> rows = {row("in child", 1, child.id), row("in cycle", 1, cycleA), row("in self", 1, self),
                                              row("in twice", 1, twice), archived, row("top", 1)};
    const NotebookTreeProjection<SidebarSession> tree(work, folders, rows);
    // A folder is valid when its chain of parents ends at the top level inside this notebook.
    // Child to Root does so.
    EXPECT_EQ(tree.validFolderIDs, (std::set<UUID>{root.id, child.id}));
    // A duplicated identifier drops both folders; neither the first nor the last one wins.
    EXPECT_FALSE(tree.foldersByID.contains(twice));
    EXPECT_FALSE(tree.foldersByID.contains(foreign.id));
    // Sessions in invalid folders vanish instead of moving to the top level, and the archived row
    // is hidden as well. Both remaining rows have time 1 and random identifiers, so this
    // expectation relies on input order being kept.
    EXPECT_EQ(titles(tree.visibleSessions), (std::vector<std::string>{"in child", "top"}));
    EXPECT_EQ(labels(tree.folders(std::nullopt)), (std::vector<std::string>{"Root(0)"}));
}

TEST(SidebarOccurrenceID, PlacesDifferByCaseAndIdentifier) {
    const UUID a = UUID::random(), b = UUID::random(), session = UUID::random();
    using Location = SidebarOccurrenceID::Location;
    // Each inequality below changes one part of this key: the notebook identifier, the kind of
    // place with the same identifier, then the session.
    const SidebarOccurrenceID inA{Location::notebook(a), session};
    EXPECT_EQ(inA, (SidebarOccurrenceID{Location::notebook(a), session}));
    EXPECT_NE(inA, (SidebarOccurrenceID{Location::notebook(b), session}));
    EXPECT_NE(inA, (SidebarOccurrenceID{Location::folder(a), session}));
    EXPECT_NE(inA, (SidebarOccurrenceID{Location::notebook(a), b}));

    std::unordered_set<SidebarOccurrenceID> places;
    for (const Location& location :
         {Location::pinned(), Location::history(), Location::archive(), Location::notebook(a), Location::folder(a), Location::pinned()}) {
        places.insert(SidebarOccurrenceID{location, session});
    }
    // Six insertions leave five entries because the pinned place occurs twice. This needs the hash
    // to agree with equality.
    EXPECT_EQ(places.size(), 5u);
    EXPECT_TRUE(places.contains(SidebarOccurrenceID{Location::folder(a), session}));

    const SidebarSessionOccurrence listed{row("S", 1), SidebarOccurrenceID{Location::history(), session}};
    EXPECT_EQ(listed.id.location.kind(), Location::Case::history);
    // Unlike a notebook or folder, the history place carries no identifier.
    EXPECT_EQ(listed.id.location.identifier(), std::nullopt);
}

}  // namespace
}  // namespace korvel

#pragma once

#include <QAbstractItemModel>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KORVELCore/Foundation/UUID.h"
#include "Views/Workspace/Sidebar/SidebarNode.h"

namespace korvel {

// The Sessions list as a Qt item model: one item per SidebarNode, children under their header.
// A new list of nodes is brought in by changes, never by a reset: items whose key stays keep their
// item and their persistent indexes (so the view keeps expansion, current line and scroll), lines
// gone are removed, new ones inserted and moved ones moved (or, see `LeafMoves`, rewritten in
// place), in runs per parent, and lines that read differently report dataChanged. When that would take more than `maximumSignalledChanges`
// structural changes (a search that hides thousands of lines in a thousand Folders), the same
// changes are made inside one layout change instead: each persistent index moves to its item, or
// becomes invalid when the item went. In such a change the lines under a kept subtree of the render
// (a section, a Notebook group) are replaced whole and the ones they replace are set aside under
// their stamp, so that a search cleared gets them back without rebuilding them; persistent indexes
// go to the line with the same key. Session lines
// drag as "session:<UUID>", Folder headers as "folder:<UUID>" (text/plain, one per line); Notebook
// and Folder headers and the "History" header take drops of text, which go to the drop handler
// with the header's Notebook and Folder. Main thread only.
class SidebarItemModel final : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Role {
        kindRole = Qt::UserRole + 1,                  // SidebarNode::Kind as int
        identifierRole,              // "session-row-<UUID>" for Session lines, else empty
        symbolRole,                  // the symbol name
        countRole,                   // headers' number
        sessionIDRole,               // the Session's identifier text
        projectNameRole,             // the Session's Notebook name, or invalid
        accessibilityValueRole,      // "Notebook <name>" or empty
    };

    // The dropped strings, the header's Notebook and Folder; answers whether anything moved.
    using DropHandler =
        std::function<bool(const std::vector<std::string>&, const std::optional<UUID>&, const std::optional<UUID>&)>;

    // How lines without children that trade places among their siblings are told (outside a
    // layout change): as moves, each item keeping its line; or `rewritten`: the items stay in
    // their rows, the lines' contents trade items, the persistent indexes go with the contents and
    // the rows between the first and the last one that changed report dataChanged. A view that
    // lays out every line again on a move (Qt's tree view does) then lays out none. Keys then
    // stay with lines, not with items.
    enum class LeafMoves { moved, rewritten };

    explicit SidebarItemModel(QObject* parent = nullptr, int maximumSignalledChanges = defaultMaximumSignalledChanges,
                              LeafMoves leafMoves = LeafMoves::moved);
    ~SidebarItemModel() override;

    // More structural changes than this in one update go into one layout change.
    static constexpr int defaultMaximumSignalledChanges = 48;

    // Brings the items to `nodes` (see above). Answers the groups that have just gained children
    // (new ones, and ones that had none), whose expansion the view sets as it remembers it.
    std::vector<QModelIndex> setNodes(std::vector<SidebarNode> nodes);
    // The items as nodes: what the last `setNodes` was given.
    std::vector<SidebarNode> nodes() const;
    // How the last `setNodes` went: the structural changes it found and whether it signalled them
    // one by one or made them inside one layout change.
    int lastStructuralChanges() const { return lastChanges_; }
    bool lastUpdateWasLayoutChange() const { return lastWasLayoutChange_; }
    void setDropHandler(DropHandler handler) { dropHandler_ = std::move(handler); }

    // The node behind an index; null for the root or an invalid index.
    const SidebarNode* node(const QModelIndex& index) const;
    // The index of the node with this key, or an invalid one (a search, quick for sections).
    QModelIndex indexForKey(const SidebarNodeKey& key) const;
    // Every index whose node has children, depth first.
    std::vector<QModelIndex> groupIndexes() const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;

    // Whether a node takes drops: Notebook and Folder headers and the "History" header.
    static bool acceptsDrops(const SidebarNode& node);

private:
    struct Item;
    // Gives an item back to the model's pool (with its subtree).
    struct ItemRelease {
        SidebarItemModel* model = nullptr;
        void operator()(Item* item) const { model->release(item); }
    };
    using ItemPtr = std::unique_ptr<Item, ItemRelease>;

    struct Content;
    // One line of the list. What every layout of the view reads for every line (its children and
    // flags) sits in this small record, one cache line each, so a layout of thousands of lines
    // walks little memory; the line's content lies elsewhere, behind `content`.
    struct alignas(64) Item {
        std::vector<ItemPtr> children;
        Qt::ItemFlags lineFlags;  // without Qt::ItemNeverHasChildren
        int row = 0;
        Item* parent = nullptr;
        // The stamp of the render that gave this subtree whole, or 0.
        std::uint64_t stamp = 0;
        // Owned by the pool for the item's whole life; lines trading places trade contents.
        Content* content = nullptr;
        // During a layout change, while persistent indexes point at the item: its place in the
        // update's table of them; else -1.
        mutable int watchSlot = -1;

        SidebarNode& node() { return content->node; }
        const SidebarNode& node() const { return content->node; }
    };
    struct Content {
        SidebarNode node;  // its children are the item's
        // The children the item showed under another stamp, set aside whole when a broad change
        // replaced them, for a render that gives that stamp again (a search cleared).
        std::vector<ItemPtr> keptChildren;
        std::uint64_t keptStamp = 0;
    };
    struct ListDiff;
    struct Update;
    // How many lines at each end of a parent's new lines are known to be its items as they are.
    // (No member initializers: `{}` is none kept.)
    struct Kept {
        std::size_t atStart;
        std::size_t atEnd;
    };
    // What `line` (a render's line for `item`) says is kept of `item`'s children.
    static Kept keptOf(const Item& item, const SidebarNode& line);

    // What it takes to bring `items` to `next`.
    static ListDiff diff(const std::vector<ItemPtr>& items, const std::vector<SidebarNode>& next, Kept kept = {});
    // Counts the structural changes below `item`, stopping once past `limit`.
    void count(const Item& item, const std::vector<SidebarNode>& next, Update& update, int limit, Kept kept = {}) const;
    // Brings `item`'s children to `next`; `owned` lines may be moved from, the others (a
    // render's kept subtree, shared with it) are copied where they are needed.
    void apply(Item& item, std::vector<SidebarNode>& next, bool owned, Update& update, Kept kept = {});
    ItemPtr makeItem(SidebarNode node, Item* parent, int row, Update& update);
    // The same for a line that stays where it is (a render's kept subtree): read, not copied whole.
    ItemPtr makeItemFrom(const SidebarNode& node, Item* parent, int row, Update& update);
    // With `LeafMoves::rewritten`, after the removals: puts the kept lines of `owner` (from
    // `prefix` on) in the order of `keptItems` by trading contents, when every slot that changes
    // holds a line without children; false (nothing done) otherwise.
    bool rewriteMovedLeaves(Item& owner, std::size_t prefix, const std::vector<Item*>& keptItems, Update& update);
    // After lines of `owner` from `first` to `last` traded contents: each persistent index on
    // one of them goes to the row its content went to (`newRow(row)`).
    template <class NewRow>
    void followContents(Item& owner, std::size_t first, std::size_t last, Update& update, NewRow&& newRow);
    // Whether the render's `line` for `item` (showing `shownStamp`) says its lines only shifted
    // by one (`SidebarNode::lastMovedToFront`) and `item`'s lines allow trading them in place.
    bool canShiftByOne(const Item& item, const SidebarNode& line, std::uint64_t shownStamp) const;
    // Moves the contents of the lines between the kept ones down by one place and the last one to
    // the front, brings the front one to `next`, and tells it as lines trading places do.
    void shiftByOne(Item& owner, const std::vector<SidebarNode>& next, Kept kept, Update& update);
    // Inside a layout change: gives `item` the children of `fresh` under `stamp` whole, either the
    // ones it set aside under that stamp or new ones, and sets the present ones aside.
    void replaceChildren(Item& item, const SidebarNode& fresh, std::uint64_t stamp, Update& update);
    // After such a replacement: each Folder header among the lines now shown whose key, place and
    // parent match one set aside trades lines and children with it, so the item (and every
    // persistent index on it, such as the view's expansion) stays in sight; down the Folder tree.
    static void keepFolderItems(std::vector<ItemPtr>& shown, std::vector<ItemPtr>& setAside);
    // After a layout change that replaced children whole: the persistent indexes of lines set
    // aside go to the lines with the same key that replaced them, and the groups among those that
    // no persistent index carries over count as having gained children.
    void carryOver(Update& update);
    // Whether `item` is in the list (not removed, not set aside).
    bool isShown(const Item* item) const;
    // Items come from blocks, in the order they are made, so a list built at once lies together
    // in memory and every layout of the view walks it in order.
    Item* acquire();
    void release(Item* item);
    // Marks a removed item and its subtree gone for the persistent indexes of a layout change.
    static void forget(const Item& item, Update& update);
    static void renumber(Item& item, std::size_t from = 0);
    static void setNode(Item& item, SidebarNode node);
    static Qt::ItemFlags lineFlags(const SidebarNode& node);
    static void appendNodes(const Item& item, std::vector<SidebarNode>& nodes);
    // Inline: a layout of the view asks for thousands of lines through it.
    const Item* item(const QModelIndex& index) const {
        return index.isValid() ? static_cast<const Item*>(index.internalPointer()) : &root_;
    }
    QModelIndex indexOf(const Item* item) const;

    static constexpr std::size_t itemsPerBlock = 1024;
    // Each item's first content lies at the same place in the parallel block.
    std::vector<std::unique_ptr<Content[]>> contentBlocks_;
    std::vector<std::unique_ptr<Item[]>> blocks_;
    std::size_t usedInLastBlock_ = itemsPerBlock;
    std::vector<Item*> freeItems_;
    // After the pool: its items go back to it when it is destroyed.
    Content rootContent_;
    Item root_;
    int maximumSignalledChanges_;
    LeafMoves leafMoves_;
    int lastChanges_ = 0;
    bool lastWasLayoutChange_ = false;
    DropHandler dropHandler_;
};

}  // namespace korvel

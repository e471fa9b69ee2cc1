#include "Views/Workspace/Sidebar/SidebarItemModel.h"

#include <QMimeData>

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

namespace korvel {

namespace {

const QString plainText = QStringLiteral("text/plain");

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// What it takes to bring one parent's items to its new lines: the lines that keep their place at
// both ends, and for the middle which lines keep which item, which of those keep their order
// (the longest run in order; the others move) and how many runs of removals and insertions.
struct SidebarItemModel::ListDiff {
    std::size_t prefix = 0;
    std::size_t suffix = 0;
    // Per line of the middle: the index of the item it keeps, or -1 for a new line.
    std::vector<std::ptrdiff_t> kept;
    // Per item of the middle: whether a line keeps it.
    std::vector<char> taken;
    // Per line of the middle: whether it keeps an item and stays in order with the others.
    std::vector<char> stays;
    int removedRuns = 0;
    int insertedRuns = 0;
    int moves = 0;

    bool unchanged() const { return kept.empty() && taken.empty(); }
    int changes() const { return removedRuns + insertedRuns + moves; }
};

struct SidebarItemModel::Update {
    int changes = 0;
    bool silent = false;
    // In a layout change: the items persistent indexes point at, each at its `Item::watchSlot`,
    // and the item each one's indexes go to (null when its line went).
    std::vector<const Item*> watchedItems;
    std::vector<const Item*> watchTargets;
    // In a layout change: the items whose children were replaced whole.
    std::vector<Item*> replaced;
    std::unordered_map<const Item*, ListDiff> diffs;
    std::vector<Item*> gainedChildren;
    // Outside a layout change: the persistent indexes on lines without children, for lines that
    // trade places. Read once per update (the full list holds every expanded group too) and kept
    // up to date by those trades; any other structural change drops it.
    std::optional<QModelIndexList> leafIndexes;
};

SidebarItemModel::SidebarItemModel(QObject* parent, int maximumSignalledChanges, LeafMoves leafMoves)
    : QAbstractItemModel(parent), maximumSignalledChanges_(maximumSignalledChanges), leafMoves_(leafMoves) {
    root_.content = &rootContent_;
}

SidebarItemModel::~SidebarItemModel() = default;

SidebarItemModel::Kept SidebarItemModel::keptOf(const Item& item, const SidebarNode& line) {
    if (!line.same || line.baseStamp == 0 || line.baseStamp != item.stamp) return {0, 0};
    const std::size_t now = line.same->children.size();
    const std::size_t atStart = std::min(line.keptAtStart, std::min(now, item.children.size()));
    return {atStart, std::min(line.keptAtEnd, std::min(now, item.children.size()) - atStart)};
}

SidebarItemModel::ListDiff SidebarItemModel::diff(const std::vector<ItemPtr>& items, const std::vector<SidebarNode>& next, Kept kept) {
    ListDiff result;
    const std::size_t old = items.size();
    const std::size_t now = next.size();
    std::size_t& prefix = result.prefix;
    prefix = kept.atStart;
    while (prefix < old && prefix < now && items[prefix]->node().key == next[prefix].key) ++prefix;
    std::size_t& suffix = result.suffix;
    suffix = std::min(kept.atEnd, std::min(old, now) - prefix);
    while (suffix < old - prefix && suffix < now - prefix && items[old - 1 - suffix]->node().key == next[now - 1 - suffix].key) ++suffix;
    const std::size_t oldMiddle = old - prefix - suffix;
    const std::size_t newMiddle = now - prefix - suffix;
    if (oldMiddle == 0 && newMiddle == 0) return result;

    result.taken.assign(oldMiddle, 0);
    result.kept.assign(newMiddle, -1);
    result.stays.assign(newMiddle, 0);
    // One line moved from one end of the middle to the other (a Session moving to the top, or
    // down to the bottom) needs no table.
    if (oldMiddle == newMiddle && oldMiddle >= 2) {
        const std::size_t last = oldMiddle - 1;
        const auto same = [&](std::size_t item, std::size_t line) { return items[prefix + item]->node().key == next[prefix + line].key; };
        const auto shifted = [&](std::size_t itemFrom, std::size_t lineFrom) {
            for (std::size_t offset = 0; offset < last; ++offset) {
                if (!same(itemFrom + offset, lineFrom + offset)) return false;
            }
            return true;
        };
        if (same(last, 0) && shifted(0, 1)) {
            result.kept[0] = static_cast<std::ptrdiff_t>(prefix + last);
            for (std::size_t line = 1; line < newMiddle; ++line) {
                result.kept[line] = static_cast<std::ptrdiff_t>(prefix + line - 1);
                result.stays[line] = 1;
            }
            result.taken.assign(oldMiddle, 1);
            result.moves = 1;
            return result;
        }
        if (same(0, last) && shifted(1, 0)) {
            result.kept[last] = static_cast<std::ptrdiff_t>(prefix);
            for (std::size_t line = 0; line < last; ++line) {
                result.kept[line] = static_cast<std::ptrdiff_t>(prefix + line + 1);
                result.stays[line] = 1;
            }
            result.taken.assign(oldMiddle, 1);
            result.moves = 1;
            return result;
        }
    }
    // A search typed or cleared: the new lines are some of the old ones in their order, or the
    // old ones some of the new. One pass finds which, without a table.
    const auto subsequence = [&](bool newInOld) {
        std::size_t item = prefix;
        std::size_t line = prefix;
        while (item < old - suffix && line < now - suffix) {
            if (items[item]->node().key == next[line].key) {
                result.kept[line - prefix] = static_cast<std::ptrdiff_t>(item);
                result.taken[item - prefix] = 1;
                result.stays[line - prefix] = 1;
                ++item;
                ++line;
            } else if (newInOld) {
                ++item;
            } else {
                ++line;
            }
        }
        if ((newInOld ? line : item) == (newInOld ? now - suffix : old - suffix)) return true;
        result.taken.assign(oldMiddle, 0);
        result.kept.assign(newMiddle, -1);
        result.stays.assign(newMiddle, 0);
        return false;
    };
    if (oldMiddle > 0 && newMiddle > 0 && subsequence(newMiddle <= oldMiddle)) {
        for (std::size_t index = 0; index < oldMiddle; ++index) {
            if (!result.taken[index] && (index == 0 || result.taken[index - 1])) ++result.removedRuns;
        }
        for (std::size_t line = 0; line < newMiddle; ++line) {
            if (result.kept[line] < 0 && (line == 0 || result.kept[line - 1] >= 0)) ++result.insertedRuns;
        }
        return result;
    }
    if (oldMiddle > 0 && newMiddle > 0) {
        // The first item of each key; a repeated key is a new line and a removed item.
        std::unordered_map<SidebarNodeKey, std::size_t> positions;
        positions.reserve(oldMiddle);
        for (std::size_t index = prefix; index < old - suffix; ++index) positions.emplace(items[index]->node().key, index);
        for (std::size_t line = 0; line < newMiddle; ++line) {
            const auto found = positions.find(next[prefix + line].key);
            if (found == positions.end() || result.taken[found->second - prefix]) continue;
            result.kept[line] = static_cast<std::ptrdiff_t>(found->second);
            result.taken[found->second - prefix] = 1;
        }
    }
    for (std::size_t index = 0; index < oldMiddle; ++index) {
        if (!result.taken[index] && (index == 0 || result.taken[index - 1])) ++result.removedRuns;
    }
    for (std::size_t line = 0; line < newMiddle; ++line) {
        if (result.kept[line] < 0 && (line == 0 || result.kept[line - 1] >= 0)) ++result.insertedRuns;
    }

    // The longest run of kept items whose old order is their new order stays; the others move.
    std::vector<std::size_t> lines;      // the kept lines, in new order
    std::vector<std::size_t> tails;      // per run length, the line ending the best run of that length
    std::vector<std::ptrdiff_t> before;  // per kept line (by its place in `lines`), the one before it in its run
    for (std::size_t line = 0; line < newMiddle; ++line) {
        if (result.kept[line] >= 0) lines.push_back(line);
    }
    before.assign(lines.size(), -1);
    for (std::size_t place = 0; place < lines.size(); ++place) {
        const std::ptrdiff_t value = result.kept[lines[place]];
        const auto position = std::lower_bound(tails.begin(), tails.end(), value,
                                               [&](std::size_t tail, std::ptrdiff_t v) { return result.kept[lines[tail]] < v; });
        if (position != tails.begin()) before[place] = static_cast<std::ptrdiff_t>(*(position - 1));
        if (position == tails.end()) {
            tails.push_back(place);
        } else {
            *position = place;
        }
    }
    if (!tails.empty()) {
        for (std::ptrdiff_t place = static_cast<std::ptrdiff_t>(tails.back()); place >= 0; place = before[static_cast<std::size_t>(place)]) {
            result.stays[lines[static_cast<std::size_t>(place)]] = 1;
        }
    }
    result.moves = static_cast<int>(lines.size() - tails.size());
    return result;
}

void SidebarItemModel::count(const Item& item, const std::vector<SidebarNode>& next, Update& update, int limit, Kept kept) const {
    if (update.changes > limit) return;
    ListDiff found = diff(item.children, next, kept);
    update.changes += found.changes();
    const auto keptItem = [&](std::size_t line) -> const Item* {
        if (line < found.prefix) return item.children[line].get();
        if (line >= next.size() - found.suffix) return item.children[item.children.size() - (next.size() - line)].get();
        const std::ptrdiff_t kept = found.kept[line - found.prefix];
        return kept < 0 ? nullptr : item.children[static_cast<std::size_t>(kept)].get();
    };
    // The lines known to be kept are the items as they are, down to their last line.
    for (std::size_t line = kept.atStart; line < next.size() - kept.atEnd && update.changes <= limit; ++line) {
        const Item* child = keptItem(line);
        if (child == nullptr) continue;
        const SidebarNode& fresh = next[line];
        if (fresh.same && fresh.stamp == child->stamp) continue;
        if (fresh.same && fresh.stamp == child->content->keptStamp && child->content->keptStamp != 0) {
            // Children set aside under this stamp come back whole, inside one layout change.
            update.changes = limit + 1;
            break;
        }
        const std::vector<SidebarNode>& children = fresh.same ? fresh.same->children : fresh.children;
        if (child->children.empty() && children.empty()) continue;
        // Lines shifted by one trade contents in place: no structural change to count.
        if (canShiftByOne(*child, fresh, child->stamp)) continue;
        count(*child, children, update, limit, keptOf(*child, fresh));
    }
    if (!found.unchanged()) update.diffs.emplace(&item, std::move(found));
}

SidebarItemModel::Item* SidebarItemModel::acquire() {
    if (!freeItems_.empty()) {
        Item* reused = freeItems_.back();
        freeItems_.pop_back();
        return reused;
    }
    if (usedInLastBlock_ == itemsPerBlock) {
        contentBlocks_.push_back(std::make_unique<Content[]>(itemsPerBlock));
        blocks_.push_back(std::make_unique<Item[]>(itemsPerBlock));
        usedInLastBlock_ = 0;
    }
    Item* made = &blocks_.back()[usedInLastBlock_];
    made->content = &contentBlocks_.back()[usedInLastBlock_++];
    return made;
}

void SidebarItemModel::release(Item* item) {
    item->children.clear();
    item->content->keptChildren.clear();
    item->content->keptStamp = 0;
    // The shared parts go now; the rest is overwritten when the item is used again.
    item->node().session.reset();
    item->node().projectName.reset();
    item->node().same.reset();
    item->node().text.clear();
    item->parent = nullptr;
    item->stamp = 0;
    item->watchSlot = -1;
    freeItems_.push_back(item);
}

SidebarItemModel::ItemPtr SidebarItemModel::makeItem(SidebarNode node, Item* parent, int row, Update& update) {
    ItemPtr made(acquire(), ItemRelease{this});
    made->parent = parent;
    made->row = row;
    made->stamp = node.stamp;
    if (node.same) node = SidebarNode(*node.same);
    std::vector<SidebarNode> children = std::move(node.children);
    node.children.clear();
    setNode(*made, std::move(node));
    if (!children.empty()) update.gainedChildren.push_back(made.get());
    made->children.reserve(children.size());
    for (std::size_t index = 0; index < children.size(); ++index) {
        made->children.push_back(makeItem(std::move(children[index]), made.get(), static_cast<int>(index), update));
    }
    return made;
}

SidebarItemModel::ItemPtr SidebarItemModel::makeItemFrom(const SidebarNode& node, Item* parent, int row, Update& update) {
    ItemPtr made(acquire(), ItemRelease{this});
    made->parent = parent;
    made->row = row;
    made->stamp = node.stamp;
    const SidebarNode& source = node.same ? *node.same : node;
    setNode(*made, source.lineCopy());
    const std::vector<SidebarNode>& children = source.children;
    if (!children.empty()) update.gainedChildren.push_back(made.get());
    made->children.reserve(children.size());
    for (std::size_t index = 0; index < children.size(); ++index) {
        made->children.push_back(makeItemFrom(children[index], made.get(), static_cast<int>(index), update));
    }
    return made;
}

void SidebarItemModel::forget(const Item& item, Update& update) {
    if (update.watchTargets.empty()) return;
    if (item.watchSlot >= 0) update.watchTargets[static_cast<std::size_t>(item.watchSlot)] = nullptr;
    for (const auto& child : item.children) forget(*child, update);
}

void SidebarItemModel::replaceChildren(Item& item, const SidebarNode& fresh, std::uint64_t stamp, Update& update) {
    const bool setAside = item.content->keptStamp == stamp && stamp != 0;
    const std::size_t old = item.children.size();
    const std::size_t now = fresh.children.size();
    if (!item.node().sameLine(fresh)) setNode(item, fresh.lineCopy());
    if (setAside) {
        std::swap(item.children, item.content->keptChildren);
        std::swap(item.stamp, item.content->keptStamp);
    } else {
        // What was set aside before is of no more use: its stamp is gone from the render.
        item.content->keptChildren.clear();
        std::vector<ItemPtr> made;
        made.reserve(now);
        // The groups made here are found again below, with the ones a swap brings back.
        const std::size_t gained = update.gainedChildren.size();
        for (std::size_t index = 0; index < now; ++index) {
            made.push_back(makeItemFrom(fresh.children[index], &item, static_cast<int>(index), update));
        }
        update.gainedChildren.resize(gained);
        item.content->keptChildren = std::move(item.children);
        item.content->keptStamp = item.stamp;
        item.children = std::move(made);
        item.stamp = stamp;
    }
    keepFolderItems(item.children, item.content->keptChildren);
    if (old == 0 && !item.children.empty()) update.gainedChildren.push_back(&item);
    update.replaced.push_back(&item);
}

void SidebarItemModel::keepFolderItems(std::vector<ItemPtr>& shown, std::vector<ItemPtr>& setAside) {
    // Folder headers come first among their siblings, in the same order with or without a search.
    const std::size_t common = std::min(shown.size(), setAside.size());
    for (std::size_t row = 0; row < common; ++row) {
        Item& fresh = *shown[row];
        Item& former = *setAside[row];
        if (fresh.node().kind != SidebarNode::Kind::folderHeader || former.node().kind != SidebarNode::Kind::folderHeader) break;
        if (!(fresh.node().key == former.node().key) || fresh.stamp != 0 || former.stamp != 0 || !fresh.content->keptChildren.empty() ||
            !former.content->keptChildren.empty()) {
            continue;
        }
        // The former item takes the fresh line and its children where the fresh one stood, and
        // the fresh one what the former showed: the item the view knows stays in sight.
        std::swap(shown[row], setAside[row]);
        std::swap(fresh.parent, former.parent);
        std::swap(fresh.content, former.content);
        std::swap(fresh.lineFlags, former.lineFlags);
        std::swap(fresh.children, former.children);
        for (const auto& child : former.children) child->parent = &former;
        for (const auto& child : fresh.children) child->parent = &fresh;
        keepFolderItems(former.children, fresh.children);
    }
}

bool SidebarItemModel::isShown(const Item* item) const {
    for (const Item* at = item; at != &root_; at = at->parent) {
        const Item* parent = at->parent;
        if (parent == nullptr || at->row < 0 || static_cast<std::size_t>(at->row) >= parent->children.size() ||
            parent->children[static_cast<std::size_t>(at->row)].get() != at) {
            return false;
        }
    }
    return true;
}

void SidebarItemModel::carryOver(Update& update) {
    if (update.replaced.empty()) return;
    // The keys of the watched lines that were set aside, each with the first of the places its
    // watched items go (`targets`, chained by `next`).
    std::unordered_map<SidebarNodeKey, std::size_t> wanted;
    struct Target {
        const Item** target;
        std::size_t next;
    };
    constexpr std::size_t last = static_cast<std::size_t>(-1);
    std::vector<Target> targets;
    targets.reserve(update.watchedItems.size());
    bool wantsLeaves = false;
    wanted.reserve(update.watchedItems.size());
    for (std::size_t slot = 0; slot < update.watchedItems.size(); ++slot) {
        const Item* watchedItem = update.watchedItems[slot];
        const Item*& target = update.watchTargets[slot];
        if (target == nullptr || isShown(watchedItem)) continue;
        target = nullptr;
        const auto [entry, added] = wanted.try_emplace(watchedItem->node().key, targets.size());
        targets.push_back({&target, added ? last : entry->second});
        entry->second = targets.size() - 1;
        wantsLeaves = wantsLeaves || watchedItem->children.empty();
    }
    std::vector<const Item*> pending;
    for (const Item* item : update.replaced) {
        for (const auto& child : item->children) pending.push_back(child.get());
    }
    while (!pending.empty()) {
        const Item* current = pending.back();
        pending.pop_back();
        if (current->children.empty() && !wantsLeaves) continue;
        bool carried = false;
        if (!wanted.empty()) {
            if (const auto found = wanted.find(current->node().key); found != wanted.end()) {
                for (std::size_t at = found->second; at != last; at = targets[at].next) *targets[at].target = current;
                wanted.erase(found);
                carried = true;
            }
        }
        if (current->children.empty()) continue;
        // A persistent index carried over keeps the view's expansion, as does one that stayed on
        // a Folder header kept in sight; any other group is new to it.
        const bool stayed = current->watchSlot >= 0 && update.watchTargets[static_cast<std::size_t>(current->watchSlot)] == current;
        if (!carried && !stayed) update.gainedChildren.push_back(const_cast<Item*>(current));
        for (const auto& child : current->children) pending.push_back(child.get());
    }
}

void SidebarItemModel::renumber(Item& item, std::size_t from) {
    for (std::size_t index = from; index < item.children.size(); ++index) item.children[index]->row = static_cast<int>(index);
}

template <class NewRow>
void SidebarItemModel::followContents(Item& owner, std::size_t first, std::size_t last, Update& update, NewRow&& newRow) {
    // Persistent indexes (the current line, the selection) go with the content they stood for.
    if (!update.leafIndexes) {
        update.leafIndexes.emplace();
        for (const QModelIndex& index : persistentIndexList()) {
            if (item(index)->children.empty()) update.leafIndexes->push_back(index);
        }
    }
    QModelIndexList from;
    QModelIndexList to;
    for (QModelIndex& index : *update.leafIndexes) {
        const Item* at = item(index);
        if (at->parent != &owner) continue;
        const auto row = static_cast<std::size_t>(at->row);
        if (row < first || row > last) continue;
        const std::size_t now = newRow(row);
        from.push_back(index);
        index = createIndex(static_cast<int>(now), index.column(), owner.children[now].get());
        to.push_back(index);
    }
    if (!from.isEmpty()) changePersistentIndexList(from, to);
}

bool SidebarItemModel::canShiftByOne(const Item& item, const SidebarNode& line, std::uint64_t shownStamp) const {
    if (leafMoves_ != LeafMoves::rewritten || !line.lastMovedToFront || !line.same || line.baseStamp == 0 || line.baseStamp != shownStamp) {
        return false;
    }
    const std::vector<SidebarNode>& next = line.same->children;
    if (next.size() != item.children.size() || line.keptAtStart + line.keptAtEnd + 2 > next.size()) return false;
    const std::size_t first = line.keptAtStart;
    const std::size_t last = next.size() - line.keptAtEnd - 1;
    // The line that moved is the one shown last in the span, and every line of it has no children.
    if (!(item.children[last]->node().key == next[first].key)) return false;
    for (std::size_t row = first; row <= last; ++row) {
        const Item& at = *item.children[row];
        if (!at.children.empty() || !at.content->keptChildren.empty()) return false;
    }
    return true;
}

void SidebarItemModel::shiftByOne(Item& owner, const std::vector<SidebarNode>& next, Kept kept, Update& update) {
    auto& children = owner.children;
    const std::size_t first = kept.atStart;
    const std::size_t last = children.size() - kept.atEnd - 1;
    // The contents move one place down, the last one to the front; the items stay in their rows.
    Item& front = *children[first];
    Content* const moving = children[last]->content;
    const Qt::ItemFlags movingFlags = children[last]->lineFlags;
    const std::uint64_t movingStamp = children[last]->stamp;
    for (std::size_t row = last; row > first; --row) {
        Item& to = *children[row];
        const Item& from = *children[row - 1];
        to.content = from.content;
        to.lineFlags = from.lineFlags;
        to.stamp = from.stamp;
    }
    front.content = moving;
    front.lineFlags = movingFlags;
    front.stamp = movingStamp;
    if (!front.node().sameLine(next[first])) setNode(front, next[first].lineCopy());
    followContents(owner, first, last, update, [&](std::size_t row) { return row == last ? first : row + 1; });
    const QModelIndex parent = indexOf(&owner);
    emit dataChanged(index(static_cast<int>(first), 0, parent), index(static_cast<int>(last), 0, parent));
}

bool SidebarItemModel::rewriteMovedLeaves(Item& owner, std::size_t prefix, const std::vector<Item*>& keptItems, Update& update) {
    auto& children = owner.children;
    // After the removals the kept items fill the slots from `prefix` on in their old order; this
    // is their new one.
    std::vector<Item*> order;
    order.reserve(keptItems.size());
    for (Item* kept : keptItems) {
        if (kept != nullptr) order.push_back(kept);
    }
    std::size_t first = 0;
    while (first < order.size() && children[prefix + first].get() == order[first]) ++first;
    if (first == order.size()) return true;
    std::size_t last = order.size() - 1;
    while (last > first && children[prefix + last].get() == order[last]) --last;
    // The slots between hold the same items in another order; only lines without children trade
    // places this way.
    for (std::size_t slot = first; slot <= last; ++slot) {
        const Item& at = *children[prefix + slot];
        if (!at.children.empty() || !at.content->keptChildren.empty()) return false;
    }
    // Slot `slot` takes the content of the slot its new item stood in; each cycle of that
    // permutation is walked once with one content in hand. A content is a pointer: the lines'
    // nodes stay where they lie.
    const auto source = [&](std::size_t slot) { return static_cast<std::size_t>(order[slot]->row) - prefix; };
    struct Held {
        Content* content = nullptr;
        Qt::ItemFlags lineFlags;
        std::uint64_t stamp = 0;
    };
    const auto moveContent = [](auto& to, const auto& from) {
        to.content = from.content;
        to.lineFlags = from.lineFlags;
        to.stamp = from.stamp;
    };
    // Per slot, by where its item stood: the slot its content goes to.
    std::vector<std::size_t> destination(last - first + 1);
    std::vector<char> placed(last - first + 1, 0);
    for (std::size_t slot = first; slot <= last; ++slot) destination[source(slot) - first] = slot;
    Held held;
    for (std::size_t start = first; start <= last; ++start) {
        if (placed[start - first]) continue;
        placed[start - first] = 1;
        if (source(start) == start) continue;
        moveContent(held, *children[prefix + start]);
        std::size_t slot = start;
        for (std::size_t from = source(slot); from != start; slot = from, from = source(slot)) {
            moveContent(*children[prefix + slot], *children[prefix + from]);
            placed[from - first] = 1;
        }
        moveContent(*children[prefix + slot], held);
    }
    followContents(owner, prefix + first, prefix + last, update,
                   [&](std::size_t row) { return prefix + destination[row - prefix - first]; });
    const QModelIndex parent = indexOf(&owner);
    emit dataChanged(index(static_cast<int>(prefix + first), 0, parent), index(static_cast<int>(prefix + last), 0, parent));
    return true;
}

void SidebarItemModel::apply(Item& item, std::vector<SidebarNode>& next, bool owned, Update& update, Kept kept) {
    // A new item for a line: `owned` lines are moved from, the others read where they are.
    const auto newItem = [&](SidebarNode& line, int row) {
        return owned ? makeItem(std::move(line), &item, row, update) : makeItemFrom(line, &item, row, update);
    };
    ListDiff changes;
    if (const auto found = update.diffs.find(&item); found != update.diffs.end()) {
        changes = std::move(found->second);
        update.diffs.erase(found);
    } else {
        changes = diff(item.children, next, kept);
    }
    auto& children = item.children;
    const bool hadChildren = !children.empty();
    const std::size_t old = children.size();
    const std::size_t now = next.size();
    std::vector<char> isNew;
    const QModelIndex parent = indexOf(&item);

    if (!changes.unchanged()) {
        isNew.assign(now, 0);
        const std::size_t prefix = changes.prefix;
        const std::size_t suffix = changes.suffix;
        const std::size_t newMiddle = now - prefix - suffix;
        for (std::size_t line = 0; line < newMiddle; ++line) isNew[prefix + line] = changes.kept[line] < 0;
        if (update.silent) {
            std::vector<ItemPtr> placed(now);
            for (std::size_t line = 0; line < prefix; ++line) placed[line] = std::move(children[line]);
            for (std::size_t line = 0; line < suffix; ++line) placed[now - suffix + line] = std::move(children[old - suffix + line]);
            for (std::size_t line = 0; line < newMiddle; ++line) {
                const std::ptrdiff_t kept = changes.kept[line];
                if (kept >= 0) placed[prefix + line] = std::move(children[static_cast<std::size_t>(kept)]);
            }
            for (const auto& gone : children) {
                if (gone) forget(*gone, update);
            }
            for (std::size_t line = 0; line < newMiddle; ++line) {
                if (changes.kept[line] < 0) {
                    placed[prefix + line] = newItem(next[prefix + line], static_cast<int>(prefix + line));
                }
            }
            children = std::move(placed);
            renumber(item);
        } else {
            std::vector<Item*> keptItems(newMiddle, nullptr);
            for (std::size_t line = 0; line < newMiddle; ++line) {
                if (changes.kept[line] >= 0) keptItems[line] = children[static_cast<std::size_t>(changes.kept[line])].get();
            }
            // Removals, last run first, so the earlier rows keep their numbers.
            for (std::size_t end = old - suffix; end > prefix;) {
                if (changes.taken[end - 1 - prefix]) {
                    --end;
                    continue;
                }
                std::size_t first = end - 1;
                while (first > prefix && !changes.taken[first - 1 - prefix]) --first;
                update.leafIndexes.reset();
                beginRemoveRows(parent, static_cast<int>(first), static_cast<int>(end - 1));
                for (std::size_t index = first; index < end; ++index) forget(*children[index], update);
                children.erase(children.begin() + static_cast<std::ptrdiff_t>(first), children.begin() + static_cast<std::ptrdiff_t>(end));
                renumber(item, first);
                endRemoveRows();
                end = first;
            }
            // Moves: each kept item out of order goes right after the kept line before it.
            const Item* previous = nullptr;
            const bool rewritten = leafMoves_ == LeafMoves::rewritten && rewriteMovedLeaves(item, prefix, keptItems, update);
            for (std::size_t line = 0; line < newMiddle && !rewritten; ++line) {
                Item* moving = keptItems[line];
                if (moving == nullptr) continue;
                if (!changes.stays[line]) {
                    const int from = moving->row;
                    const int to = previous ? previous->row + 1 : static_cast<int>(prefix);
                    if (to != from && to != from + 1) {
                        update.leafIndexes.reset();
                        beginMoveRows(parent, from, from, parent, to);
                        ItemPtr taken = std::move(children[static_cast<std::size_t>(from)]);
                        children.erase(children.begin() + from);
                        const int at = to > from ? to - 1 : to;
                        children.insert(children.begin() + at, std::move(taken));
                        renumber(item, static_cast<std::size_t>(std::min(from, at)));
                        endMoveRows();
                    }
                }
                previous = moving;
            }
            // Insertions, first run first.
            for (std::size_t line = prefix; line < prefix + newMiddle;) {
                if (!isNew[line]) {
                    ++line;
                    continue;
                }
                std::size_t end = line;
                while (end < prefix + newMiddle && isNew[end]) ++end;
                update.leafIndexes.reset();
                beginInsertRows(parent, static_cast<int>(line), static_cast<int>(end - 1));
                std::vector<ItemPtr> made;
                made.reserve(end - line);
                for (std::size_t index = line; index < end; ++index) {
                    made.push_back(newItem(next[index], static_cast<int>(index)));
                }
                children.insert(children.begin() + static_cast<std::ptrdiff_t>(line), std::make_move_iterator(made.begin()),
                                std::make_move_iterator(made.end()));
                renumber(item, line);
                endInsertRows();
                line = end;
            }
        }
    }

    // The kept lines take their new content and bring their children up to date.
    int firstChanged = -1;
    int lastChanged = -1;
    // Lines known to be kept need nothing (the changes above are all between them).
    for (std::size_t line = kept.atStart; line < now - kept.atEnd; ++line) {
        if (!isNew.empty() && isNew[line]) continue;
        Item& child = *children[line];
        SidebarNode& given = next[line];
        if (given.same && given.stamp == child.stamp) continue;
        const Kept keptBelow = keptOf(child, given);
        const bool shifts = canShiftByOne(child, given, child.stamp);
        // A kept subtree of the render (a section's lines, a Notebook group) is replaced whole in a
        // broad change and the old one set aside, so that clearing a search brings it back as it was.
        if (update.silent && given.same && child.stamp != 0) {
            replaceChildren(child, *given.same, given.stamp, update);
            continue;
        }
        child.stamp = given.stamp;
        // A kept subtree of the render is read where it is, never copied whole.
        const bool ownsLine = owned && !given.same;
        SidebarNode& fresh = given.same ? const_cast<SidebarNode&>(*given.same) : given;
        if (child.node().sameLine(fresh)) {
            // The same content; take the newer shared copies so the older ones can go.
            if (child.node().session != fresh.session) child.node().session = ownsLine ? std::move(fresh.session) : fresh.session;
            if (child.node().projectName != fresh.projectName) {
                child.node().projectName = ownsLine ? std::move(fresh.projectName) : fresh.projectName;
            }
        } else {
            setNode(child, fresh.lineCopy());
            if (firstChanged < 0) firstChanged = static_cast<int>(line);
            lastChanged = static_cast<int>(line);
        }
        if (shifts) {
            shiftByOne(child, fresh.children, keptBelow, update);
        } else if (!child.children.empty() || !fresh.children.empty()) {
            apply(child, fresh.children, ownsLine, update, keptBelow);
        }
    }
    if (firstChanged >= 0 && !update.silent) emit dataChanged(index(firstChanged, 0, parent), index(lastChanged, 0, parent));
    if (!hadChildren && !children.empty() && &item != &root_) update.gainedChildren.push_back(&item);
}

std::vector<QModelIndex> SidebarItemModel::setNodes(std::vector<SidebarNode> nodes) {
    Update update;
    count(root_, nodes, update, maximumSignalledChanges_);
    lastChanges_ = update.changes;
    lastWasLayoutChange_ = update.changes > maximumSignalledChanges_;
    if (lastWasLayoutChange_) {
        emit layoutAboutToBeChanged();
        const QModelIndexList before = persistentIndexList();
        // Several indexes may point at one item (its expansion, the current line, the selection).
        std::vector<int> slotOf;
        slotOf.reserve(static_cast<std::size_t>(before.size()));
        for (const QModelIndex& index : before) {
            const Item* at = item(index);
            if (at->watchSlot < 0) {
                at->watchSlot = static_cast<int>(update.watchedItems.size());
                update.watchedItems.push_back(at);
                update.watchTargets.push_back(at);
            }
            slotOf.push_back(at->watchSlot);
        }
        update.silent = true;
        apply(root_, nodes, true, update);
        carryOver(update);
        // Only the indexes whose line moved or went are changed: most stay on their item and row.
        QModelIndexList from;
        QModelIndexList to;
        for (qsizetype at = 0; at < before.size(); ++at) {
            const QModelIndex& index = before[at];
            const Item* kept = update.watchTargets[static_cast<std::size_t>(slotOf[static_cast<std::size_t>(at)])];
            const QModelIndex moved = kept ? createIndex(kept->row, index.column(), const_cast<Item*>(kept)) : QModelIndex();
            if (moved == index) continue;
            from.push_back(index);
            to.push_back(moved);
        }
        if (!from.isEmpty()) changePersistentIndexList(from, to);
        for (const Item* watchedItem : update.watchedItems) watchedItem->watchSlot = -1;
        emit layoutChanged();
    } else {
        apply(root_, nodes, true, update);
    }
    std::vector<QModelIndex> gained;
    gained.reserve(update.gainedChildren.size());
    for (const Item* group : update.gainedChildren) gained.push_back(indexOf(group));
    return gained;
}

void SidebarItemModel::appendNodes(const Item& item, std::vector<SidebarNode>& nodes) {
    nodes.reserve(item.children.size());
    for (const auto& child : item.children) {
        SidebarNode& node = nodes.emplace_back(child->node());
        appendNodes(*child, node.children);
    }
}

std::vector<SidebarNode> SidebarItemModel::nodes() const {
    std::vector<SidebarNode> result;
    appendNodes(root_, result);
    return result;
}

QModelIndex SidebarItemModel::indexOf(const Item* item) const {
    if (item == nullptr || item == &root_) return {};
    return createIndex(item->row, 0, const_cast<Item*>(item));
}

const SidebarNode* SidebarItemModel::node(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    return &item(index)->node();
}

QModelIndex SidebarItemModel::indexForKey(const SidebarNodeKey& key) const {
    if (key.kind == SidebarNodeKey::Kind::section) {
        for (const auto& section : root_.children) {
            if (section->node().key == key) return indexOf(section.get());
        }
        return {};
    }
    std::vector<const Item*> pending{&root_};
    while (!pending.empty()) {
        const Item* current = pending.back();
        pending.pop_back();
        for (const auto& child : current->children) {
            if (child->node().key == key) return indexOf(child.get());
            if (!child->children.empty()) pending.push_back(child.get());
        }
    }
    return {};
}

std::vector<QModelIndex> SidebarItemModel::groupIndexes() const {
    std::vector<QModelIndex> result;
    std::vector<const Item*> pending;
    for (auto child = root_.children.rbegin(); child != root_.children.rend(); ++child) pending.push_back(child->get());
    while (!pending.empty()) {
        const Item* current = pending.back();
        pending.pop_back();
        if (current->children.empty()) continue;
        result.push_back(indexOf(current));
        for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
            if (!(*child)->children.empty()) pending.push_back(child->get());
        }
    }
    return result;
}

QModelIndex SidebarItemModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const Item* owner = item(parent);
    if (row >= static_cast<int>(owner->children.size())) return {};
    return createIndex(row, 0, owner->children[static_cast<std::size_t>(row)].get());
}

QModelIndex SidebarItemModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return indexOf(item(child)->parent);
}

int SidebarItemModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    return static_cast<int>(item(parent)->children.size());
}

int SidebarItemModel::columnCount(const QModelIndex&) const { return 1; }

bool SidebarItemModel::hasChildren(const QModelIndex& parent) const { return !item(parent)->children.empty(); }

QVariant SidebarItemModel::data(const QModelIndex& index, int role) const {
    const SidebarNode* current = node(index);
    if (current == nullptr) return {};
    const bool isSession = current->kind == SidebarNode::Kind::session && current->session;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return qs(current->displayText());
        case Qt::ToolTipRole: return isSession ? QVariant(qs(current->displayText())) : QVariant();
        case kindRole: return static_cast<int>(current->kind);
        case identifierRole:
            return isSession ? QStringLiteral("session-row-") + qs(current->session->id.uuidString()) : QString();
        case symbolRole: return QString::fromLatin1(current->symbol.data(), static_cast<qsizetype>(current->symbol.size()));
        case countRole: return static_cast<qlonglong>(current->count);
        case sessionIDRole: return isSession ? QVariant(qs(current->session->id.uuidString())) : QVariant();
        case projectNameRole: return current->projectName ? QVariant(qs(*current->projectName)) : QVariant();
        case accessibilityValueRole:
        case Qt::AccessibleDescriptionRole:
            return current->projectName ? QStringLiteral("Notebook ") + qs(*current->projectName) : QString();
        default: return {};
    }
}

Qt::ItemFlags SidebarItemModel::lineFlags(const SidebarNode& node) {
    Qt::ItemFlags result = Qt::ItemIsEnabled;
    switch (node.kind) {
        case SidebarNode::Kind::session: result |= Qt::ItemIsSelectable | Qt::ItemIsDragEnabled; break;
        case SidebarNode::Kind::folderHeader: result |= Qt::ItemIsDragEnabled; break;
        case SidebarNode::Kind::emptyText:
        case SidebarNode::Kind::dropHint: result &= ~Qt::ItemIsEnabled; break;
        default: break;
    }
    if (acceptsDrops(node)) result |= Qt::ItemIsDropEnabled;
    return result;
}

void SidebarItemModel::setNode(Item& item, SidebarNode node) {
    item.node() = std::move(node);
    item.node().stamp = 0;
    item.lineFlags = lineFlags(item.node());
}

Qt::ItemFlags SidebarItemModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return Qt::NoItemFlags;
    const Item* current = item(index);
    return current->children.empty() ? current->lineFlags | Qt::ItemNeverHasChildren : current->lineFlags;
}

bool SidebarItemModel::acceptsDrops(const SidebarNode& node) {
    switch (node.kind) {
        case SidebarNode::Kind::notebookHeader:
        case SidebarNode::Kind::folderHeader: return true;
        case SidebarNode::Kind::sectionHeader: return node.section == WorkspaceSidebarSection::history;
        default: return false;
    }
}

QStringList SidebarItemModel::mimeTypes() const { return {plainText}; }

QMimeData* SidebarItemModel::mimeData(const QModelIndexList& indexes) const {
    QStringList lines;
    for (const QModelIndex& index : indexes) {
        const SidebarNode* current = node(index);
        if (current == nullptr) continue;
        if (current->kind == SidebarNode::Kind::session && current->session) {
            lines.push_back(qs(WorkspaceSidebarModel::sessionDragPayload(current->session->id)));
        } else if (current->kind == SidebarNode::Kind::folderHeader && current->folderID) {
            lines.push_back(qs(WorkspaceSidebarModel::folderDragPayload(*current->folderID)));
        }
    }
    if (lines.isEmpty()) return nullptr;
    auto* data = new QMimeData;
    data->setText(lines.join(QLatin1Char('\n')));
    return data;
}

bool SidebarItemModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) const {
    const SidebarNode* target = node(parent);
    return data != nullptr && data->hasText() && row < 0 && target != nullptr && acceptsDrops(*target);
}

bool SidebarItemModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent) || !dropHandler_) return false;
    const SidebarNode* target = node(parent);
    std::vector<std::string> items;
    for (const QString& line : data->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) items.push_back(line.toStdString());
    const bool isHistory = target->kind == SidebarNode::Kind::sectionHeader;
    // Copy the target first: a successful move rebuilds the nodes.
    const std::optional<UUID> notebookID = isHistory ? std::nullopt : target->notebookID;
    const std::optional<UUID> folderID = isHistory ? std::nullopt : target->folderID;
    return dropHandler_(items, notebookID, folderID);
}

Qt::DropActions SidebarItemModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }

// A copy: the list never removes the dragged rows itself, the model moves them.
Qt::DropActions SidebarItemModel::supportedDragActions() const { return Qt::CopyAction; }

}  // namespace korvel

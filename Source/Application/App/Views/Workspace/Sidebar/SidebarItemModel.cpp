#include "Views/Workspace/Sidebar/SidebarItemModel.h"

#include <QMimeData>

#include "Views/Workspace/Sidebar/WorkspaceSidebarModel.h"

namespace korvel {

namespace {

const QString plainText = QStringLiteral("text/plain");

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

SidebarItemModel::SidebarItemModel(QObject* parent) : QAbstractItemModel(parent) {}

SidebarItemModel::~SidebarItemModel() = default;

void SidebarItemModel::setNodes(std::vector<SidebarNode> nodes) {
    beginResetModel();
    nodes_ = std::move(nodes);
    items_.clear();
    itemsByKey_.clear();
    root_.children.clear();
    const std::size_t total = count(nodes_);
    items_.reserve(total);
    itemsByKey_.reserve(total);
    build(nodes_, &root_);
    endResetModel();
}

std::size_t SidebarItemModel::count(const std::vector<SidebarNode>& nodes) {
    std::size_t total = nodes.size();
    for (const SidebarNode& node : nodes) total += count(node.children);
    return total;
}

void SidebarItemModel::build(const std::vector<SidebarNode>& nodes, Item* parent) {
    parent->children.reserve(nodes.size());
    for (const SidebarNode& node : nodes) {
        Item& item = items_.emplace_back();
        item.node = &node;
        item.parent = parent;
        item.row = static_cast<int>(parent->children.size());
        parent->children.push_back(&item);
        itemsByKey_.emplace(node.key, &item);
        if (!node.children.empty()) build(node.children, &item);
    }
}

const SidebarItemModel::Item* SidebarItemModel::item(const QModelIndex& index) const {
    if (!index.isValid()) return &root_;
    return static_cast<const Item*>(index.internalPointer());
}

QModelIndex SidebarItemModel::indexOf(const Item* item) const {
    if (item == nullptr || item == &root_) return {};
    return createIndex(item->row, 0, const_cast<Item*>(item));
}

const SidebarNode* SidebarItemModel::node(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    return item(index)->node;
}

QModelIndex SidebarItemModel::indexForKey(const SidebarNodeKey& key) const {
    const auto found = itemsByKey_.find(key);
    return found == itemsByKey_.end() ? QModelIndex() : indexOf(found->second);
}

std::vector<QModelIndex> SidebarItemModel::groupIndexes() const {
    std::vector<QModelIndex> result;
    std::vector<const Item*> pending(root_.children.rbegin(), root_.children.rend());
    while (!pending.empty()) {
        const Item* current = pending.back();
        pending.pop_back();
        if (current->children.empty()) continue;
        result.push_back(indexOf(current));
        for (auto child = current->children.rbegin(); child != current->children.rend(); ++child) {
            if (!(*child)->children.empty()) pending.push_back(*child);
        }
    }
    return result;
}

QModelIndex SidebarItemModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const Item* owner = item(parent);
    if (row >= static_cast<int>(owner->children.size())) return {};
    return createIndex(row, 0, owner->children[static_cast<std::size_t>(row)]);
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
    const bool isSession = current->kind == SidebarNode::Kind::session && current->occurrence;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return qs(current->displayText());
        case Qt::ToolTipRole: return isSession ? QVariant(qs(current->displayText())) : QVariant();
        case kindRole: return static_cast<int>(current->kind);
        case identifierRole:
            return isSession ? QStringLiteral("session-row-") + qs(current->occurrence->session.id.uuidString()) : QString();
        case symbolRole: return QString::fromLatin1(current->symbol.data(), static_cast<qsizetype>(current->symbol.size()));
        case countRole: return static_cast<qlonglong>(current->count);
        case sessionIDRole: return isSession ? QVariant(qs(current->occurrence->session.id.uuidString())) : QVariant();
        case projectNameRole: return current->projectName ? QVariant(qs(*current->projectName)) : QVariant();
        case accessibilityValueRole:
        case Qt::AccessibleDescriptionRole:
            return current->projectName ? QStringLiteral("Notebook ") + qs(*current->projectName) : QString();
        default: return {};
    }
}

Qt::ItemFlags SidebarItemModel::flags(const QModelIndex& index) const {
    const SidebarNode* current = node(index);
    if (current == nullptr) return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled;
    if (current->children.empty()) result |= Qt::ItemNeverHasChildren;
    switch (current->kind) {
        case SidebarNode::Kind::session: result |= Qt::ItemIsSelectable | Qt::ItemIsDragEnabled; break;
        case SidebarNode::Kind::folderHeader: result |= Qt::ItemIsDragEnabled; break;
        case SidebarNode::Kind::emptyText:
        case SidebarNode::Kind::dropHint: result &= ~Qt::ItemIsEnabled; break;
        default: break;
    }
    if (acceptsDrops(*current)) result |= Qt::ItemIsDropEnabled;
    return result;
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
        if (current->kind == SidebarNode::Kind::session && current->occurrence) {
            lines.push_back(qs(WorkspaceSidebarModel::sessionDragPayload(current->occurrence->session.id)));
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

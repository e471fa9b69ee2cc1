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
// Session lines drag as "session:<UUID>", Folder headers as "folder:<UUID>" (text/plain, one per
// line); Notebook and Folder headers and the "History" header take drops of text, which go to
// the drop handler with the header's Notebook and Folder. Main thread only.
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

    explicit SidebarItemModel(QObject* parent = nullptr);
    ~SidebarItemModel() override;

    // Replaces every item (a model reset).
    void setNodes(std::vector<SidebarNode> nodes);
    const std::vector<SidebarNode>& nodes() const { return nodes_; }
    void setDropHandler(DropHandler handler) { dropHandler_ = std::move(handler); }

    // The node behind an index; null for the root or an invalid index.
    const SidebarNode* node(const QModelIndex& index) const;
    // The index of the node with this key, or an invalid one.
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
    struct Item {
        const SidebarNode* node = nullptr;
        Item* parent = nullptr;
        int row = 0;
        std::vector<Item*> children;
    };

    void build(const std::vector<SidebarNode>& nodes, Item* parent);
    static std::size_t count(const std::vector<SidebarNode>& nodes);
    const Item* item(const QModelIndex& index) const;
    QModelIndex indexOf(const Item* item) const;

    std::vector<SidebarNode> nodes_;
    // Every item but the root, in one block that is never resized while indexes point into it.
    std::vector<Item> items_;
    Item root_;
    std::unordered_map<SidebarNodeKey, const Item*> itemsByKey_;
    DropHandler dropHandler_;
};

}  // namespace korvel

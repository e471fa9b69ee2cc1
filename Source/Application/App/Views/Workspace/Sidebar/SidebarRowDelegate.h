#pragma once

#include <QHash>
#include <QIcon>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELTypography.h"

namespace korvel {

// Draws the lines of the Sessions list: every occurrence of the selected Session as selected
// (strongly while the list has focus in the active window, softly otherwise), the symbol in a
// 24-point frame, the title cut at the tail and the Notebook name in caption-2 on the right;
// headers with their number; empty texts in the secondary colour. All lines are one height.
// Main thread only.
class SidebarRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int rowHeight = 28;

    explicit SidebarRowDelegate(QObject* parent = nullptr);

    // The window's selected Session as identifier text; empty for none.
    std::function<QString()> selectedSessionID;
    // Whether the selection is drawn emphasised (focused list in the active window).
    std::function<bool()> isEmphasized;

    void setAppearance(const KORVELTheme& theme, const KORVELTypography& typography);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QIcon symbolIcon(const QString& symbol, const QColor& tint) const;

    KORVELTheme theme_;
    KORVELTypography typography_;
    QFont body_;
    QFont caption2_;
    QFont sectionFont_;
    mutable QHash<QString, QIcon> icons_;
};

}  // namespace korvel

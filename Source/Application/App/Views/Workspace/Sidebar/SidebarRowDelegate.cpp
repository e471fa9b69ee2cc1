/*
 * Paints the sidebar's lines from the item model's roles, without touching its nodes.
 * `setAppearance` supplies the theme and fonts and empties the icon cache, which `symbolIcon`
 * fills again as lines are painted. `paint` works inwards on one shrinking rectangle: the symbol
 * takes the left, the number or Notebook name the right, and the title gets what remains. The
 * selection highlight comes from the `selectedSessionID` and `isEmphasized` callbacks, not from
 * the view's own selection state.
 */
#include "Views/Workspace/Sidebar/SidebarRowDelegate.h"

#include <QFontMetricsF>
#include <QPainter>

#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Views/Workspace/Sidebar/SidebarNode.h"

namespace korvel {

namespace {

constexpr int symbolFrame = 24;
constexpr int symbolSize = 16;
constexpr int spacing = 8;

QColor secondary(const QPalette& palette) {
    // Reads the Active group whatever the window's state, so the text does not change colour when
    // the window loses focus.
    QColor colour = palette.color(QPalette::Active, QPalette::WindowText);
    colour.setAlphaF(0.6F);
    return colour;
}

}  // namespace

SidebarRowDelegate::SidebarRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {
    // Gives the fonts and theme usable values, so a line painted before the first outside call to
    // `setAppearance` has them.
    setAppearance(KORVELTheme::fallback(), KORVELTypography{});
}

void SidebarRowDelegate::setAppearance(const KORVELTheme& theme, const KORVELTypography& typography) {
    theme_ = theme;
    typography_ = typography;
    body_ = typography.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional);
    caption2_ = typography.font(KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::proportional);
    sectionFont_ = typography.font(KORVELTextStyle::subheadline, KORVELFontWeight::semibold, KORVELFontVariant::proportional);
    // Keys hold the tint, so icons made for a former theme would stay in the cache unused.
    icons_.clear();
}

QIcon SidebarRowDelegate::symbolIcon(const QString& symbol, const QColor& tint) const {
    // The tint's alpha is part of the key: with black text, the same symbol is cached apart as
    // "#ff000000" and, at 60 percent, as "#99000000".
    const QString key = symbol + QLatin1Char('|') + tint.name(QColor::HexArgb);
    auto found = icons_.constFind(key);
    if (found != icons_.constEnd()) return *found;
    QIcon icon = SymbolIcon::icon(symbol.toStdString(), tint);
    icons_.insert(key, icon);
    return icon;
}

// Each line has the same height whatever its text, so nothing is measured here; text that is too
// wide is elided in `paint`.
QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {200, rowHeight}; }

void SidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto kind = static_cast<SidebarNode::Kind>(index.data(SidebarItemModel::kindRole).toInt());
    const QPalette& palette = option.palette;
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    QRectF rect = QRectF(option.rect).adjusted(2, 1, -4, -1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    QColor foreground = text;
    QColor secondaryColour = secondary(palette);
    if (kind == SidebarNode::Kind::session) {
        const QString sessionID = index.data(SidebarItemModel::sessionIDRole).toString();
        const QString selected = selectedSessionID ? selectedSessionID() : QString();
        // Matches by Session, not by line, so a Session listed in several places is highlighted in
        // all of them. A missing callback or an empty answer highlights none.
        if (!selected.isEmpty() && sessionID == selected) {
            const bool emphasized = isEmphasized && isEmphasized();
            QColor fill = emphasized ? theme_.accent : text;
            // Without emphasis the fill is the text colour at 12 percent, faint enough for the
            // text to keep its usual colours; the solid accent fill needs white instead.
            if (!emphasized) fill.setAlphaF(0.12F);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(rect, 5, 5);
            if (emphasized) {
                foreground = Qt::white;
                secondaryColour = Qt::white;
            }
        }
    }

    const bool isEmpty = kind == SidebarNode::Kind::emptyText || kind == SidebarNode::Kind::dropHint;
    QRectF content = rect.adjusted(4, 0, -4, 0);
    const QString symbol = index.data(SidebarItemModel::symbolRole).toString();
    if (!symbol.isEmpty()) {
        const bool headerSymbol = kind == SidebarNode::Kind::notebookHeader || kind == SidebarNode::Kind::folderHeader;
        const QRectF frame(content.left(), content.top(), symbolFrame, content.height());
        const QRect iconRect(static_cast<int>(frame.center().x() - symbolSize / 2.0), static_cast<int>(frame.center().y() - symbolSize / 2.0),
                             symbolSize, symbolSize);
        symbolIcon(symbol, headerSymbol ? secondaryColour : foreground).paint(painter, iconRect);
        content.setLeft(frame.right() + spacing);
    }

    QFont font = body_;
    QColor colour = foreground;
    if (kind == SidebarNode::Kind::sectionHeader) {
        font = sectionFont_;
        colour = secondaryColour;
    } else if (isEmpty) {
        font = typography_.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional);
        colour = secondaryColour;
    }

    // The trailing part: a header's number or a Session's Notebook name.
    QString trailing;
    if (kind == SidebarNode::Kind::notebookHeader || kind == SidebarNode::Kind::folderHeader) {
        trailing = QString::number(index.data(SidebarItemModel::countRole).toLongLong());
    } else if (kind == SidebarNode::Kind::session) {
        trailing = index.data(SidebarItemModel::projectNameRole).toString();
    }
    if (!trailing.isEmpty()) {
        const QFontMetricsF metrics(caption2_);
        // The title takes the room first; the trailing part gets at most a third of the line.
        const double available = std::max(content.width() / 3, 0.0);
        const QString shown = metrics.elidedText(trailing, Qt::ElideRight, available);
        const double width = metrics.horizontalAdvance(shown);
        painter->setFont(caption2_);
        painter->setPen(secondaryColour);
        // The rectangle is exactly as wide as the elided text, so left alignment still ends it at
        // the trailing edge.
        painter->drawText(QRectF(content.right() - width, content.top(), width, content.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        // Takes the trailing text and a gap of 12 off the title's room: with content from 38 to
        // 192 and a number 20 wide, the title ends at 160.
        content.setRight(content.right() - width - 4 - spacing);
    }

    const QFontMetricsF metrics(font);
    // On a very narrow line the symbol and trailing part can use up more than the whole width; the
    // clamp keeps the width given to the elision from going negative.
    const QString title = metrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, std::max(content.width(), 0.0));
    painter->setFont(font);
    painter->setPen(colour);
    painter->drawText(content, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, title);
    painter->restore();
}

}  // namespace korvel

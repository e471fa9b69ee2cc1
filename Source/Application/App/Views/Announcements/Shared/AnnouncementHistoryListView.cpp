/*
 * Shows the filtered history rows and reports the user's choices without applying them. Rows or a
 * filter from the host go through refilter into shown_ and the item model, which the delegate
 * measures and paints; with no row left, the stack turns to the placeholder. A click leads only to
 * a signal, and the display follows when the host calls setFilter or setSelection. The applying_
 * flag marks the view's own changes to the model and selection, so that they are not reported as
 * the user's.
 */
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"

#include <QAbstractListModel>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

#include "Views/Announcements/Shared/AnnouncementHistoryRowPresentation.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Numbered from just above Qt::UserRole, so they do not collide with the roles Qt defines.
enum Role { idRole = Qt::UserRole + 1, unreadRole, detailRole };

constexpr int rowVerticalPadding = 4;
constexpr int rowHorizontalPadding = 10;
constexpr int dotSize = 8;
constexpr int dotTopPadding = 6;
constexpr int dotSpacing = 10;
constexpr int lineSpacing = 3;
constexpr int detailSpacing = 6;

// A one-point rule in a colour of the palette.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

private:
    QColor colour_;
};

}  // namespace

// The filtered rows as list items: title, accessible label, id, unread flag and detail parts.
class AnnouncementHistoryItemModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Replaces the items in one reset and prepares their texts here, so data() only looks them up.
    // A reset loses the list's selection, which is why the view calls applySelection afterwards.
    void setRows(const std::vector<AnnouncementHistoryRow>& rows) {
        beginResetModel();
        items_.clear();
        for (const AnnouncementHistoryRow& row : rows) items_.push_back({qt(row.id()), presentAnnouncementHistoryRow(row)});
        endResetModel();
    }

    // The list is flat: a valid parent is itself a row and has no children.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(items_.size()); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(items_.size())) return {};
        const Item& item = items_[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole: return item.presentation.title;
            case Qt::AccessibleTextRole: return item.presentation.accessibleLabel;
            case idRole: return item.id;
            case unreadRole: return item.presentation.isUnread;
            case detailRole: return item.presentation.detailParts;
            default: return {};
        }
    }

    // Searches from the front and returns an invalid index when the id is not among the shown
    // rows. applySelection relies on that to clear the selection.
    QModelIndex indexOf(const QString& id) const {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].id == id) return index(static_cast<int>(i));
        }
        return {};
    }

private:
    struct Item {
        QString id;
        AnnouncementHistoryRowPresentation presentation;
    };
    std::vector<Item> items_;
};

namespace {

// Draws one row: the dot, the title in at most two lines and the detail parts 6 apart.
class RowDelegate final : public QStyledItemDelegate {
public:
    RowDelegate(const AnnouncementPalette& palette, QObject* parent) : QStyledItemDelegate(parent), palette_(palette) {}

    // Has to use the same text width, font and line breaking as paint, or the text would not fit
    // its row. With a line spacing of 16 and a caption height of 14, a two-line title needs 8 + 32
    // + 3 + 14 = 57.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Without a usable width the title is measured for a row of 320, which leaves 320 - 20 - 8
        // - 10 = 282 for the text.
        const int width = textWidth(option.rect.width() > 0 ? option.rect.width() : 320);
        const QFont title = titleFont(index);
        const int titleHeight =
            static_cast<int>(AnnouncementHistoryListView::titleLines(index.data(Qt::DisplayRole).toString(), title, width).size()) *
            QFontMetrics(title).lineSpacing();
        const int detailHeight = QFontMetrics(palette_.font(KORVELTextStyle::caption)).height();
        return {option.rect.width(), rowVerticalPadding * 2 + titleHeight + lineSpacing + detailHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The painter is shared with the other rows, so its pen, brush, font and render hint are
        // put back at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect bounds = option.rect;
        if (option.state & QStyle::State_Selected) {
            QColor fill = palette_.accent;
            fill.setAlphaF(0.18);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            // The highlight is inset by 4 at the sides and 1 above and below, so a row 320 wide
            // gets a highlight 312 wide.
            painter->drawRoundedRect(QRectF(bounds).adjusted(4, 1, -4, -1), 6, 6);
        }
        const int left = bounds.left() + rowHorizontalPadding;
        const int top = bounds.top() + rowVerticalPadding;
        if (index.data(unreadRole).toBool()) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(palette_.accent);
            painter->drawEllipse(QRectF(left, top + dotTopPadding, dotSize, dotSize));
        }
        // The dot's space is kept free in read rows too, so titles line up: the text starts 10 + 8
        // + 10 = 28 from the row's left edge.
        const int textLeft = left + dotSize + dotSpacing;
        const int width = textWidth(bounds.width());
        const QFont title = titleFont(index);
        const QFontMetrics titleMetrics(title);
        painter->setFont(title);
        painter->setPen(palette_.qtPalette().color(QPalette::Text));
        // y moves down by one line spacing per title line, so the details sit directly under a
        // title of one or two lines. With a spacing of 16, two lines put them at 4 + 32 + 3 = 39
        // below the row's top.
        int y = top;
        for (const QString& line : AnnouncementHistoryListView::titleLines(index.data(Qt::DisplayRole).toString(), title, width)) {
            painter->drawText(QRect(textLeft, y, width, titleMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += titleMetrics.lineSpacing();
        }
        y += lineSpacing;
        const QFont caption = palette_.font(KORVELTextStyle::caption);
        const QFontMetrics captionMetrics(caption);
        painter->setFont(caption);
        painter->setPen(palette_.secondaryForeground());
        int x = textLeft;
        const int right = textLeft + width;
        // Each part may use the width that is left and is elided to it; once x reaches the right
        // edge, the rest are dropped. With text from 28 to 310, a part 100 wide puts the next at
        // 134, where 176 remain. If that part fills them, x becomes 316 and the loop ends.
        for (const QString& part : index.data(detailRole).toStringList()) {
            if (x >= right) break;
            const QString shown = captionMetrics.elidedText(part, Qt::ElideRight, right - x);
            painter->drawText(QRect(x, y, right - x, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
            x += captionMetrics.horizontalAdvance(shown) + detailSpacing;
        }
        painter->restore();
    }

private:
    // The lower bound of 40 keeps the width positive for line breaking in a very narrow row.
    static int textWidth(int rowWidth) { return std::max(40, rowWidth - 2 * rowHorizontalPadding - dotSize - dotSpacing); }

    // The weight can change where a title breaks, so sizeHint and paint both take the font from
    // here.
    QFont titleFont(const QModelIndex& index) const {
        return palette_.font(KORVELTextStyle::body, index.data(unreadRole).toBool() ? KORVELFontWeight::semibold : KORVELFontWeight::regular);
    }

    // Refers to the view's own palette_ member, so a palette assigned there reaches the rows
    // without a new delegate. The view has to outlive its use.
    const AnnouncementPalette& palette_;
};

}  // namespace

AnnouncementHistoryListView::AnnouncementHistoryListView(QWidget* parent) : QWidget(parent) {
    setObjectName("announcement-history-list");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    filterControl_ = new QWidget(this);
    filterControl_->setObjectName("announcement-history-filter");
    filterControl_->setAccessibleName(tr("Filter"));
    auto* segments = new QHBoxLayout(filterControl_);
    segments->setContentsMargins(12, 12, 12, 12);
    segments->setSpacing(0);
    // In an exclusive group, a click on the checked segment cannot uncheck it, so one segment
    // stays on.
    auto* group = new QButtonGroup(filterControl_);
    group->setExclusive(true);
    segments->addStretch(1);
    for (std::size_t i = 0; i < allAnnouncementHistoryFilters.size(); ++i) {
        const AnnouncementHistoryFilter filter = allAnnouncementHistoryFilters[i];
        auto* button = new QPushButton(qt(rawValue(filter)), filterControl_);
        button->setCheckable(true);
        button->setObjectName(QStringLiteral("announcement-history-filter-") + qt(rawValue(filter)));
        group->addButton(button);
        segments->addWidget(button, 1);
        // filterButton() finds a button by the enum's numeric value, so
        // allAnnouncementHistoryFilters has to list the filters in enum order and hold no more
        // than the array's three.
        filterButtons_[i] = button;
        // Uses clicked and not toggled, because showFilter calls setChecked, which emits toggled
        // but not clicked. The user's click is thus the only source of filterChosen.
        connect(button, &QPushButton::clicked, this, [this, filter] {
            // The host owns the filter: the segments keep showing it until the host sets another.
            showFilter();
            if (filter != filter_) emit filterChosen(filter);
        });
    }
    segments->addStretch(1);
    layout->addWidget(filterControl_);

    divider_ = new Divider(this);
    layout->addWidget(divider_);

    stack_ = new QStackedWidget(this);
    list_ = new QListView(stack_);
    list_->setObjectName("announcement-history-rows");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows differ in height, as a title takes one or two lines. The Adjust mode below lays them
    // out again on a resize, since the width decides where titles break.
    list_->setUniformItemSizes(false);
    list_->setResizeMode(QListView::Adjust);
    list_->setSpacing(2);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    model_ = new AnnouncementHistoryItemModel(list_);
    list_->setModel(model_);
    list_->setItemDelegate(new RowDelegate(palette_, list_));
    // Connected after setModel, because that call gives the list a new selection model. The
    // handler leaves selection_ alone: it reports an id that differs from it, and the host answers
    // through setSelection. With nothing selected so far, any id differs.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (applying_) return;
        const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
        if (selected.isEmpty()) return;
        const QString id = selected.front().data(idRole).toString();
        if (selection_ != id) emit rowSelected(id);
    });
    stack_->addWidget(list_);

    placeholder_ = new QWidget(stack_);
    placeholder_->setObjectName("announcement-history-empty");
    auto* empty = new QVBoxLayout(placeholder_);
    empty->setContentsMargins(32, 16, 32, 16);
    empty->setSpacing(8);
    empty->addStretch(1);
    placeholderSymbol_ = new QLabel(placeholder_);
    placeholderSymbol_->setAlignment(Qt::AlignCenter);
    placeholderTitle_ = new QLabel(placeholder_);
    placeholderTitle_->setTextFormat(Qt::PlainText);
    placeholderTitle_->setText(tr("No announcements"));
    placeholderTitle_->setAlignment(Qt::AlignCenter);
    placeholderDescription_ = new QLabel(placeholder_);
    placeholderDescription_->setTextFormat(Qt::PlainText);
    placeholderDescription_->setAlignment(Qt::AlignCenter);
    placeholderDescription_->setWordWrap(true);
    empty->addWidget(placeholderSymbol_);
    empty->addWidget(placeholderTitle_);
    empty->addWidget(placeholderDescription_);
    empty->addStretch(1);
    stack_->addWidget(placeholder_);
    layout->addWidget(stack_, 1);

    // Both calls use the widgets created above, so they come last. refilter then sets the first
    // description, page and checked segment, even though no rows have arrived yet.
    applyPalette();
    refilter();
}

AnnouncementHistoryListView::~AnnouncementHistoryListView() = default;

QPushButton* AnnouncementHistoryListView::filterButton(AnnouncementHistoryFilter filter) const {
    return filterButtons_[static_cast<std::size_t>(filter)];
}

QString AnnouncementHistoryListView::emptyDescription(AnnouncementHistoryFilter filter) {
    switch (filter) {
        case AnnouncementHistoryFilter::all: return tr("Announcements from KORVEL will appear here.");
        case AnnouncementHistoryFilter::unread: return tr("You are up to date.");
        case AnnouncementHistoryFilter::hidden: return tr("You have not hidden any announcements.");
    }
    return {};
}

// Used for both measuring and painting, so the two agree on the number of lines.
QStringList AnnouncementHistoryListView::titleLines(const QString& title, const QFont& font, int width) {
    QString text = title;
    // A newline in the title becomes a space, so it does not use up one of the two lines.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QStringList lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // The second line takes everything from its start to the end of the title, not just what
        // fits. elidedText then adds an ellipsis if that rest is wider than the line, and leaves
        // it whole otherwise.
        if (lines.size() == 1) {
            lines << QFontMetrics(font).elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // The result has at least one line, so sizeHint can count on the height of one title line.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

// Equal rows return early, which avoids a model reset when the host passes the same history again.
void AnnouncementHistoryListView::setRows(std::vector<AnnouncementHistoryRow> rows) {
    if (rows == rows_) return;
    rows_ = std::move(rows);
    refilter();
}

void AnnouncementHistoryListView::setFilter(AnnouncementHistoryFilter filter) {
    if (filter == filter_) return;
    filter_ = filter;
    refilter();
}

// An id that is not shown is still stored, and the list then shows no selection. If a later
// refilter brings that row in, applySelection selects it.
void AnnouncementHistoryListView::setSelection(std::optional<QString> id) {
    if (id == selection_) return;
    selection_ = std::move(id);
    applySelection();
}

void AnnouncementHistoryListView::setAnnouncementPalette(const AnnouncementPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    applyPalette();
}

// Rebuilds everything that depends on the rows or the filter, keeping the order of rows_.
void AnnouncementHistoryListView::refilter() {
    shown_.clear();
    for (const AnnouncementHistoryRow& row : rows_) {
        if (keeps(filter_, row)) shown_.push_back(row);
    }
    applying_ = true;
    model_->setRows(shown_);
    applying_ = false;
    // The reset has dropped the list's selection, so it is restored from selection_. This has to
    // come after the flagged section, because applySelection leaves applying_ false.
    applySelection();
    placeholderDescription_->setText(emptyDescription(filter_));
    // Built from the two labels, so the description has to be set first.
    placeholder_->setAccessibleName(placeholderTitle_->text() + QStringLiteral(". ") + placeholderDescription_->text());
    stack_->setCurrentWidget(shown_.empty() ? placeholder_ : static_cast<QWidget*>(list_));
    showFilter();
}

// Brings the list in line with selection_ without emitting rowSelected.
void AnnouncementHistoryListView::applySelection() {
    applying_ = true;
    const QModelIndex index = selection_ ? model_->indexOf(*selection_) : QModelIndex();
    if (index.isValid()) {
        // Makes the row both current and selected, so keyboard movement goes on from it.
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        list_->selectionModel()->clear();
    }
    applying_ = false;
}

// Puts the check mark back on filter_. If "All" is set and the user clicks "Unread", the click
// checks "Unread" first; setting "All" then unchecks it through the exclusive group. The checked
// button ignores setChecked(false), so the loop works in either direction.
void AnnouncementHistoryListView::showFilter() {
    for (std::size_t i = 0; i < filterButtons_.size(); ++i) filterButtons_[i]->setChecked(allAnnouncementHistoryFilters[i] == filter_);
}

// Spreads palette_ over the widgets, the placeholder and the rows. It uses shown_ as it stands,
// since colours and fonts do not affect the filter.
void AnnouncementHistoryListView::applyPalette() {
    QPalette colours = palette_.qtPalette();
    setPalette(colours);
    // The member is a plain QWidget pointer because Divider is local to this source. The cast
    // holds as long as the constructor stores nothing else there.
    static_cast<Divider*>(divider_)->setColour(palette_.border);
    const QFont segmentFont = palette_.font(KORVELTextStyle::callout);
    for (QPushButton* button : filterButtons_) button->setFont(segmentFont);
    SymbolIcon::assign(*placeholderSymbol_, "newspaper", 40, palette_.secondaryForeground());
    placeholderTitle_->setFont(palette_.font(KORVELTextStyle::title3, KORVELFontWeight::semibold));
    placeholderDescription_->setFont(palette_.font(KORVELTextStyle::body));
    QPalette secondary = colours;
    // Only this label gets the secondary text colour, so the colour goes into a copy and the
    // view's own palette keeps its normal text.
    secondary.setColor(QPalette::WindowText, palette_.secondaryForeground());
    placeholderDescription_->setPalette(secondary);
    // The rows' fonts change their heights.
    applying_ = true;
    model_->setRows(shown_);
    applying_ = false;
    // Setting the same rows again makes the list measure them anew, but it also clears the
    // selection, which is put back here.
    applySelection();
    list_->viewport()->update();
}

}  // namespace korvel

/*
 * Builds the catalogue's controls, table and empty state once, then adapts them in place through
 * one central step, relayout. User edits, new inputs from the owner and width changes write
 * inputs_ or availableWidth_ first and then call relayout, which derives the visible widgets from
 * those two. Colours and fonts are handled apart from that, in applyAppearance. When a layout
 * observer is set, each relayout and each layout request also queues a measurement, which reports
 * the frames if they differ from the last report.
 */
#include "Views/LocalModels/ModelCatalogueOverview.h"
#include "Views/Shell/PostOnce.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "Application/LocalModelsPresentation/ModelCatalogueOverviewLayout.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/ModelCatalogueOverviewRow.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

namespace Layout = ModelCatalogueOverviewLayout;
// Factor applied to the alpha of the window text colour for the summary, hint and column titles.
constexpr double secondaryOpacity = 0.62;

// Passes the length explicitly, because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<int>(value.size())); }

// PlainText stops QLabel from detecting markup, so text containing angle brackets appears
// literally.
QLabel* plainLabel(const QString& value, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The table's frame: `surface` inside a one-point `border` outline with the theme's corners.
class CatalogueTable final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A one-point pen is centred on its path, so the path is moved in by half a point. For a
        // width of 100 it runs from 0.5 to 99.5, and the stroke covers 0 to 1 and 99 to 100
        // without being clipped.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(theme.border, 1));
        painter.setBrush(theme.surface);
        painter.drawRoundedRect(frame, theme.cornerRadius, theme.cornerRadius);
    }
};

// A plain rectangle in one colour, used for the header and the dividers. Its colour is assigned
// from outside, by applyAppearance and, for new dividers, by relayout.
class FilledBox final : public QWidget {
public:
    using QWidget::QWidget;
    QColor colour;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
};

}  // namespace

ModelCatalogueOverview::ModelCatalogueOverview(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
    setObjectName("model-catalogue-overview");
    // Minimum width 0: the rows' fixed column widths must not hold the overview wide; each new
    // width gives new columns.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    controls_ = new QWidget(this);
    controlsLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, controls_);
    controlsLayout_->setContentsMargins(0, 0, 0, 0);
    search_ = new QLineEdit(controls_);
    search_->setObjectName("catalogue-search");
    search_->setPlaceholderText(text(Layout::searchPlaceholder));
    search_->setAccessibleName("Search model catalogue");
    search_->setMinimumWidth(160);
    search_->setClearButtonEnabled(false);
    pickers_ = new QWidget(controls_);
    pickersLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, pickers_);
    pickersLayout_->setContentsMargins(0, 0, 0, 0);
    filter_ = new QComboBox(pickers_);
    filter_->setObjectName("catalogue-filter");
    filter_->setAccessibleName("Show");
    // Each entry carries the raw value as its item data. The handlers and update identify a choice
    // by that value and not by its position in the list.
    for (const auto value : allCases<ModelCatalogueFilter>()) filter_->addItem(text(title(value)), text(rawValue(value)));
    sort_ = new QComboBox(pickers_);
    sort_->setObjectName("catalogue-sort");
    sort_->setAccessibleName("Sort");
    for (const auto value : allCases<ModelCatalogueSort>()) sort_->addItem(text(title(value)), text(rawValue(value)));
    // Each picker with its label before it.
    for (auto [label, picker] : {std::pair{"Show", filter_}, std::pair{"Sort", sort_}}) {
        // Caption and picker share this holder, and the picker becomes its child. relayout and
        // measure reach the pair through the picker's parentWidget, so another widget put between
        // them would change the measured sizes.
        auto* labelled = new QWidget(pickers_);
        auto* row = new QHBoxLayout(labelled);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        auto* caption = plainLabel(label, labelled);
        caption->setWordWrap(false);
        caption->setBuddy(picker);
        picker->setParent(labelled);
        row->addWidget(caption);
        row->addWidget(picker, 1);
        pickersLayout_->addWidget(labelled);
    }
    controlsLayout_->addWidget(search_, 1);
    controlsLayout_->addWidget(pickers_);
    stack->addWidget(controls_);

    auto* summaryLine = new QWidget(this);
    auto* summaryLayout = new QHBoxLayout(summaryLine);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    summaryLayout->setSpacing(8);
    summary_ = plainLabel({}, summaryLine);
    summary_->setObjectName("local-model-all-curated-summary");
    clear_ = new QPushButton("Clear", summaryLine);
    clear_->setObjectName("catalogue-clear");
    clear_->setAccessibleName("Clear catalogue search, filter and sort");
    summaryLayout->addWidget(summary_, 1, Qt::AlignBaseline);
    summaryLayout->addWidget(clear_, 0, Qt::AlignBaseline);
    stack->addWidget(summaryLine);

    hint_ = plainLabel(text(Layout::hint), this);
    stack->addWidget(hint_);

    table_ = new CatalogueTable(this);
    table_->setObjectName("model-catalogue-table");
    auto* tableLayout = new QVBoxLayout(table_);
    // The margin of one point keeps the header and rows off the outline that CatalogueTable paints
    // along its edge.
    tableLayout->setContentsMargins(1, 1, 1, 1);
    tableLayout->setSpacing(0);
    header_ = new FilledBox(table_);
    header_->setObjectName("model-catalogue-header");
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(12, 12, 12, 12);
    headerLayout->setSpacing(12);
    headerLayout->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // Six labels are made up front, enough for the wide table. relayout hides those beyond the
    // current number of titles, so the narrow table needs no other header.
    for (int i = 0; i < 6; ++i) {
        auto* title = plainLabel({}, header_);
        title->setAccessibleName({});
        headerTitles_.push_back(title);
        headerLayout->addWidget(title, 0, Qt::AlignTop);
    }
    headerLayout->addStretch(1);
    tableLayout->addWidget(header_);
    // Parent of the rows and dividers. relayout finds it again through rowsLayout_->parentWidget()
    // when it creates new ones.
    auto* rowsHolder = new QWidget(table_);
    rowsLayout_ = new QVBoxLayout(rowsHolder);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    tableLayout->addWidget(rowsHolder);
    stack->addWidget(table_);

    noResults_ = new QWidget(this);
    noResults_->setObjectName("catalogue-no-results");
    auto* emptyLayout = new QVBoxLayout(noResults_);
    emptyLayout->setContentsMargins(24, 32, 24, 32);
    emptyLayout->setSpacing(8);
    auto* symbol = new QLabel(noResults_);
    SymbolIcon::assign(*symbol, "magnifyingglass", 32);
    symbol->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = plainLabel(text(Layout::noResultsTitle), noResults_);
    emptyTitle->setObjectName("catalogue-no-results-title");
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyDescription = plainLabel(text(Layout::noResultsDescription), noResults_);
    emptyDescription->setObjectName("catalogue-no-results-description");
    emptyDescription->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(symbol);
    emptyLayout->addWidget(emptyTitle);
    emptyLayout->addWidget(emptyDescription);
    noResults_->setAccessibleName(text(Layout::noResultsTitle));
    noResults_->setAccessibleDescription(text(Layout::noResultsDescription));
    stack->addWidget(noResults_);
    stack->addStretch(1);

    // textEdited reports typing but not setText or clear, so update and clearRefinements can
    // change the field without the query being sent back to the owner.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& value) {
        inputs_.query = value.toStdString();
        if (actions_.setQuery) actions_.setQuery(inputs_.query);
        relayout();
    });
    // activated comes from a user's choice and not from setCurrentIndex. It also fires when the
    // current entry is picked again, so an unchanged value is dropped before the action is called.
    connect(filter_, &QComboBox::activated, this, [this](int index) {
        const auto value = enumFromRaw<ModelCatalogueFilter>(filter_->itemData(index).toString().toStdString());
        if (!value || *value == inputs_.filter) return;
        inputs_.filter = *value;
        if (actions_.setFilter) actions_.setFilter(*value);
        relayout();
    });
    connect(sort_, &QComboBox::activated, this, [this](int index) {
        const auto value = enumFromRaw<ModelCatalogueSort>(sort_->itemData(index).toString().toStdString());
        if (!value || *value == inputs_.sort) return;
        inputs_.sort = *value;
        if (actions_.setSort) actions_.setSort(*value);
        relayout();
    });
    connect(clear_, &QPushButton::clicked, this, [this] { clearRefinements(); });

    setTabOrder(search_, filter_);
    setTabOrder(filter_, sort_);
    setTabOrder(sort_, clear_);
    // Runs before the first relayout so that the header titles already have their fonts. No resize
    // has arrived yet, so that relayout works with a width of 0 and no rows.
    applyAppearance();
    relayout();
}

ModelCatalogueOverviewRow* ModelCatalogueOverview::rowWidget(const std::string& id) const {
    const auto found = rows_.find(id);
    return found == rows_.end() ? nullptr : found->second;
}

// Brings the controls in line with the given inputs without calling any action. The search text is
// set only when it differs, because setText moves the cursor to the end and would disturb someone
// typing in the middle of a word.
void ModelCatalogueOverview::update(const Inputs& inputs) {
    inputs_ = inputs;
    if (search_->text().toStdString() != inputs_.query) search_->setText(QString::fromStdString(inputs_.query));
    filter_->setCurrentIndex(filter_->findData(text(rawValue(inputs_.filter))));
    sort_->setCurrentIndex(sort_->findData(text(rawValue(inputs_.sort))));
    relayout();
}

// Resetting the controls in code emits neither textEdited nor activated, so the three actions are
// called by hand, even for values that were already at their default. Index 0 matches the reset
// values only while all and catalogue come first in their enumerations.
void ModelCatalogueOverview::clearRefinements() {
    inputs_.query.clear();
    inputs_.filter = ModelCatalogueFilter::all;
    inputs_.sort = ModelCatalogueSort::catalogue;
    search_->clear();
    filter_->setCurrentIndex(0);
    sort_->setCurrentIndex(0);
    if (actions_.setQuery) actions_.setQuery({});
    if (actions_.setFilter) actions_.setFilter(ModelCatalogueFilter::all);
    if (actions_.setSort) actions_.setSort(ModelCatalogueSort::catalogue);
    relayout();
}

// Derives the whole display from inputs_ and availableWidth_. It can run repeatedly with the same
// state: existing row widgets are reused and the row layout is rebuilt only if its order is wrong.
void ModelCatalogueOverview::relayout() {
    const bool wide = Layout::isWide(availableWidth_);
    const std::vector<double> widths = Layout::columnWidths(availableWidth_);

    // Controls: side by side when the field's minimum, the gap and the pickers fit.
    const int pickersSideBySide = filter_->parentWidget()->sizeHint().width() + 10 + sort_->parentWidget()->sizeHint().width();
    // With pickers 150 and 170 wide, side by side they need 150 + 10 + 170 = 330. Below 330 they
    // are stacked; from 330 they share a line under the search field; from 160 + 12 + 330 = 502
    // everything fits on one line.
    const bool pickersFit = availableWidth_ >= pickersSideBySide;
    pickersLayout_->setDirection(pickersFit ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    pickersLayout_->setSpacing(pickersFit ? 10 : 8);
    const bool controlsFit = availableWidth_ >= 160 + 12 + pickersSideBySide;
    controlsLayout_->setDirection(controlsFit ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    controlsLayout_->setSpacing(controlsFit ? 12 : 10);

    summary_->setText(QString::fromStdString(Layout::summary(inputs_.rows.size(), inputs_.totalCount)));
    clear_->setEnabled(Layout::hasRefinements(inputs_.query, inputs_.filter, inputs_.sort));

    const bool empty = inputs_.rows.empty();
    table_->setVisible(!empty);
    noResults_->setVisible(empty);

    const std::vector<std::string> titles = Layout::columnTitles(wide);
    for (std::size_t i = 0; i < headerTitles_.size(); ++i) {
        QLabel* title = headerTitles_[i];
        title->setVisible(i < titles.size());
        // widths is indexed by visible column, so the loop must not go on to the sizing for a
        // hidden title.
        if (i >= titles.size()) continue;
        title->setText(QString::fromStdString(titles[i]));
        // Rounding down keeps a title from being wider than its column: 120.7 becomes 120.
        title->setFixedWidth(static_cast<int>(std::floor(widths[i])));
    }

    // Rows by id: kept widgets move to their new place; gone ones are deleted.
    std::map<std::string, ModelCatalogueOverviewRow*> kept;
    // Ids must be unique within the rows, because both kept and rows_ hold one widget per id.
    for (const ModelCatalogueRow& row : inputs_.rows) {
        ModelCatalogueOverviewRow* widget = rowWidget(row.id);
        if (widget == nullptr) {
            widget = new ModelCatalogueOverviewRow(rowsLayout_->parentWidget());
            // The id is copied for the two callbacks. They live as long as the widget, while the
            // row they came from belongs to inputs_ and is replaced by the next update.
            const std::string id = row.id;
            connect(widget, &QAbstractButton::clicked, this, [this, id] {
                if (actions_.openDetails) actions_.openDetails(id);
            });
            widget->moveFocus = [this, id](int step) { moveFocus(id, step); };
        }
        widget->show(row, widths, wide, inputs_.selectedModelID == row.id);
        kept.emplace(row.id, widget);
    }
    for (auto& [id, widget] : rows_) {
        // Deletion is deferred because a relayout may be reached from a row's own click, through
        // openDetails, while that row is still emitting its signal.
        if (!kept.contains(id)) widget->deleteLater();
    }
    rows_ = std::move(kept);
    // There is one divider for each row, placed above it. A new one takes its colour here, since
    // applyAppearance only reaches dividers that already exist.
    while (dividers_.size() < inputs_.rows.size()) {
        auto* divider = new FilledBox(rowsLayout_->parentWidget());
        divider->setFixedHeight(1);
        divider->colour = KORVELThemedRoot::themeFor(this).border;
        dividers_.push_back(divider);
    }
    while (dividers_.size() > inputs_.rows.size()) {
        // Deleting a divider also removes it from the layout, so the count tested below then
        // differs from a complete set and the rows are placed again.
        delete dividers_.back();
        dividers_.pop_back();
    }
    // Re-place in order only when the order changed, so that nothing moves needlessly.
    bool inOrder = rowsLayout_->count() == static_cast<int>(2 * inputs_.rows.size());
    // Dividers and rows alternate, so row i sits at position 2i + 1: row 0 at 1, row 2 at 5. The
    // count is tested first, which guarantees that itemAt finds an item at each of these
    // positions.
    for (std::size_t i = 0; inOrder && i < inputs_.rows.size(); ++i) {
        inOrder = rowsLayout_->itemAt(static_cast<int>(2 * i + 1))->widget() == rows_.at(inputs_.rows[i].id);
    }
    if (!inOrder) {
        while (rowsLayout_->count() > 0) delete rowsLayout_->takeAt(0);
        QWidget* previous = sort_;
        for (std::size_t i = 0; i < inputs_.rows.size(); ++i) {
            ModelCatalogueOverviewRow* widget = rows_.at(inputs_.rows[i].id);
            rowsLayout_->addWidget(dividers_[i]);
            rowsLayout_->addWidget(widget);
            // Tab order follows the display: Clear, then the first row, then each row after the
            // one above it. The starting value of previous is not used, as the first row takes
            // clear_ instead.
            setTabOrder(i == 0 ? clear_ : previous, widget);
            previous = widget;
        }
    }
    scheduleMeasurement();
}

// Looks up the row's position at the time of the key press, so a callback made before a new sort
// still follows the present order. The sum is signed, so step -1 from row 0 gives -1 and returns
// instead of wrapping round. Focus stays put at both ends, and an unknown id does nothing.
void ModelCatalogueOverview::moveFocus(const std::string& fromID, int step) {
    for (std::size_t i = 0; i < inputs_.rows.size(); ++i) {
        if (inputs_.rows[i].id != fromID) continue;
        const auto target = static_cast<std::ptrdiff_t>(i) + step;
        if (target < 0 || target >= static_cast<std::ptrdiff_t>(inputs_.rows.size())) return;
        rows_.at(inputs_.rows[static_cast<std::size_t>(target)].id)->setFocus(step < 0 ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return;
    }
}

// The applying_ flag makes changeEvent ignore changes that arrive while fonts and palettes are
// being set here, which prevents re-entry.
void ModelCatalogueOverview::applyAppearance() {
    applying_ = true;
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    // Starts from the overview's own palette, not from a label's. Labels keep the faded colour, so
    // starting from one would fade it again on each call: 0.62 the first time, about 0.38 the
    // second.
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(secondary.alphaF() * secondaryOpacity);
    const auto style = [&](QLabel* label, KORVELTextStyle textStyle, std::optional<KORVELFontWeight> weight) {
        label->setFont(typography.font(textStyle, weight, KORVELFontVariant::proportional));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, secondary);
        label->setPalette(palette);
    };
    style(summary_, KORVELTextStyle::caption, KORVELFontWeight::medium);
    style(hint_, KORVELTextStyle::caption, std::nullopt);
    for (QLabel* title : headerTitles_) style(title, KORVELTextStyle::caption, KORVELFontWeight::semibold);
    // The casts here and on the next line are unchecked: header_ and the entries of dividers_ must
    // be FilledBox objects, although they are stored as QWidget pointers.
    static_cast<FilledBox*>(header_)->colour = theme.raisedSurface;
    for (QWidget* divider : dividers_) static_cast<FilledBox*>(divider)->colour = theme.border;
    applying_ = false;
}

void ModelCatalogueOverview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only the width decides the arrangement. Ignoring changes of height alone also ends the cycle
    // in which a relayout alters the height and so causes another resize.
    if (availableWidth_ == event->size().width()) return;
    availableWidth_ = event->size().width();
    relayout();
}

void ModelCatalogueOverview::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (applying_) return;
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange) {
        applyAppearance();
    }
}

// A layout request can move children without changing the overview's width, so it queues a
// measurement as well. The base class handles the event first.
bool ModelCatalogueOverview::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) scheduleMeasurement();
    return handled;
}

void ModelCatalogueOverview::scheduleMeasurement() {
    // measure calls the observer without testing it, so this check must stay in front of it.
    if (!actions_.layoutObserver) return;
    postOnce(this, measurementQueued_, [this] { measure(); });
}

// Collects the frames of widgets not hidden within the overview, relative to its top left corner.
// With no rows the table is hidden, so the header, row and cell names are absent from the map
// instead of having empty frames.
void ModelCatalogueOverview::measure() {
    std::map<std::string, QRectF> frames;
    const auto record = [&](const std::string& name, const QWidget* widget) {
        if (widget == nullptr || !widget->isVisibleTo(this)) return;
        frames[name] = QRectF(QRect(widget->mapTo(this, QPoint(0, 0)), widget->size()));
    };
    record("overview", this);
    record("controls", controls_);
    record("filter-control", filter_->parentWidget());
    record("sort-control", sort_->parentWidget());
    if (table_->isVisibleTo(this)) {
        record("header", header_);
        for (std::size_t i = 0; i < headerTitles_.size(); ++i) {
            if (headerTitles_[i]->isVisibleTo(this)) record("header-" + std::to_string(i), headerTitles_[i]);
        }
        for (const ModelCatalogueRow& row : inputs_.rows) {
            // Relies on relayout having given every row in inputs_ an entry in rows_; at throws if
            // one is missing.
            const ModelCatalogueOverviewRow* widget = rows_.at(row.id);
            record("row-" + row.id, widget);
            for (std::size_t i = 0; i < widget->cells().size(); ++i) record("cell-" + row.id + "-" + std::to_string(i), widget->cells()[i]);
        }
    }
    if (frames == lastFrames_) return;
    // Stored before the observer runs, so a measurement that follows from the observer's own work
    // is compared with the frames just reported.
    lastFrames_ = frames;
    actions_.layoutObserver(frames);
}

}  // namespace korvel

// The history layout of the announcements window: the list with its check bar, the selected
// announcement or the empty state, and the status line.

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "KORVELPlatform/Async/Start.h"
#include "Views/Announcements/AnnouncementSurface.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/KORVELAnnouncementsView.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Builds the history layout once and afterwards refreshes it from the coordinator's state.
// buildHistory creates the widgets and the connections that stay the same; renderHistory fills
// them in and rewires the two buttons under the selected announcement. A choice in the list goes
// into filter_ or selection_ and then to render(), and renderHistory hands both back to the list.
// buildHistory has to run first, since renderHistory uses the widgets without a null check.
QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* textLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    return line;
}

// Runs one check and drops both its result and its exceptions, because the task is detached and
// nobody awaits it. The coordinator is held by reference across the suspension, so it has to
// outlive the task.
Task<void> checkNowDropping(KORVELAnnouncementCoordinator& coordinator) {
    try {
        (void)co_await coordinator.checkNow();
    } catch (...) {
    }
}

}  // namespace

// Adds historyHost_ to the view's existing layout, so that layout has to be set before this runs.
// Texts and visibility that depend on the coordinator are left to renderHistory.
void KORVELAnnouncementsView::buildHistory() {
    historyHost_ = new QWidget(this);
    historyHost_->setObjectName("announcements-history");
    auto* outer = new QVBoxLayout(historyHost_);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* content = new QWidget(historyHost_);
    content->setObjectName("announcements-history-content");
    auto* row = new QHBoxLayout(content);
    row->setAlignment(Qt::AlignTop);

    auto* columnSurface = new AnnouncementSurface(content);
    columnSurface->setClipsContent(true);
    listColumn_ = columnSurface;
    listColumn_->setObjectName("announcements-history-column");
    listColumn_->setFixedWidth(320);
    auto* column = new QVBoxLayout(listColumn_);
    // The margin keeps one pixel free on each side, so the list gets 318 of the column's fixed
    // 320.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    list_ = new AnnouncementHistoryListView(listColumn_);
    // The stretch gives the list the height that the divider and the check bar leave over.
    column->addWidget(list_, 1);
    listDivider_ = divider(listColumn_);
    column->addWidget(listDivider_);
    checkBar_ = new AnnouncementSurface(listColumn_);
    checkBar_->setObjectName("announcements-history-check-bar");
    auto* bar = new QHBoxLayout(checkBar_);
    bar->setContentsMargins(10, 10, 10, 10);
    bar->setSpacing(10);
    checkButton_ = new QPushButton(tr("Check Now"), checkBar_);
    checkButton_->setObjectName("announcements-history-check-now");
    bar->addWidget(checkButton_);
    checkSpinner_ = new QProgressBar(checkBar_);
    checkSpinner_->setObjectName("announcements-history-check-progress");
    // An equal minimum and maximum of 0 turns the bar into a busy indicator, as a check reports no
    // percentage here.
    checkSpinner_->setRange(0, 0);
    checkSpinner_->setTextVisible(false);
    checkSpinner_->setMaximumWidth(40);
    checkSpinner_->setMaximumHeight(8);
    checkSpinner_->setAccessibleName(tr("Checking"));
    bar->addWidget(checkSpinner_);
    bar->addStretch(1);
    column->addWidget(checkBar_);
    row->addWidget(listColumn_);

    auto* detail = new QWidget(content);
    detail->setObjectName("announcements-history-detail");
    auto* detailLayout = new QVBoxLayout(detail);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    // selectedHost_ and emptyState_ share detailLayout. renderHistory shows one and hides the
    // other, so the visible one fills the detail side.
    selectedHost_ = new QWidget(detail);
    auto* selected = new QVBoxLayout(selectedHost_);
    selected->setContentsMargins(0, 0, 0, 0);
    selected->setSpacing(10);
    // The announcement panel goes into this slot, apart from the buttons, so the panel can be
    // replaced while the button row below stays in place.
    selectedPanelSlot_ = new QWidget(selectedHost_);
    auto* slotLayout = new QVBoxLayout(selectedPanelSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    selected->addWidget(selectedPanelSlot_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    // Created without text or connection: both depend on the selected announcement's record and
    // are set in renderHistory.
    readButton_ = new QPushButton(selectedHost_);
    readButton_->setObjectName("announcements-history-read");
    buttons->addWidget(readButton_);
    showAgainButton_ = new QPushButton(tr("Show This Announcement Again"), selectedHost_);
    showAgainButton_->setObjectName("announcements-history-show-again");
    buttons->addWidget(showAgainButton_);
    buttons->addStretch(1);
    selected->addLayout(buttons);
    detailLayout->addWidget(selectedHost_);

    emptyState_ = new AnnouncementSurface(detail);
    emptyState_->setObjectName("announcements-history-empty-state");
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setSpacing(14);
    empty->addStretch(1);
    emptySymbol_ = new QLabel(emptyState_);
    emptySymbol_->setObjectName("announcements-history-empty-symbol");
    emptySymbol_->setAlignment(Qt::AlignCenter);
    emptySymbol_->setAccessibleName(QString());
    emptySymbol_->setFocusPolicy(Qt::NoFocus);
    empty->addWidget(emptySymbol_);
    emptyTitle_ = textLabel(emptyState_, "announcements-history-empty-title");
    emptyTitle_->setAlignment(Qt::AlignCenter);
    empty->addWidget(emptyTitle_);
    emptyMessage_ = textLabel(emptyState_, "announcements-history-empty-message");
    emptyMessage_->setAlignment(Qt::AlignCenter);
    // The fixed width gives the wrapped message a known width, from which renderHistory works out
    // its height.
    emptyMessage_->setFixedWidth(360);
    empty->addWidget(emptyMessage_, 0, Qt::AlignHCenter);
    emptyCheckButton_ = new QPushButton(tr("Check Now"), emptyState_);
    emptyCheckButton_->setDefault(true);
    empty->addWidget(emptyCheckButton_, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    detailLayout->addWidget(emptyState_);
    row->addWidget(detail, 1);
    outer->addWidget(content, 1);

    statusBar_ = new AnnouncementSurface(historyHost_);
    statusBar_->setObjectName("announcements-status-bar");
    auto* status = new QHBoxLayout(statusBar_);
    statusSymbol_ = new QLabel(statusBar_);
    statusSymbol_->setObjectName("announcements-status-symbol");
    status->addWidget(statusSymbol_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(3);
    statusMessage_ = textLabel(statusBar_, "announcements-status-message");
    persistenceMessage_ = textLabel(statusBar_, "announcements-status-persistence");
    lines->addWidget(statusMessage_);
    lines->addWidget(persistenceMessage_);
    status->addLayout(lines, 1);
    auto* statusDivider = divider(historyHost_);
    statusDivider->setObjectName("announcements-status-divider");
    outer->addWidget(statusDivider);
    outer->addWidget(statusBar_);
    layout()->addWidget(historyHost_);

    // Changing the filter also drops the selection, so the detail side goes back to the empty
    // state. The early return keeps the selection when the same filter is reported again.
    connect(list_, &AnnouncementHistoryListView::filterChosen, this, [this](AnnouncementHistoryFilter filter) {
        if (filter == filter_) return;
        filter_ = filter;
        selection_.reset();
        render();
    });
    // This runs while the list is still reporting its selection change. If the rows are the same,
    // the list's setRows returns early, so a render from here does not reset the model under that
    // signal.
    connect(list_, &AnnouncementHistoryListView::rowSelected, this, [this](const QString& id) {
        selection_ = id.toStdString();
        render();
    });
    connect(checkButton_, &QPushButton::clicked, this, &KORVELAnnouncementsView::checkNow);
    connect(emptyCheckButton_, &QPushButton::clicked, this, &KORVELAnnouncementsView::checkNow);
}

// Starts the check without waiting for it and passes on the token from lifetime_. Nothing is
// returned to the click handler: renderHistory reads progress and outcome from the coordinator.
void KORVELAnnouncementsView::checkNow() { detach(coordinator_.registrar.executor(), checkNowDropping(coordinator_), lifetime_.get_token()); }

// A running check comes before the last outcome, so a retry after a failure shows the arrows and
// not the failure mark. Before a first outcome exists, the checkmark is used.
std::string KORVELAnnouncementsView::currentStatusSymbol() const {
    if (coordinator_.isChecking()) return "arrow.triangle.2.circlepath";
    const auto& outcome = coordinator_.lastOutcome();
    if (outcome && outcome->kind == AnnouncementCheckOutcome::Kind::failed) return "wifi.exclamationmark";
    return "checkmark.circle";
}

// Can be called again at any time: it derives the whole display from the coordinator, filter_ and
// selection_. The local rows have to live to the end, because selected points into them.
void KORVELAnnouncementsView::renderHistory() {
    const std::vector<AnnouncementHistoryRow> rows = coordinator_.historyRows();
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const AnnouncementHistoryRow& row : rows) keys.push_back(row.id());
    // The selection is checked against the rows only when the ids or their order changed. For
    // example, with "b" selected, going from a, b to a clears it, while going to b, a keeps it.
    if (keys != rowKeys_) {
        rowKeys_ = keys;
        if (selection_ && std::find(keys.begin(), keys.end(), *selection_) == keys.end()) selection_.reset();
    }
    // The list receives its own copy, so rows stays valid for the lookup below. Each of the three
    // setters ignores an unchanged value, so a repeated render does not reset the list.
    list_->setRows(rows);
    list_->setFilter(filter_);
    list_->setSelection(selection_ ? std::optional<QString>(qt(*selection_)) : std::nullopt);

    const bool checking = coordinator_.isChecking();
    checkButton_->setEnabled(!checking);
    checkSpinner_->setVisible(checking);

    // The lookup covers the coordinator's rows and not just those the list's filter keeps. An
    // announcement that drops out of the filter while selected therefore stays open on the right,
    // though the list no longer highlights it.
    const AnnouncementHistoryRow* selected = nullptr;
    if (selection_) {
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const AnnouncementHistoryRow& row) { return row.id() == *selection_; });
        if (found != rows.end()) selected = &*found;
    }
    if (selected != nullptr) {
        const AnnouncementItem item = selected->item;
        showPanel(*selectedPanelSlot_, item, presentationState(item, 1, 1), {}, {});
        const std::optional<AnnouncementRecord>& record = selected->record;
        // An announcement without a record counts as unread, so the button offers "Mark Read".
        const bool read = record && record->isRead();
        readButton_->setText(read ? tr("Mark Unread") : tr("Mark Read"));
        // The button outlives the selection, so the connection from the last render has to go
        // first. Otherwise three renders would leave three handlers, and one click would also act
        // on announcements selected earlier.
        disconnect(readButton_, &QPushButton::clicked, nullptr, nullptr);
        // The identity is captured by value because rows is gone by the time of the click. The
        // read state is the one shown on the button: with read true, the click sends false.
        connect(readButton_, &QPushButton::clicked, this, [this, identity = item.identity, read] { coordinator_.setRead(identity, !read); });
        // Offered just for a suppressed announcement; without a record the button is hidden.
        showAgainButton_->setVisible(record && record->isSuppressed());
        disconnect(showAgainButton_, &QPushButton::clicked, nullptr, nullptr);
        connect(showAgainButton_, &QPushButton::clicked, this, [this, identity = item.identity] { coordinator_.setSuppressed(identity, false); });
        emptyState_->hide();
        selectedHost_->show();
    } else {
        dropPanel();
        selectedHost_->hide();
        // Tells an empty history from a missing selection. It counts unfiltered rows, so a filter
        // that hides them all still leads to "Select an announcement" here.
        const bool none = rows.empty();
        SymbolIcon::assign(*emptySymbol_, none ? "newspaper" : "hand.point.left", 40, palette_.secondaryForeground());
        emptyTitle_->setText(none ? tr("No announcements yet") : tr("Select an announcement"));
        // The text has to be set before the minimum height below, which is computed from it at the
        // label's width.
        emptyMessage_->setText(none ? tr("Product news for this edition appears here. Use Check Now to refresh the list.")
                                    : tr("Choose an item on the left to read it here."));
        // A wrapped label aligned in its layout is given its one-line height unless told.
        emptyMessage_->setMinimumHeight(emptyMessage_->heightForWidth(emptyMessage_->width()));
        // With no announcements the button is offered, but it disappears while a check is running.
        emptyCheckButton_->setVisible(none && !checking);
        emptyState_->show();
    }

    const QString symbol = qt(currentStatusSymbol());
    // The last symbol name is remembered so that the icon is not assigned again on each render.
    if (symbol != statusSymbolName_) {
        statusSymbolName_ = symbol;
        SymbolIcon::assign(*statusSymbol_, symbol.toStdString(), 16, palette_.secondaryForeground());
    }
    statusMessage_->setText(qt(coordinator_.statusMessage()));
    const std::optional<std::string>& persistence = coordinator_.persistenceMessage();
    persistenceMessage_->setText(persistence ? qt(*persistence) : QString());
    persistenceMessage_->setVisible(persistence.has_value());
    // Reads both labels back, so it has to follow their setText calls. The second line is added
    // only when there is a persistence message.
    statusBar_->setAccessibleName(persistence ? statusMessage_->text() + QStringLiteral("\n") + persistenceMessage_->text() : statusMessage_->text());
}

}  // namespace korvel

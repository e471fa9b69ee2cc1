#include "Views/Announcements/KORVELAnnouncementsView.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "KORVELPlatform/Async/Start.h"
#include "Views/Announcements/AnnouncementThemePalette.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* textLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A surface with an optional fill and a 1-point outline inside a rounded rectangle; no style
// sheet, so the controls on it keep the platform's look.
class Surface final : public QWidget {
public:
    explicit Surface(QWidget* parent) : QWidget(parent) {}
    void setLook(QColor fill, QColor outline, double radius) {
        fill_ = std::move(fill);
        outline_ = std::move(outline);
        radius_ = radius;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(outline_.isValid() ? QPen(outline_, 1) : Qt::NoPen);
        painter.setBrush(fill_.isValid() ? QBrush(fill_) : Qt::NoBrush);
        painter.drawRoundedRect(area, radius_, radius_);
    }

private:
    QColor fill_;
    QColor outline_;
    double radius_ = 0;
};

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    return line;
}

// Runs the coordinator call and drops its answer; it touches no view.
Task<void> ensureLoadedDropping(KORVELAnnouncementCoordinator& coordinator) {
    try {
        (void)co_await coordinator.ensureLoaded();
    } catch (...) {
    }
}

Task<void> checkNowDropping(KORVELAnnouncementCoordinator& coordinator) {
    try {
        (void)co_await coordinator.checkNow();
    } catch (...) {
    }
}

}  // namespace

KORVELAnnouncementsView::KORVELAnnouncementsView(KORVELAnnouncementCoordinator& coordinator, KORVELAppearanceCoordinator& appearanceCoordinator,
                                                 Mode mode, std::function<void()> close, KORVELAnnouncementWindowActivity* windowActivity,
                                                 QWidget* parent)
    : QWidget(parent),
      coordinator_(coordinator),
      appearance_(appearanceCoordinator),
      mode_(std::move(mode)),
      close_(std::move(close)),
      windowActivity_(windowActivity) {
    setObjectName("announcements");
    setMinimumSize(780, 600);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (mode_.showsHistory()) {
        buildHistory();
    } else {
        buildPending();
    }

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (close_) close_();
    });
    coordinatorBridge_ = new ObservationBridge(coordinator_.registrar, this);
    connect(coordinatorBridge_, &ObservationBridge::changed, this, &KORVELAnnouncementsView::render);
    if (windowActivity_ != nullptr) {
        activityBridge_ = new ObservationBridge(windowActivity_->registrar, {windowActivity_->isVisible.name()}, this);
        connect(activityBridge_, &ObservationBridge::changed, this, &KORVELAnnouncementsView::render);
    }
    connect(&appearance_, &KORVELAppearanceCoordinator::fontSizeChanged, this, &KORVELAnnouncementsView::applyPalette);
    applyPalette();
}

KORVELAnnouncementsView::~KORVELAnnouncementsView() {
    lifetime_.request_stop();
    // The panel's model observes the coordinator: it goes before the bridges.
    delete panel_;
    panel_ = nullptr;
}

QWidget* KORVELAnnouncementsView::initialFocus() const {
    if (historyHost_ == nullptr) {
        if (panel_ != nullptr) {
            if (auto* done = panel_->findChild<QPushButton*>("announcement-panel-done")) return done;
        }
        return panel_;
    }
    return list_;
}

bool KORVELAnnouncementsView::isPresented() const { return windowActivity_ == nullptr || windowActivity_->isVisible(); }

AnnouncementPresentationState KORVELAnnouncementsView::presentationState(const AnnouncementItem& item, int position, int total) const {
    AnnouncementPresentationState state;
    if (const AnnouncementRecord* record = coordinator_.history().record(item.identity)) {
        state.isRead = record->isRead();
        state.isSuppressed = record->isSuppressed();
    }
    state.isExpired = item.expiresAt && *item.expiresAt <= coordinator_.configuration().environment.now();
    state.position = position;
    state.total = total;
    return state;
}

void KORVELAnnouncementsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followRoot();
    if (event->spontaneous()) return;
    detach(coordinator_.registrar.executor(), ensureLoadedDropping(coordinator_), lifetime_.get_token());
}

void KORVELAnnouncementsView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (close_) close_();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KORVELAnnouncementsView::followRoot() {
    const KORVELThemedRoot* root = nullptr;
    for (const QWidget* at = parentWidget(); at != nullptr && root == nullptr; at = at->parentWidget()) root = qobject_cast<const KORVELThemedRoot*>(at);
    if (root == followedRoot_) return;
    disconnect(rootConnection_);
    followedRoot_ = root;
    if (root != nullptr) rootConnection_ = connect(root, &KORVELThemedRoot::appearanceChanged, this, &KORVELAnnouncementsView::applyPalette);
    applyPalette();
}

void KORVELAnnouncementsView::applyPalette() {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    palette_ = korvel::announcementPalette(theme, appearance_.fontSize());
    const QPalette colours = palette_.qtPalette();
    const QColor secondary = palette_.secondaryForeground();
    const int padding = static_cast<int>(theme.panelPadding);
    if (pendingHost_ != nullptr) pendingHost_->layout()->setContentsMargins(padding, padding, padding, padding);
    if (historyHost_ != nullptr) {
        auto* content = historyHost_->findChild<QWidget*>("announcements-history-content", Qt::FindDirectChildrenOnly);
        content->layout()->setContentsMargins(padding, padding, padding, padding);
        static_cast<QBoxLayout*>(content->layout())->setSpacing(static_cast<int>(theme.contentSpacing * 0.6));
        list_->setAnnouncementPalette(palette_);
        static_cast<Surface*>(listColumn_)->setLook(QColor(), theme.border, theme.cornerRadius);
        for (QWidget* line : {listDivider_, historyHost_->findChild<QWidget*>("announcements-status-divider")}) {
            QPalette linePalette = line->palette();
            linePalette.setColor(QPalette::Window, theme.border);
            line->setPalette(linePalette);
        }
        static_cast<Surface*>(checkBar_)->setLook(palette_.raisedSurface, QColor(), 0);
        static_cast<Surface*>(emptyState_)->setLook(withOpacity(palette_.surface, 0.6), theme.border, theme.cornerRadius);
        static_cast<Surface*>(statusBar_)->setLook(withOpacity(palette_.raisedSurface, 0.9), QColor(), 0);
        statusBar_->layout()->setContentsMargins(padding, 8, padding, 8);
        emptyTitle_->setFont(palette_.font(KORVELTextStyle::title3, KORVELFontWeight::semibold));
        emptyMessage_->setFont(palette_.font(KORVELTextStyle::callout));
        for (QLabel* label : {emptyMessage_, statusMessage_, persistenceMessage_}) {
            QPalette labelPalette = label->palette();
            labelPalette.setColor(QPalette::WindowText, secondary);
            label->setPalette(labelPalette);
        }
        emptyTitle_->setPalette(colours);
        statusMessage_->setFont(palette_.font(KORVELTextStyle::caption));
        persistenceMessage_->setFont(palette_.font(KORVELTextStyle::caption));
        statusSymbolName_.clear();  // drawn again in the new colour
    }
    if (panel_ != nullptr) panel_->setAnnouncementPalette(palette_);
    render();
}

void KORVELAnnouncementsView::render() {
    coordinatorBridge_->track([this] {
        if (historyHost_ != nullptr) {
            renderHistory();
        } else {
            renderPending();
        }
    });
}

// ---- Pending ----

void KORVELAnnouncementsView::buildPending() {
    pendingHost_ = new QWidget(this);
    pendingHost_->setObjectName("announcements-pending-panel");
    auto* grid = new QGridLayout(pendingHost_);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(2, 1);
    auto* slot = new QWidget(pendingHost_);
    slot->setObjectName("announcements-pending-slot");
    slot->setMaximumWidth(720);
    slot->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* slotLayout = new QVBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(slot, 1, 1);
    layout()->addWidget(pendingHost_);
}

void KORVELAnnouncementsView::renderPending() {
    const int n = static_cast<int>(mode_.items.size());
    const int last = n >= 2 ? n - 1 : 0;
    const int shown = std::min(index_, last);
    const AnnouncementItem& item = mode_.items[static_cast<std::size_t>(shown)];
    std::function<void()> previous;
    std::function<void()> next;
    if (shown > 0) {
        previous = [this, shown] {
            index_ = shown - 1;
            render();
        };
    }
    if (shown < n - 1) {
        next = [this, shown] {
            index_ = shown + 1;
            render();
        };
    }
    auto* slot = pendingHost_->findChild<QWidget*>("announcements-pending-slot");
    showPanel(*slot, item, presentationState(item, shown + 1, n), std::move(previous), std::move(next));
}

void KORVELAnnouncementsView::showPanel(QWidget& host, const AnnouncementItem& item, const AnnouncementPresentationState& state,
                                        std::function<void()> previous, std::function<void()> next) {
    if (panel_ != nullptr && panel_->model().item().id() == item.id() && panel_->parentWidget() == &host) {
        panel_->setState(state);
        panel_->setPresented(isPresented());
        return;
    }
    const bool hadFocus = panel_ != nullptr && panel_->isAncestorOf(QApplication::focusWidget());
    dropPanel();
    KORVELAnnouncementDetailPanel::Paging paging{std::move(previous), std::move(next), [this] {
                                                     if (close_) close_();
                                                 }};
    panel_ = new KORVELAnnouncementDetailPanel(coordinator_, item, state, isPresented(), std::move(paging), {}, {}, &host);
    panel_->setAnnouncementPalette(palette_);
    host.layout()->addWidget(panel_);
    if (host.isVisible()) panel_->show();
    if (hadFocus) {
        if (QWidget* focus = initialFocus()) focus->setFocus();
    }
}

void KORVELAnnouncementsView::dropPanel() {
    if (panel_ == nullptr) return;
    KORVELAnnouncementDetailPanel* old = std::exchange(panel_, nullptr);
    old->hide();
    // Its own buttons may be running this very change: it goes on the next turn.
    old->setParent(nullptr);
    old->deleteLater();
}

// ---- History ----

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

    listColumn_ = new Surface(content);
    listColumn_->setObjectName("announcements-history-column");
    listColumn_->setFixedWidth(320);
    auto* column = new QVBoxLayout(listColumn_);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    list_ = new AnnouncementHistoryListView(listColumn_);
    column->addWidget(list_, 1);
    listDivider_ = divider(listColumn_);
    column->addWidget(listDivider_);
    checkBar_ = new Surface(listColumn_);
    checkBar_->setObjectName("announcements-history-check-bar");
    auto* bar = new QHBoxLayout(checkBar_);
    bar->setContentsMargins(10, 10, 10, 10);
    bar->setSpacing(10);
    checkButton_ = new QPushButton(tr("Check Now"), checkBar_);
    checkButton_->setObjectName("announcements-history-check-now");
    bar->addWidget(checkButton_);
    checkSpinner_ = new QProgressBar(checkBar_);
    checkSpinner_->setObjectName("announcements-history-check-progress");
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
    selectedHost_ = new QWidget(detail);
    auto* selected = new QVBoxLayout(selectedHost_);
    selected->setContentsMargins(0, 0, 0, 0);
    selected->setSpacing(10);
    selectedPanelSlot_ = new QWidget(selectedHost_);
    auto* slotLayout = new QVBoxLayout(selectedPanelSlot_);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    selected->addWidget(selectedPanelSlot_, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    readButton_ = new QPushButton(selectedHost_);
    readButton_->setObjectName("announcements-history-read");
    buttons->addWidget(readButton_);
    showAgainButton_ = new QPushButton(tr("Show This Announcement Again"), selectedHost_);
    showAgainButton_->setObjectName("announcements-history-show-again");
    buttons->addWidget(showAgainButton_);
    buttons->addStretch(1);
    selected->addLayout(buttons);
    detailLayout->addWidget(selectedHost_);

    emptyState_ = new Surface(detail);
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
    emptyMessage_->setFixedWidth(360);
    empty->addWidget(emptyMessage_, 0, Qt::AlignHCenter);
    emptyCheckButton_ = new QPushButton(tr("Check Now"), emptyState_);
    emptyCheckButton_->setDefault(true);
    empty->addWidget(emptyCheckButton_, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    detailLayout->addWidget(emptyState_);
    row->addWidget(detail, 1);
    outer->addWidget(content, 1);

    statusBar_ = new Surface(historyHost_);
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

    connect(list_, &AnnouncementHistoryListView::filterChosen, this, [this](AnnouncementHistoryFilter filter) {
        if (filter == filter_) return;
        filter_ = filter;
        selection_.reset();
        render();
    });
    connect(list_, &AnnouncementHistoryListView::rowSelected, this, [this](const QString& id) {
        selection_ = id.toStdString();
        render();
    });
    connect(checkButton_, &QPushButton::clicked, this, &KORVELAnnouncementsView::checkNow);
    connect(emptyCheckButton_, &QPushButton::clicked, this, &KORVELAnnouncementsView::checkNow);
}

void KORVELAnnouncementsView::checkNow() { detach(coordinator_.registrar.executor(), checkNowDropping(coordinator_), lifetime_.get_token()); }

std::string KORVELAnnouncementsView::currentStatusSymbol() const {
    if (coordinator_.isChecking()) return "arrow.triangle.2.circlepath";
    const auto& outcome = coordinator_.lastOutcome();
    if (outcome && outcome->kind == AnnouncementCheckOutcome::Kind::failed) return "wifi.exclamationmark";
    return "checkmark.circle";
}

void KORVELAnnouncementsView::renderHistory() {
    const std::vector<AnnouncementHistoryRow> rows = coordinator_.historyRows();
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const AnnouncementHistoryRow& row : rows) keys.push_back(row.id());
    if (keys != rowKeys_) {
        rowKeys_ = keys;
        if (selection_ && std::find(keys.begin(), keys.end(), *selection_) == keys.end()) selection_.reset();
    }
    list_->setRows(rows);
    list_->setFilter(filter_);
    list_->setSelection(selection_ ? std::optional<QString>(qt(*selection_)) : std::nullopt);

    const bool checking = coordinator_.isChecking();
    checkButton_->setEnabled(!checking);
    checkSpinner_->setVisible(checking);

    const AnnouncementHistoryRow* selected = nullptr;
    if (selection_) {
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const AnnouncementHistoryRow& row) { return row.id() == *selection_; });
        if (found != rows.end()) selected = &*found;
    }
    if (selected != nullptr) {
        const AnnouncementItem item = selected->item;
        showPanel(*selectedPanelSlot_, item, presentationState(item, 1, 1), {}, {});
        const std::optional<AnnouncementRecord>& record = selected->record;
        const bool read = record && record->isRead();
        readButton_->setText(read ? tr("Mark Unread") : tr("Mark Read"));
        disconnect(readButton_, &QPushButton::clicked, nullptr, nullptr);
        connect(readButton_, &QPushButton::clicked, this, [this, identity = item.identity, read] { coordinator_.setRead(identity, !read); });
        showAgainButton_->setVisible(record && record->isSuppressed());
        disconnect(showAgainButton_, &QPushButton::clicked, nullptr, nullptr);
        connect(showAgainButton_, &QPushButton::clicked, this, [this, identity = item.identity] { coordinator_.setSuppressed(identity, false); });
        emptyState_->hide();
        selectedHost_->show();
    } else {
        dropPanel();
        selectedHost_->hide();
        const bool none = rows.empty();
        SymbolIcon::assign(*emptySymbol_, none ? "newspaper" : "hand.point.left", 40, palette_.secondaryForeground());
        emptyTitle_->setText(none ? tr("No announcements yet") : tr("Select an announcement"));
        emptyMessage_->setText(none ? tr("Product news for this edition appears here. Use Check Now to refresh the list.")
                                    : tr("Choose an item on the left to read it here."));
        // A wrapped label aligned in its layout is given its one-line height unless told.
        emptyMessage_->setMinimumHeight(emptyMessage_->heightForWidth(emptyMessage_->width()));
        emptyCheckButton_->setVisible(none && !checking);
        emptyState_->show();
    }

    const QString symbol = qt(currentStatusSymbol());
    if (symbol != statusSymbolName_) {
        statusSymbolName_ = symbol;
        SymbolIcon::assign(*statusSymbol_, symbol.toStdString(), 16, palette_.secondaryForeground());
    }
    statusMessage_->setText(qt(coordinator_.statusMessage()));
    const std::optional<std::string>& persistence = coordinator_.persistenceMessage();
    persistenceMessage_->setText(persistence ? qt(*persistence) : QString());
    persistenceMessage_->setVisible(persistence.has_value());
    statusBar_->setAccessibleName(persistence ? statusMessage_->text() + QStringLiteral("\n") + persistenceMessage_->text() : statusMessage_->text());
}

}  // namespace korvel

/*
 * Shows announcements either one at a time from a fixed list or as a history beside a selected
 * item. Control meets in render(), which runs inside the coordinator bridge's tracking, so the
 * values it reads decide which coordinator changes run it again. Paging, window visibility and
 * theme changes lead there too. It passes an item to showPanel(), which keeps the present detail
 * panel or replaces it. applyPalette() stores palette_ before it renders, because a new panel
 * takes its colours from there.
 */
#include "Views/Announcements/KORVELAnnouncementsView.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "KORVELPlatform/Async/Start.h"
#include "Views/Announcements/AnnouncementSurface.h"
#include "Views/Announcements/AnnouncementThemePalette.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"

namespace korvel {

namespace {

// Scales the alpha the colour already has instead of replacing it: a colour at 0.5 with opacity
// 0.6 ends at 0.3.
QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(colour.alphaF() * opacity);
    return colour;
}

// Runs the coordinator call and drops its answer; it touches no view.
Task<void> ensureLoadedDropping(KORVELAnnouncementCoordinator& coordinator) {
    // The task is started detached, so an exception has no caller to reach and ends here. The
    // coordinator is held by reference across the suspension and must outlive the task.
    try {
        (void)co_await coordinator.ensureLoaded();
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
    // The choice holds for the view's life. Later code tells the modes apart by whether
    // historyHost_ is set.
    if (mode_.showsHistory()) {
        buildHistory();
    } else {
        buildPending();
    }

    // This context lets the shortcut answer while the focus is on the view or on a widget inside
    // it, such as a button of the panel.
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
    // Comes last because it ends in render(), which needs coordinatorBridge_ and the host widgets.
    applyPalette();
}

KORVELAnnouncementsView::~KORVELAnnouncementsView() {
    // Signals the token that showEvent() gave to the loads it started.
    lifetime_.request_stop();
    // The panel's model observes the coordinator: it goes before the bridges.
    delete panel_;
    panel_ = nullptr;
}

QWidget* KORVELAnnouncementsView::initialFocus() const {
    if (historyHost_ == nullptr) {
        if (panel_ != nullptr) {
            // The button belongs to the card, so it is looked up by object name through all levels
            // of children. Without it the panel itself is returned, whose focus proxy leads to the
            // card.
            if (auto* done = panel_->findChild<QPushButton*>("announcement-panel-done")) return done;
        }
        return panel_;
    }
    return list_;
}

bool KORVELAnnouncementsView::isPresented() const { return windowActivity_ == nullptr || windowActivity_->isVisible(); }

// An item without a history record keeps the default read and suppressed flags. position counts
// from 1 in pending mode, where renderPending() passes its index plus one.
AnnouncementPresentationState KORVELAnnouncementsView::presentationState(const AnnouncementItem& item, int position, int total) const {
    AnnouncementPresentationState state;
    if (const AnnouncementRecord* record = coordinator_.history().record(item.identity)) {
        state.isRead = record->isRead();
        state.isSuppressed = record->isSuppressed();
    }
    // The limit itself counts as expired: an item that expires at 12:00 is expired at exactly
    // 12:00. One without an expiry time does not expire. The clock is the coordinator's, so both
    // work from the same time.
    state.isExpired = item.expiresAt && *item.expiresAt <= coordinator_.configuration().environment.now();
    state.position = position;
    state.total = total;
    return state;
}

void KORVELAnnouncementsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The parent chain may have changed since the view was last shown, so the root is looked up on
    // each show event.
    followRoot();
    // A spontaneous show comes from the window system, as when a minimised window is restored, and
    // does not start another load.
    if (event->spontaneous()) return;
    detach(coordinator_.registrar.executor(), ensureLoadedDropping(coordinator_), lifetime_.get_token());
}

void KORVELAnnouncementsView::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier falls through to QWidget, which ignores it and so lets the parent
    // have it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (close_) close_();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KORVELAnnouncementsView::followRoot() {
    const KORVELThemedRoot* root = nullptr;
    // The walk stops at the first match, so the nearest themed root wins.
    for (const QWidget* at = parentWidget(); at != nullptr && root == nullptr; at = at->parentWidget()) root = qobject_cast<const KORVELThemedRoot*>(at);
    // followedRoot_ is a QPointer and becomes null when its root is destroyed, so this never
    // compares with a dangling address. An unchanged root returns here and costs no restyling.
    if (root == followedRoot_) return;
    // On the first call the connection is still empty, and disconnecting it does nothing.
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
        // The cast is unchecked and needs the history content to use a box layout. The fraction is
        // cut off: a content spacing of 14 gives 8.4 and is set as 8.
        static_cast<QBoxLayout*>(content->layout())->setSpacing(static_cast<int>(theme.contentSpacing * 0.6));
        list_->setAnnouncementPalette(palette_);
        // listColumn_, checkBar_, emptyState_ and statusBar_ are declared as plain widgets, so
        // each must really be an AnnouncementSurface for these unchecked casts to hold.
        static_cast<AnnouncementSurface*>(listColumn_)->setLook(QColor(), theme.border, theme.cornerRadius);
        for (QWidget* line : {listDivider_, historyHost_->findChild<QWidget*>("announcements-status-divider")}) {
            QPalette linePalette = line->palette();
            linePalette.setColor(QPalette::Window, theme.border);
            line->setPalette(linePalette);
        }
        static_cast<AnnouncementSurface*>(checkBar_)->setLook(palette_.raisedSurface, QColor(), 0);
        static_cast<AnnouncementSurface*>(emptyState_)->setLook(withOpacity(palette_.surface, 0.6), theme.border, theme.cornerRadius);
        static_cast<AnnouncementSurface*>(statusBar_)->setLook(withOpacity(palette_.raisedSurface, 0.9), QColor(), 0);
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
    // A coordinator value read outside this closure would not be tracked, and a change to it would
    // not bring a new render.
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
    // The empty outer rows and columns stretch around cell (1, 1) and keep the slot centred; width
    // beyond its 720 maximum goes to the sides.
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
    // Keeps shown within the list. With three items last is 2: an index_ of 2 shows "3 of 3" with
    // previous set and next empty. With one item last is 0 and both stay empty. The list must hold
    // an item, which holds because pending mode without items shows the history.
    const int last = n >= 2 ? n - 1 : 0;
    const int shown = std::min(index_, last);
    const AnnouncementItem& item = mode_.items[static_cast<std::size_t>(shown)];
    std::function<void()> previous;
    std::function<void()> next;
    if (shown > 0) {
        // index_ is a plain member that no bridge follows, so the closure has to call render()
        // itself.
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
    // The same item in the same host keeps its panel, and with it the model, the loaded media and
    // the focus. The new previous and next are then dropped, as the kept panel still has those it
    // was made with.
    if (panel_ != nullptr && panel_->model().item().id() == item.id() && panel_->parentWidget() == &host) {
        panel_->setState(state);
        panel_->setPresented(isPresented());
        return;
    }
    // Asked before dropPanel(), because hiding the panel moves the focus away from it.
    const bool hadFocus = panel_ != nullptr && panel_->isAncestorOf(QApplication::focusWidget());
    dropPanel();
    KORVELAnnouncementDetailPanel::Paging paging{std::move(previous), std::move(next), [this] {
                                                     if (close_) close_();
                                                 }};
    panel_ = new KORVELAnnouncementDetailPanel(coordinator_, item, state, isPresented(), std::move(paging), {}, {}, &host);
    panel_->setAnnouncementPalette(palette_);
    host.layout()->addWidget(panel_);
    // A child made after its parent became visible is not shown along with it. If the host is
    // still hidden, showing the host later shows the panel too.
    if (host.isVisible()) panel_->show();
    // The focus was inside the old panel, so it moves to Done of the new one, or to the list in
    // history mode. Focus elsewhere is left alone.
    if (hadFocus) {
        if (QWidget* focus = initialFocus()) focus->setFocus();
    }
}

void KORVELAnnouncementsView::dropPanel() {
    if (panel_ == nullptr) return;
    // panel_ is cleared first, so code run by the hide below already finds no current panel.
    KORVELAnnouncementDetailPanel* old = std::exchange(panel_, nullptr);
    // This hide is not spontaneous, so the panel's hideEvent() tells its model disappeared() now
    // and not only when the panel is deleted.
    old->hide();
    // Its own buttons may be running this very change: it goes on the next turn, and with the
    // view at the latest, before the coordinator its model observes.
    old->parentWidget()->layout()->removeWidget(old);
    old->deleteLater();
}

}  // namespace korvel

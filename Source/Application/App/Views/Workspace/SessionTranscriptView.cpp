#include "Views/Workspace/SessionTranscriptView.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QFontMetrics>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "Application/Workspace/SessionTranscriptFollowRevision.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/BandedFill.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/MessageCardSurface.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/SessionModelStatusText.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"
#include "Views/Workspace/TranscriptEmptyState.h"
#include "Views/Workspace/TranscriptScrollBar.h"

namespace korvel {

namespace {

constexpr int sideMargin = 16;
constexpr int verticalMargin = 16;
constexpr int flexibleSpace = 56;
constexpr int maximumCardWidth = 880;
constexpr int minimumCardWidth = 160;

std::size_t contentLength(const KORVELTurn& turn) {
    std::size_t length = turn.text.size();
    if (turn.reasoningSegments || turn.rawModelOutput) length += turn.completeModelOutputUTF8Count();
    if (turn.errorMessage) length += turn.errorMessage->size();
    return length;
}

}  // namespace

SessionTranscriptView::SessionTranscriptView(SessionWorkspaceViewModel& view, QWidget* parent) : QAbstractScrollArea(parent), view_(view) {
    setObjectName(QStringLiteral("session-transcript"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(new TranscriptScrollBar(this));
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The range changes with nearly every row measured; the base class would queue a relayout of
    // its bars for each change. `updateScrollRange` relays them itself, and only when the bar
    // comes or goes.
    disconnect(verticalScrollBar(), SIGNAL(rangeChanged(int,int)), this, SLOT(_q_showOrHideScrollBars()));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    const QFontMetrics body(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
    metrics_.lineHeight = body.lineSpacing();
    metrics_.averageCharacterWidth = std::max(1.0, body.averageCharWidth() * 0.92);
    metrics_.chromeHeight = 24 + 7 * 3 + body.height() * 3 + 24;
    metrics_.horizontalInset = 2 * 12 + 8;
    anchor_ = new QWidget(viewport());
    anchor_->setAttribute(Qt::WA_TransparentForMouseEvents);
    anchor_->setFocusPolicy(Qt::NoFocus);
    empty_ = new TranscriptEmptyState(this);
    empty_->hide();
    subscription_ = view_.changes().observe([this] { scheduleSynchronize(); });
    scheduleSynchronize();
}

SessionTranscriptView::~SessionTranscriptView() { *alive_ = false; }

std::string SessionTranscriptView::followKey(const KORVELSession& session, const std::optional<PendingSessionSubmission>& submission) const {
    const SessionTranscriptFollowRevision revision = SessionTranscriptFollowRevision::of(session);
    std::string key = revision.sessionID.uuidString() + "/" + std::to_string(revision.turnCount) + "/" +
                      (revision.latestTurnID ? revision.latestTurnID->uuidString() : std::string("none")) + "/" +
                      std::to_string(revision.latestTurnState ? static_cast<int>(*revision.latestTurnState) : -1) + "/" +
                      std::to_string(revision.latestOutputUTF8Count) + "/" + std::to_string(revision.latestErrorUTF8Count);
    key += "-" + (submission ? submission->requestID.uuidString() : std::string("none"));
    key += "-" + view_.pendingStatusText();
    return key;
}

void SessionTranscriptView::paintEvent(QPaintEvent* event) {
    // The canvas behind the cards: opaque for the standard skin, a little translucent for others;
    // never under the opaque middle of a card, which hides it.
    QPainter painter(viewport());
    QRegion area = event->region();
    for (const auto& [id, card] : cards_) {
        (void)id;
        if (card->isVisible() && card->geometry().intersects(event->rect())) {
            area -= MessageCardSurface::opaqueArea(card->geometry(), theme_, card->isUser());
        }
    }
    painter.setClipRegion(area);
    BandedFill::fill(painter, area.boundingRect(), canvas_);
    scheduleMargins();
}

void SessionTranscriptView::scheduleSynchronize() {
    if (synchronizeQueued_) return;
    synchronizeQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    view_.model().mainExecutor().post([this, alive] {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) return;
        synchronize();
    });
}

int SessionTranscriptView::rowWidth() const { return viewport()->width(); }

int SessionTranscriptView::cardWidth() const {
    return std::clamp(rowWidth() - 2 * sideMargin - flexibleSpace, minimumCardWidth, maximumCardWidth);
}

void SessionTranscriptView::synchronize() {
    synchronizeQueued_ = false;
    QScrollBar* bar = verticalScrollBar();
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    rowSpacing_ = std::max(10, static_cast<int>(std::lround(theme.contentSpacing * 0.55)));
    theme_ = theme;
    canvas_ = theme.canvas;
    canvas_.setAlphaF(canvas_.alphaF() * (theme.skin == KORVELInterfaceSkin::standard ? 1.0 : 0.88));
    // An opaque canvas hides the window's backdrop behind the viewport.
    KORVELThemedRoot::setCoversBackdrop(*viewport(), canvas_.alpha() == 255);
    // New visible activity at the end brings the end into view, wherever the reader was.
    const KORVELSession& session = view_.currentSession();
    const std::optional<PendingSessionSubmission> submission = view_.model().pendingSubmission(session.id);
    const std::string activity = followKey(session, submission);
    const bool follow = activity != followedActivity_;
    followedActivity_ = activity;
    const bool atEnd = follow || rows_.empty() || bar->value() >= bar->maximum() - 2;
    anchor_->setObjectName(QString::fromStdString(transcriptBottomAnchorID(session.id)));
    rebuildRows();
    if (session.turns.empty() && !submission) {
        empty_->setGeometry(viewport()->geometry());
        empty_->show(session);
        empty_->raise();
    } else {
        empty_->hide();
    }
    if (atEnd) {
        laying_ = true;
        bar->setValue(bar->maximum());
        laying_ = false;
    }
    layoutWindow();
    if (atEnd) {
        laying_ = true;
        bar->setValue(bar->maximum());
        laying_ = false;
        layoutWindow();
    }
}

void SessionTranscriptView::rebuildRows() {
    const KORVELSession& session = view_.currentSession();
    const int width = cardWidth();
    std::vector<Row> previous = std::move(rows_);
    std::unordered_map<UUID, std::size_t> previousIndex;
    auto previousRow = [&](std::size_t index, const UUID& id) -> Row* {
        if (index < previous.size() && previous[index].kind == Row::Kind::turn && previous[index].turnID == id) return &previous[index];
        if (previousIndex.empty()) {
            for (std::size_t at = 0; at < previous.size(); ++at) {
                if (previous[at].kind == Row::Kind::turn) previousIndex.emplace(previous[at].turnID, at);
            }
        }
        const auto found = previousIndex.find(id);
        return found == previousIndex.end() ? nullptr : &previous[found->second];
    };

    rows_.clear();
    rows_.reserve(session.turns.size() + 2);
    std::vector<UUID> stillShown;
    bool sameOrder = true;
    for (std::size_t index = 0; index < session.turns.size(); ++index) {
        const KORVELTurn& turn = session.turns[index];
        Row row;
        row.turnID = turn.id;
        row.isUser = turn.role == KORVELTurnRole::user;
        row.textLength = contentLength(turn);
        row.state = turn.state;
        const Row* before = previousRow(index, turn.id);
        if (before == nullptr || index >= previous.size() || before != &previous[index]) sameOrder = false;
        const bool sameText = before != nullptr && before->textLength == row.textLength;
        if (sameText && before->state == row.state && laidOutWidth_ == width) {
            row.height = before->height;
            row.measured = before->measured;
            row.settledWidth = before->settledWidth;
        } else {
            const TranscriptHeightCache::Known known = heights_.lookUp(turn.id, row.textLength, width, metrics_);
            row.height = known.height;
            row.measured = known.measured;
        }
        if (sameText) {
            row.knownWidth = before->knownWidth;
            row.knownHeight = before->knownHeight;
            row.severalWidths = before->severalWidths;
        } else {
            // Whatever the cache holds of this text is found there.
            row.severalWidths = true;
        }
        // A card in the window shows the newest form of its turn; only a changed turn is re-bound.
        if (const auto card = cards_.find(turn.id); card != cards_.end()) {
            if (card->second->bind(turn)) {
                ++bindCount_;
                row.settledWidth = -1;
            }
            stillShown.push_back(turn.id);
        } else {
            row.settledWidth = -1;
        }
        rows_.push_back(row);
    }
    if (!sameOrder || rowIndex_.size() != session.turns.size()) {
        rowIndex_.clear();
        for (std::size_t index = 0; index < session.turns.size(); ++index) rowIndex_.emplace(session.turns[index].id, index);
    }
    // Cards of turns that no longer exist go back to the spares.
    std::vector<UUID> gone;
    for (const auto& [id, card] : cards_) {
        (void)card;
        if (std::find(stillShown.begin(), stillShown.end(), id) == stillShown.end()) gone.push_back(id);
    }
    for (const UUID& id : gone) releaseCard(id);

    pending_ = view_.pendingSubmissionCards();
    if (pending_) {
        if (pendingUser_ == nullptr) {
            pendingUser_ = new PendingSubmissionCard(PendingSubmissionCard::Kind::userMessage, viewport());
            pendingAssistant_ = new PendingSubmissionCard(PendingSubmissionCard::Kind::assistantStatus, viewport());
        }
        pendingUser_->bind(*pending_);
        pendingAssistant_->bind(*pending_);
        for (const Row::Kind kind : {Row::Kind::pendingUser, Row::Kind::pendingAssistant}) {
            Row row;
            row.kind = kind;
            row.isUser = kind == Row::Kind::pendingUser;
            row.height = widgetFor(row)->heightForWidth(width);
            row.measured = true;
            row.settledWidth = width;
            rows_.push_back(row);
        }
    } else {
        delete pendingUser_;
        delete pendingAssistant_;
        pendingUser_ = nullptr;
        pendingAssistant_ = nullptr;
    }
    laidOutWidth_ = width;
    recomputeTops();
    updateScrollRange();
}

void SessionTranscriptView::recomputeTops(std::size_t from) {
    tops_.resize(rows_.size());
    int top = from == 0 || from > rows_.size() ? verticalMargin : tops_[from - 1] + rows_[from - 1].height + rowSpacing_;
    if (from > rows_.size()) from = 0;
    for (std::size_t index = from; index < rows_.size(); ++index) {
        tops_[index] = top;
        top += rows_[index].height + rowSpacing_;
    }
    // Below the last row, the one-point bottom row.
    anchorTop_ = top;
    contentHeight_ = rows_.empty() ? 0 : top + 1 + verticalMargin;
}

void SessionTranscriptView::updateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    const bool wasLaying = laying_;
    laying_ = true;
    const bool wasNeeded = bar->maximum() > 0;
    bar->setRange(0, std::max(0, contentHeight_ - page));
    bar->setPageStep(std::max(1, page));
    bar->setSingleStep(48);
    if ((bar->maximum() > 0) != wasNeeded) setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    laying_ = wasLaying;
}

std::size_t SessionTranscriptView::rowAt(int y) const {
    if (tops_.empty()) return 0;
    const auto after = std::upper_bound(tops_.begin(), tops_.end(), y);
    return after == tops_.begin() ? 0 : static_cast<std::size_t>(after - tops_.begin() - 1);
}

QWidget* SessionTranscriptView::widgetFor(const Row& row) const {
    switch (row.kind) {
        case Row::Kind::pendingUser: return pendingUser_;
        case Row::Kind::pendingAssistant: return pendingAssistant_;
        case Row::Kind::turn: {
            const auto found = cards_.find(row.turnID);
            return found == cards_.end() ? nullptr : found->second;
        }
    }
    return nullptr;
}

// A spare that last showed a turn of the same speaker, else a new card: moving a card to the
// other speaker's arrangement re-parents its controls, which then show only on the event loop's
// next turn. The cards of one speaker never outnumber the most rows of that speaker the window
// held at once.
SessionMessageCard* SessionTranscriptView::takeCard(bool user) {
    const auto chosen = std::find_if(spareCards_.rbegin(), spareCards_.rend(), [user](SessionMessageCard* card) { return card->isUser() == user; });
    if (chosen == spareCards_.rend()) {
        auto* card = new SessionMessageCard(view_, viewport());
        connect(card, &SessionMessageCard::focusArrived, this,
                [this, card](QWidget* focused, Qt::FocusReason reason) { focusArrived(*card, *focused, reason); });
        return card;
    }
    SessionMessageCard* card = *chosen;
    spareCards_.erase(std::next(chosen).base());
    return card;
}

// A released card is parked below the viewport, still shown, and hidden only once the transcript
// is idle (`hideSpareCards`): while it scrolls, a card leaving the window soon takes a row entering
// it, and hiding and showing it again would cost a repaint request for every widget inside it.
void SessionTranscriptView::releaseCard(const UUID& turnID) {
    const auto found = cards_.find(turnID);
    if (found == cards_.end()) return;
    SessionMessageCard* card = found->second;
    cards_.erase(found);
    spareCards_.push_back(card);
    // The keyboard stays in the transcript rather than on a card out of sight.
    if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && (focused == card || card->isAncestorOf(focused))) {
        setFocus(Qt::OtherFocusReason);
    }
    if (card->isHidden()) return;
    card->move(card->x(), parkedTop());
    if (spareHideQueued_) return;
    spareHideQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    view_.model().mainExecutor().post([this, alive] {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) return;
        hideSpareCards();
    });
}

void SessionTranscriptView::hideSpareCards() {
    spareHideQueued_ = false;
    for (SessionMessageCard* card : spareCards_) {
        if (!card->isHidden()) card->hide();
    }
}

int SessionTranscriptView::measure(Row& row, QWidget& widget, int width) {
    const int height = widget.heightForWidth(width);
    if (row.kind == Row::Kind::turn) {
        heights_.store(row.turnID, row.textLength, width, height);
        if (row.knownWidth >= 0 && row.knownWidth != width) row.severalWidths = true;
        row.knownWidth = width;
        row.knownHeight = height;
    }
    row.measured = true;
    return height;
}

void SessionTranscriptView::estimateAtWidth(Row& row, int width) const {
    if (row.knownWidth == width) {
        row.height = row.knownHeight;
        row.measured = true;
    } else if (row.severalWidths) {
        const TranscriptHeightCache::Known known = heights_.lookUp(row.turnID, row.textLength, width, metrics_);
        row.height = known.height;
        row.measured = known.measured;
    } else {
        row.height = row.knownWidth >= 0 ? TranscriptHeightCache::scaled(row.knownWidth, row.knownHeight, width, metrics_)
                                         : TranscriptHeightCache::estimateFromLength(row.textLength, width, metrics_);
        row.measured = false;
    }
}

void SessionTranscriptView::layoutWindow(Reach reach) {
    if (laying_) return;
    laying_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int width = cardWidth();
    const int page = std::max(1, viewport()->height());
    if (width != laidOutWidth_) {
        // The row at the top of the viewport stays there, as far into it as before: every height
        // above it changes with the width, most of them only estimated.
        const std::size_t kept = rowAt(bar->value());
        const double into = rows_.empty() ? 0 : static_cast<double>(bar->value() - tops_[kept]) / std::max(1, rows_[kept].height);
        for (Row& row : rows_) {
            if (row.kind == Row::Kind::turn) estimateAtWidth(row, width);
        }
        laidOutWidth_ = width;
        recomputeTops();
        updateScrollRange();
        if (!rows_.empty()) bar->setValue(std::clamp(tops_[kept] + static_cast<int>(std::lround(into * rows_[kept].height)), 0, bar->maximum()));
    }
    const KORVELSession& session = view_.currentSession();
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t from = 0;
    std::size_t to = 0;
    for (int pass = 0; pass < 6 && !rows_.empty(); ++pass) {
        const int top = bar->value();
        const std::size_t anchor = rowAt(top);
        const int anchorOffset = tops_[anchor] - top;
        first = rowAt(std::max(0, top - page));
        last = rowAt(top + 2 * page);
        from = reach == Reach::window ? first : anchor;
        to = reach == Reach::window ? last : rowAt(top + page - 1);
        // Cards leaving the window become spares.
        std::vector<UUID> leaving;
        for (const auto& [id, card] : cards_) {
            (void)card;
            const auto row = rowIndex_.find(id);
            if (row == rowIndex_.end() || row->second < first || row->second > last) leaving.push_back(id);
        }
        for (const UUID& id : leaving) releaseCard(id);
        bool changed = false;
        std::size_t firstChanged = rows_.size();
        for (std::size_t index = from; index <= to; ++index) {
            Row& row = rows_[index];
            QWidget* widget = widgetFor(row);
            if (row.kind == Row::Kind::turn && widget == nullptr) {
                SessionMessageCard* card = takeCard(row.isUser);
                card->bind(session.turns[index]);
                ++bindCount_;
                cards_.emplace(row.turnID, card);
                widget = card;
            }
            const int height = measure(row, *widget, width);
            row.settledWidth = width;
            if (height != row.height) {
                row.height = height;
                changed = true;
                firstChanged = std::min(firstChanged, index);
            }
        }
        if (!changed) break;
        recomputeTops(firstChanged);
        updateScrollRange();
        bar->setValue(std::clamp(tops_[anchor] - anchorOffset, 0, bar->maximum()));
    }
    const int top = bar->value();
    // The pending cards, always the last two rows, are not spares: outside the window they are
    // only hidden.
    for (std::size_t index = rows_.size() > 2 ? rows_.size() - 2 : 0; index < rows_.size(); ++index) {
        if (rows_[index].kind == Row::Kind::turn || (index >= first && index <= last)) continue;
        if (QWidget* widget = widgetFor(rows_[index])) widget->hide();
    }
    // Cards laid out at this width take their places; the others wait out of sight for the
    // margins' turn after the next paint.
    bool marginsLeft = false;
    for (std::size_t index = first; index <= last && index < rows_.size(); ++index) {
        Row& row = rows_[index];
        QWidget* widget = widgetFor(row);
        if (row.kind != Row::Kind::turn && widget != nullptr && row.settledWidth != width) {
            row.height = measure(row, *widget, width);
            row.settledWidth = width;
        }
        if (widget == nullptr || row.settledWidth != width) {
            marginsLeft = true;
            if (widget != nullptr) widget->move(widget->x(), parkedTop());
            continue;
        }
        const int x = row.isUser ? rowWidth() - sideMargin - width : sideMargin;
        widget->setGeometry(x, tops_[index] - top, width, row.height);
        widget->show();
    }
    marginsPending_ = marginsLeft;
    // The focus chain follows the rows only once the keyboard is in the transcript.
    focusOrderStale_ = true;
    if (holdsFocus()) orderFocus();
    anchor_->setGeometry(0, anchorTop_ - top, rowWidth(), 1);
    anchor_->setVisible(!rows_.empty());
    laying_ = false;
}

bool SessionTranscriptView::holdsFocus() const {
    const QWidget* focused = QApplication::focusWidget();
    return focused != nullptr && (focused == this || isAncestorOf(focused));
}

// Tab goes from card to card, and through each card's controls, in row order, whichever spare
// each row took.
void SessionTranscriptView::orderFocus() {
    if (!focusOrderStale_) return;
    focusOrderStale_ = false;
    std::vector<SessionMessageCard*> cards = liveCards();
    if (cards == focusOrder_) return;
    QWidget* previous = nullptr;
    for (SessionMessageCard* card : cards) {
        // The card, then what it holds that Tab reaches, in the order they have among themselves.
        std::vector<QWidget*> chain{card};
        for (QWidget* at = card->nextInFocusChain(); at != card; at = at->nextInFocusChain()) {
            if (card->isAncestorOf(at) && (at->focusPolicy() & Qt::TabFocus)) chain.push_back(at);
        }
        for (QWidget* widget : chain) {
            if (previous != nullptr) QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
    focusOrder_ = std::move(cards);
}

// A card reached by keyboard comes into view whole, or the control that took the focus when the
// card is taller than the viewport.
void SessionTranscriptView::focusArrived(SessionMessageCard& card, QWidget& focused, Qt::FocusReason reason) {
    orderFocus();
    if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) return;
    if (cardFor(card.turn().id) != &card) return;
    const int page = viewport()->height();
    QRect target = card.geometry();
    if (target.height() > page) target = QRect(focused.mapTo(viewport(), QPoint(0, 0)), focused.size());
    int delta = 0;
    if (target.top() < 0) {
        delta = target.top() - rowSpacing_;
    } else if (target.bottom() >= page) {
        delta = std::min(target.bottom() - page + 1 + rowSpacing_, target.top() - rowSpacing_);
    }
    if (delta != 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
}

void SessionTranscriptView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    orderFocus();
}

void SessionTranscriptView::scrollToEnd() {
    // The rows measured on the way change the end: go again until it holds.
    QScrollBar* bar = verticalScrollBar();
    for (int pass = 0; pass < 4 && bar->value() != bar->maximum(); ++pass) bar->setValue(bar->maximum());
}

void SessionTranscriptView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Home || event->matches(QKeySequence::MoveToStartOfDocument)) {
        verticalScrollBar()->setValue(0);
        return;
    }
    if (event->key() == Qt::Key_End || event->matches(QKeySequence::MoveToEndOfDocument)) {
        scrollToEnd();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

int SessionTranscriptView::parkedTop() const { return viewport()->height() + 64; }

// After a paint, once the events waiting then are handled, the rows above and below the viewport
// are laid out too, so that a scroll finds them ready.
void SessionTranscriptView::scheduleMargins() {
    if (!marginsPending_ || marginsQueued_) return;
    marginsQueued_ = true;
    std::weak_ptr<bool> alive = alive_;
    view_.model().mainExecutor().post([this, alive] {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) return;
        marginsQueued_ = false;
        if (marginsPending_) layoutWindow(Reach::window);
    });
}

void SessionTranscriptView::scrollToRow(std::size_t index) {
    if (index >= rows_.size()) return;
    verticalScrollBar()->setValue(tops_[index] - verticalMargin);
}

std::vector<SessionMessageCard*> SessionTranscriptView::liveCards() const {
    std::vector<SessionMessageCard*> cards;
    for (const Row& row : rows_) {
        if (row.kind != Row::Kind::turn) continue;
        if (const auto found = cards_.find(row.turnID); found != cards_.end()) cards.push_back(found->second);
    }
    return cards;
}

SessionMessageCard* SessionTranscriptView::cardFor(const UUID& turnID) const {
    const auto found = cards_.find(turnID);
    return found == cards_.end() ? nullptr : found->second;
}

QSize SessionTranscriptView::minimumSizeHint() const {
    QSize size = QAbstractScrollArea::minimumSizeHint();
    const int width = viewport()->width() > 0 ? viewport()->width() : empty_->sizeHint().width();
    size.setHeight(std::max(size.height(), empty_->heightForWidth(width) + 2 * frameWidth()));
    return size;
}

void SessionTranscriptView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // The empty state wraps: its height, and so ours at least, follows the width.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
    if (!empty_->isHidden()) empty_->setGeometry(viewport()->geometry());
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2 && bar->maximum() > 0;
    updateScrollRange();
    layoutWindow();
    if (atEnd) bar->setValue(bar->maximum());
}

void SessionTranscriptView::scrollContentsBy(int, int) {
    if (!laying_) layoutWindow();
}


}  // namespace korvel

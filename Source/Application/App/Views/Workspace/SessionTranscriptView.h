#pragma once

#include <QAbstractScrollArea>
#include <QColor>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Application/Workspace/WorkspaceRequestRecords.h"
#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"
#include "KORVELCore/Sessions/KORVELTurn.h"
#include "Views/Appearance/KORVELTheme.h"
#include "Views/Workspace/SessionMessageControls.h"
#include "Views/Workspace/TranscriptHeightCache.h"

namespace korvel {

class PendingSubmissionCard;
class TranscriptEmptyState;
class SessionMessageCard;
class SessionWorkspaceViewModel;

// A Session's transcript: a card per turn in order, then the two pending-submission cards while a
// prompt waits for generation, then a one-point bottom row ("session-transcript-bottom-<ID>"), over
// the theme's canvas (opaque for the standard skin, 0.88 for the others), rows apart by the larger
// of 0.55 × the theme's content spacing and 10 points. Without turns and without a pending
// submission it shows "No Messages Yet" instead. Only the rows within the viewport and one
// viewport above and below have cards (reused as the window moves); every other row keeps a
// height from the cache, by turn, text length and width, estimated until the row is laid out. The
// rows in view are laid out at once; those above and below wait until after the next paint, so a
// scroll or a new width shows the rows in view without first laying out three viewports. A
// change of one turn re-binds and re-lays that card alone. New activity at the end (another turn,
// a streamed chunk, a state, an error, a pending submission or its status) brings the end into
// view wherever the reader was; a change elsewhere keeps the rows in view still. Changes of the
// view model are taken together once per turn of the model's main executor. By keyboard: the cards
// follow one another in the focus chain in row order, and a card reached with Tab or Backtab is
// scrolled into view; a card leaving the window hands the focus to the transcript. Main thread
// only; the view model must outlive it.
class SessionTranscriptView final : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit SessionTranscriptView(SessionWorkspaceViewModel& view, QWidget* parent = nullptr);
    ~SessionTranscriptView() override;

    // Reads the Session and the view model now and lays out the window of cards.
    void synchronize();

    // ---- What tests and the benchmark read ----
    std::size_t rowCount() const { return rows_.size(); }
    int rowTop(std::size_t index) const { return tops_.at(index); }
    int rowHeight(std::size_t index) const { return rows_.at(index).height; }
    bool isRowMeasured(std::size_t index) const { return rows_.at(index).measured; }
    int contentHeight() const { return contentHeight_; }
    int cardWidth() const;
    // The cards that exist now, in row order.
    std::vector<SessionMessageCard*> liveCards() const;
    SessionMessageCard* cardFor(const UUID& turnID) const;
    PendingSubmissionCard* pendingUserCard() const { return pendingUser_; }
    PendingSubmissionCard* pendingAssistantCard() const { return pendingAssistant_; }
    // How often a card was bound to a new or changed turn.
    int bindCount() const { return bindCount_; }
    const TranscriptHeightCache& heightCache() const { return heights_; }
    void scrollToRow(std::size_t index);

    // The row below the last card that marks the end ("session-transcript-bottom-<ID>").
    QWidget* bottomAnchor() const { return anchor_; }
    TranscriptEmptyState* emptyState() const { return empty_; }

    // At least as high as the empty state needs at the present width, whatever the composer takes.
    QSize minimumSizeHint() const override;

protected:
    // Home and End (with or without Control) go to the start and the end; the page and arrow
    // keys scroll as in any scroll area.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Row {
        enum class Kind { turn, pendingUser, pendingAssistant };
        Kind kind = Kind::turn;
        UUID turnID;
        bool isUser = false;
        std::size_t textLength = 0;  // answer, reasoning and error together
        KORVELTurnState state = KORVELTurnState::completed;
        int height = 0;
        bool measured = false;
        int settledWidth = -1;  // the card was laid out at this width since it last took the turn
        // The latest measurement of this text, so that a new width needs the cache only for rows
        // measured at more than one width.
        int knownWidth = -1;
        int knownHeight = 0;
        bool severalWidths = false;
    };
    // The rows laid out at once: those in the viewport, or the whole window of cards around it.
    enum class Reach { viewport, window };

    void scheduleSynchronize();
    std::string followKey(const KORVELSession& session, const std::optional<PendingSessionSubmission>& submission) const;
    void rebuildRows();
    void recomputeTops(std::size_t from = 0);
    void layoutWindow(Reach reach = Reach::viewport);
    void scheduleMargins();
    int parkedTop() const;
    void updateScrollRange();
    int rowWidth() const;
    std::size_t rowAt(int y) const;
    SessionMessageCard* takeCard(bool user);
    void releaseCard(const UUID& turnID);
    void hideSpareCards();
    QWidget* widgetFor(const Row& row) const;
    int measure(Row& row, QWidget& widget, int width);
    void scrollToEnd();
    void focusArrived(SessionMessageCard& card, QWidget& focused, Qt::FocusReason reason);
    bool holdsFocus() const;
    void orderFocus();
    void estimateAtWidth(Row& row, int width) const;

    SessionWorkspaceViewModel& view_;
    ChangeNotifier::Subscription subscription_;
    bool synchronizeQueued_ = false;
    bool spareHideQueued_ = false;
    bool laying_ = false;
    std::vector<Row> rows_;
    std::unordered_map<UUID, std::size_t> rowIndex_;  // turn rows by turn
    bool marginsPending_ = false;
    bool marginsQueued_ = false;
    std::vector<int> tops_;
    int contentHeight_ = 0;
    TranscriptHeightCache heights_;
    TranscriptHeightCache::Metrics metrics_;
    std::unordered_map<UUID, SessionMessageCard*> cards_;
    std::vector<SessionMessageCard*> spareCards_;
    std::vector<SessionMessageCard*> focusOrder_;  // the cards in row order, as last put into the focus chain
    bool focusOrderStale_ = false;
    PendingSubmissionCard* pendingUser_ = nullptr;
    PendingSubmissionCard* pendingAssistant_ = nullptr;
    std::optional<PendingSubmissionCardsState> pending_;
    int bindCount_ = 0;
    int rowSpacing_ = 12;
    int anchorTop_ = 0;
    KORVELTheme theme_;
    QColor canvas_;
    std::string followedActivity_;
    QWidget* anchor_ = nullptr;
    TranscriptEmptyState* empty_ = nullptr;
    int laidOutWidth_ = -1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel

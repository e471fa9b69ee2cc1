/*
 * Shows a voice call: a transcript bubble on top, an optional character below it, and a capsule
 * with status, timer, files button and call controls. State is read from the view model and the
 * buttons send their actions to it. Changes arrive through observation bridges and subscriptions,
 * and all lead to one refresh that reads everything again, so no source needs its own update path.
 * Two things run beside it: a one-second ticker that updates only the timer, and layout events
 * that fit the transcript's height and the files label. All widgets must be built before observing
 * and refreshing start.
 */
#include "Views/Companion/CompanionCallView.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionVoiceInput.h"
#include "Reader/ReaderService.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionCallFilesPopover.h"
#include "Views/Companion/CompanionHoverLabel.h"
#include "Views/Companion/CompanionMaterial.h"
#include "Views/Companion/CompanionVoiceChatControls.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

constexpr int surfaceInset = 12;
constexpr int surfaceSpacing = 10;
constexpr int bubbleInset = 16;
constexpr int captionSpacing = 6;
constexpr int capsuleSpacing = 12;
constexpr int statusSpacing = 3;
constexpr int secondarySpacing = 6;
constexpr int statusIconPixels = 13;
constexpr int filesHoverClearance = 40;
constexpr int endHoverClearance = 8;

// The bubble behind the transcript: the companion's speech bubble.
class TranscriptBubble final : public QWidget {
public:
    explicit TranscriptBubble(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { paintCompanionSpeechBubble(*this); }
};

// The secondary colour of the nearest themed root's text, for the files button.
QColor secondaryText(const QWidget& widget) {
    QColor colour = widget.palette().color(QPalette::WindowText);
    // Sets the opacity outright to 68 percent, whatever alpha the palette colour had.
    colour.setAlphaF(0.68);
    return colour;
}

}  // namespace

// An empty clock is replaced by Date::now, so clock_ can be called without a check. A given
// character widget is reparented to this view and from then on is deleted with it. The transcript
// is built before the controls because the tab order set there starts at the caption.
CompanionCallView::CompanionCallView(WorkspaceModel& model, ReaderService& reader, CompanionDesktopState& state, QWidget* character,
                                     QWidget* parent, Clock clock)
    : QWidget(parent), viewModel_(model, reader, state), clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })) {
    setObjectName(QStringLiteral("companion-call-surface"));
    setAccessibleName(QStringLiteral("Voice Chat"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(surfaceInset, surfaceInset, surfaceInset, surfaceInset);
    column->setSpacing(surfaceSpacing);
    // The stretch takes the spare height, which keeps the contents at the bottom edge while the
    // transcript grows upwards.
    column->addStretch(1);
    buildTranscript();
    column->addWidget(transcript_);
    if (character != nullptr) {
        character->setParent(this);
        column->addWidget(character, 0, Qt::AlignHCenter);
    }
    buildControls();
    column->addWidget(controls_);

    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { showTimer(); });
    observe();
    refresh();
}

CompanionCallView::~CompanionCallView() = default;

void CompanionCallView::buildTranscript() {
    transcript_ = new TranscriptBubble(this);
    transcript_->setObjectName(QStringLiteral("companion-voice-chat-transcript"));
    transcript_->setAccessibleName(QStringLiteral("Voice chat transcript"));
    auto* bubble = new QVBoxLayout(transcript_);
    // The extra space below keeps the text clear of the bubble's tail.
    bubble->setContentsMargins(bubbleInset, bubbleInset, bubbleInset, bubbleInset + companionSpeechBubbleTailSpace);
    transcriptScroll_ = new QScrollArea(transcript_);
    transcriptScroll_->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width, so the caption wraps to it; with the horizontal bar
    // switched off, wider content could not be reached.
    transcriptScroll_->setWidgetResizable(true);
    transcriptScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transcriptScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    transcriptScroll_->setFocusPolicy(Qt::NoFocus);
    transcriptScroll_->viewport()->setAutoFillBackground(false);
    transcriptContent_ = new QWidget(transcriptScroll_);
    auto* stack = new QVBoxLayout(transcriptContent_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(captionSpacing);
    speaker_ = new StyledLabel(QString(), KORVELTextStyle::caption, KORVELFontWeight::semibold, StyledLabel::Tone::primary, transcriptContent_);
    speaker_->setObjectName(QStringLiteral("companion-voice-chat-speaker"));
    stack->addWidget(speaker_);
    caption_ = new QLabel(transcriptContent_);
    caption_->setObjectName(QStringLiteral("companion-voice-chat-caption"));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setWordWrap(true);
    caption_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    caption_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    caption_->setFocusPolicy(Qt::StrongFocus);
    stack->addWidget(caption_);
    // A one-pixel end piece. With the spacing before it, it adds 7 pixels to the measured height
    // of the content.
    captionBottom_ = new QWidget(transcriptContent_);
    captionBottom_->setObjectName(QStringLiteral("voice-chat-caption-bottom"));
    captionBottom_->setFixedHeight(1);
    stack->addWidget(captionBottom_);
    transcriptScroll_->setWidget(transcriptContent_);
    // The bubble shows through: the scroll area would fill its content with the window colour.
    transcriptContent_->setAutoFillBackground(false);
    bubble->addWidget(transcriptScroll_);
    transcriptContent_->installEventFilter(this);
    QScrollBar* bar = transcriptScroll_->verticalScrollBar();
    // The range changes only once the new text has been laid out, so a scroll made right after
    // setting the text can stop short. This handler then moves on to the new maximum, as long as
    // followsEnd_ is set.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followsEnd_) bar->setValue(maximum);
    });
    transcript_->hide();
}

void CompanionCallView::buildControls() {
    controls_ = new CompanionCapsule(QStringLiteral("companion-voice-chat-controls"), this);
    controls_->setAccessibleName(QStringLiteral("Voice chat controls"));
    auto* row = new QHBoxLayout(controls_);
    row->setContentsMargins(16, 6, 6, 6);
    row->setSpacing(capsuleSpacing);

    auto* statusColumn = new QVBoxLayout;
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(statusSpacing);

    status_ = new QWidget(controls_);
    status_->setObjectName(QStringLiteral("companion-call-listening-status"));
    auto* statusRow = new QHBoxLayout(status_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(4);
    statusIcon_ = new QLabel(status_);
    statusRow->addWidget(statusIcon_, 0, Qt::AlignVCenter);
    statusLabel_ = new StyledLabel(QString(), KORVELTextStyle::caption, KORVELFontWeight::medium, StyledLabel::Tone::primary, status_);
    statusRow->addWidget(statusLabel_, 1);
    statusColumn->addWidget(status_);

    notice_ = new StyledLabel(QString(), KORVELTextStyle::caption2, std::nullopt, StyledLabel::Tone::secondary, controls_);
    notice_->setObjectName(QStringLiteral("companion-call-notice"));
    notice_->setWordWrap(true);
    statusColumn->addWidget(notice_);

    nameAndTimer_ = new QWidget(controls_);
    auto* secondary = new QHBoxLayout(nameAndTimer_);
    secondary->setContentsMargins(0, 0, 0, 0);
    secondary->setSpacing(secondarySpacing);
    name_ = new StyledLabel(QString(), KORVELTextStyle::caption2, std::nullopt, StyledLabel::Tone::secondary, nameAndTimer_);
    name_->setObjectName(QStringLiteral("companion-call-name"));
    secondary->addWidget(name_, 0, Qt::AlignVCenter);
    timer_ = new StyledLabel(QString(), KORVELTextStyle::caption2, std::nullopt, StyledLabel::Tone::secondary, nameAndTimer_);
    timer_->setObjectName(QStringLiteral("companion-call-timer"));
    timer_->setFontVariant(KORVELFontVariant::monospacedDigits);
    secondary->addWidget(timer_, 0, Qt::AlignVCenter);
    secondary->addStretch(1);
    statusColumn->addWidget(nameAndTimer_);

    files_ = new QToolButton(controls_);
    files_->setObjectName(QStringLiteral("companion-voice-chat-files"));
    files_->setAutoRaise(true);
    files_->setFocusPolicy(Qt::StrongFocus);
    files_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    files_->setIconSize(QSize(12, 12));
    files_->setAccessibleName(QString::fromUtf8(CompanionCallViewModel::filesTitle));
    // Ignored keeps a long label's size hint from widening the column. The button takes the width
    // it is given and elideFilesLabel cuts the text to match.
    files_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    filesHover_ = new CompanionHoverLabel(*files_, CompanionHoverLabelEdge::leading, filesHoverClearance, viewModel_.model().mainExecutor());
    filesHover_->setText(QString::fromUtf8(CompanionCallViewModel::filesTitle));
    // Only asks for the opposite state; setShowsCallFiles decides whether the popover can really
    // open.
    connect(files_, &QToolButton::clicked, this, [this] { setShowsCallFiles(!showsCallFiles_); });
    statusColumn->addWidget(files_);

    row->addLayout(statusColumn, 1);
    send_ = new CompanionVoiceChatSendButton(viewModel_.model().mainExecutor(), [this] { viewModel_.sendSpokenTurn(); }, controls_);
    pause_ = new CompanionVoiceChatPauseButton(viewModel_.model().mainExecutor(), false, [this] { viewModel_.togglePause(); }, controls_);
    end_ = new CompanionVoiceChatButton(viewModel_.model().mainExecutor(), true, endHoverClearance, [this] { viewModel_.endCall(); }, controls_);
    row->addWidget(send_, 0, Qt::AlignVCenter);
    row->addWidget(pause_, 0, Qt::AlignVCenter);
    row->addWidget(end_, 0, Qt::AlignVCenter);

    // Keyboard focus goes from the caption to the files button, then send, pause and end. Each
    // call links one pair, so a control added between two of them needs both its links set.
    setTabOrder(caption_, files_);
    setTabOrder(files_, send_);
    setTabOrder(send_, pause_);
    setTabOrder(pause_, end_);
}

// The bridges refresh directly from their signal, while the subscriptions go through
// scheduleRefresh. The conversation is bridged apart from the rest because the state can come to
// hold a different one later.
void CompanionCallView::observe() {
    WorkspaceModel& model = viewModel_.model();
    CompanionDesktopState& state = viewModel_.state();
    workspaceBridge_ = new ObservationBridge(model.registrar(), {"sessions"}, this);
    connect(workspaceBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    readerBridge_ = new ObservationBridge(viewModel_.reader().registrar(), {"activity", "pausedSourceID"}, this);
    connect(readerBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    stateSubscription_ = state.changes().observe([this] { scheduleRefresh(); });
    preferencesSubscription_ = state.preferences().changes().observe([this] { scheduleRefresh(); });
    providersSubscription_ = model.providers().changes().observe([this] { scheduleRefresh(); });
    bridgeConversation();
}

// Binds the view to the conversation the state holds now. It runs at the start of every refresh,
// so it has to be cheap when nothing changed: the address of the bridged conversation is compared
// first.
void CompanionCallView::bridgeConversation() {
    const CompanionVoiceConversation* current = &viewModel_.state().voice();
    if (current == bridgedConversation_) return;
    // Stored before the early returns below, so a conversation without a registrar or an input is
    // not tried again on each refresh.
    bridgedConversation_ = current;
    // The old bridges go before any return, so a conversation that was replaced can no longer
    // trigger a refresh, even if the new one offers nothing to observe. Deleting a null pointer
    // does nothing, which covers the first run.
    delete conversationBridge_.data();
    delete inputBridge_.data();
    CompanionVoiceConversation& conversation = viewModel_.state().voice();
    ObservationRegistrar* registrar = conversation.observationRegistrar();
    if (registrar == nullptr) return;
    conversationBridge_ = new ObservationBridge(
        *registrar, {"conversationPhase", "conversationID", "isConversationPaused", "reply", "capture", "notice"}, this);
    connect(conversationBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    const std::shared_ptr<CompanionVoiceInput> input = conversation.sharedInput();
    if (input == nullptr) return;
    inputBridge_ = new ObservationBridge(input->registrar(), {"state", "transcript", "notice"}, this);
    connect(inputBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
}

// Refreshing is posted rather than done inside the change callback, with refreshQueued_ as the
// flag that postOnce works with.
void CompanionCallView::scheduleRefresh() {
    postOnce(this, refreshQueued_, [this] { refresh(); });
}

// The conversation is bridged first so that what is shown and what is observed belong together.
// Each step sets its widgets from the view model's current answers, so repeated calls do no harm
// and no step depends on what exactly changed.
void CompanionCallView::refresh() {
    bridgeConversation();
    showTranscript();
    showStatus();
    showSecondaryLine();
    showFiles();
    send_->setEnabled(viewModel_.canSendSpokenTurn());
    pause_->setPaused(viewModel_.isPaused());
    pause_->setEnabled(viewModel_.canPause());
    // Unlike send and pause, ending the call does not depend on any state.
    end_->setEnabled(true);
}

// ---- Transcript ----

void CompanionCallView::showTranscript() {
    const bool shows = viewModel_.showsTranscript();
    // A hidden transcript counts as an empty caption. This also clears shownCaption_, so the same
    // words are set afresh when the transcript returns.
    const std::string caption = shows ? viewModel_.caption() : std::string();
    // True for any change of text while the transcript was already showing, even to a shorter one.
    // Going from hidden to "Hello" gives false; going on to "Hello there" gives true. It must be
    // worked out before transcriptShown_ and shownCaption_ are overwritten below.
    const bool grew = shows && transcriptShown_ && caption != shownCaption_;
    speaker_->setText(qt(viewModel_.captionSpeaker()));
    if (caption != shownCaption_) {
        caption_->setText(qt(caption));
        caption_->setAccessibleName(caption_->text());
        shownCaption_ = caption;
    }
    transcript_->setVisible(shows);
    transcriptShown_ = shows;
    if (!shows) {
        // Following ends with the transcript, so the next one is not pulled to its end before its
        // caption has changed.
        followsEnd_ = false;
        return;
    }
    // Once the caption changed while shown, the newest words stay in view as it grows: the end
    // is followed whenever the new height has been laid out.
    if (grew) followsEnd_ = true;
    fitTranscript();
    // Scrolls at once as far as the present range allows; the rangeChanged handler does the rest
    // if the range grows later.
    if (grew) {
        QScrollBar* bar = transcriptScroll_->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
}

void CompanionCallView::fitTranscript() {
    QLayout* stack = transcriptContent_->layout();
    // Before the first layout the viewport may have no width, and a height for width needs at
    // least one pixel.
    const int width = std::max(1, transcriptScroll_->viewport()->width());
    const int measured = stack->hasHeightForWidth() ? stack->totalHeightForWidth(width) : stack->totalSizeHint().height();
    // The bubble follows the text up to transcriptMaximumHeight, after which the scroll bar takes
    // over. A measured 0 becomes 1.
    const int height = std::clamp(measured, 1, transcriptMaximumHeight);
    // Setting a fixed height causes another layout pass, which can lead back here through the
    // event filter. Skipping an equal height lets that cycle come to rest.
    if (transcriptScroll_->height() != height) transcriptScroll_->setFixedHeight(height);
}

bool CompanionCallView::eventFilter(QObject* watched, QEvent* event) {
    // The content's own layout pass settles the caption's wrapped height: measure again after it.
    if (watched == transcriptContent_ && event->type() == QEvent::LayoutRequest && transcriptShown_) {
        // The filter sees the event before the content handles it, so measuring waits for the next
        // turn of the event loop. The transcript may have been hidden by then, hence the second
        // check.
        QTimer::singleShot(0, this, [this] {
            if (transcriptShown_) fitTranscript();
        });
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Status ----

void CompanionCallView::showStatus() {
    const QString text = qt(viewModel_.statusText());
    statusLabel_->setText(text);
    status_->setAccessibleName(text);
    const std::string symbol = viewModel_.statusSymbol();
    const bool red = viewModel_.statusTone() == CompanionCallViewModel::StatusTone::red;
    // Refreshes are frequent and the symbol seldom changes, so the icon is assigned again only for
    // a new symbol or a switch to or from red.
    if (symbol != statusSymbol_ || red != statusRed_) {
        statusSymbol_ = symbol;
        statusRed_ = red;
        SymbolIcon::assign(*statusIcon_, symbol, statusIconPixels, red ? QColor(Qt::red) : QColor());
    }
}

void CompanionCallView::showSecondaryLine() {
    const std::optional<std::string> notice = viewModel_.secondaryNotice();
    if (notice) {
        notice_->setText(qt(*notice));
        // At most two lines.
        notice_->setMaximumHeight(2 * QFontMetrics(notice_->font()).lineSpacing());
    }
    notice_->setVisible(notice.has_value());
    // The notice and the line with name and timer take turns in the same place. The hidden line is
    // still kept up to date, so it is right the moment the notice goes.
    nameAndTimer_->setVisible(!notice);
    name_->setText(qt(viewModel_.characterName()));
    showTimer();
}

// Called by the ticker and by each refresh. The ticker runs exactly while there is an elapsed time
// to show, so it stops itself on the first tick after that ends.
void CompanionCallView::showTimer() {
    const std::optional<std::string> elapsed = viewModel_.elapsedText(clock_());
    timer_->setVisible(elapsed.has_value());
    if (elapsed) timer_->setText(qt(*elapsed));
    // Starting a running QTimer begins its interval again, so without the check refreshes less
    // than a second apart would keep putting off the tick.
    if (elapsed && !ticker_->isActive()) ticker_->start();
    if (!elapsed && ticker_->isActive()) ticker_->stop();
}

// ---- Files ----

void CompanionCallView::showFiles() {
    const bool shows = viewModel_.showsFiles();
    files_->setVisible(shows);
    if (!shows) {
        // Without files the button disappears, and an open popover must not stay behind without
        // it.
        setShowsCallFiles(false);
        return;
    }
    // The full label is kept apart from the button's text, which may be shortened, so that it can
    // be cut anew for each width.
    filesText_ = qt(viewModel_.filesLabel());
    files_->setAccessibleDescription(qt(viewModel_.filesAccessibilityValue()));
    const QColor tint = secondaryText(*controls_);
    SymbolIcon::assign(*files_, "paperclip", tint);
    QPalette palette = files_->palette();
    palette.setColor(QPalette::ButtonText, tint);
    files_->setPalette(palette);
    // The font has to be set before the label is elided, because the cut is measured with it.
    files_->setFont(KORVELThemedRoot::typographyFor(files_).font(KORVELTextStyle::caption2, std::nullopt, KORVELFontVariant::proportional));
    elideFilesLabel();
    // The popover exists only after it was first opened; from then on it receives new files and a
    // new destination on each refresh.
    if (popover_) popover_->present(viewModel_.fileNames(), viewModel_.fileDestination());
}

void CompanionCallView::elideFilesLabel() {
    // The room left for text after the icon and 16 pixels of allowance: a button 200 wide with its
    // 12-pixel icon leaves 172. When nothing is left, as before the first layout, the full text is
    // set and a later resize cuts it.
    const int room = files_->width() - files_->iconSize().width() - 16;
    const QString shown = room > 0 ? QFontMetrics(files_->font()).elidedText(filesText_, Qt::ElideMiddle, room) : filesText_;
    if (files_->text() != shown) files_->setText(shown);
    // The tooltip gives the full label only when the button shows a shortened one.
    files_->setToolTip(shown == filesText_ ? QString() : filesText_);
}

void CompanionCallView::setShowsCallFiles(bool shows) {
    // A request to open without files is treated as a request to close, so a popover still open is
    // hidden.
    if (shows && !viewModel_.showsFiles()) shows = false;
    // Nothing to do if it is already closed, or marked open and really visible. Marked open but
    // not visible goes on and shows the popover again.
    if (showsCallFiles_ == shows && (!shows || (popover_ && popover_->isVisible()))) return;
    // Set before hiding, since hide() makes the popover emit closed, whose handler writes the same
    // flag.
    showsCallFiles_ = shows;
    if (!shows) {
        if (popover_ && popover_->isVisible()) popover_->hide();
        return;
    }
    if (!popover_) {
        popover_ = new CompanionCallFilesPopover(this);
        // Dismissing the popover (Escape, a click outside) closes it for the button too.
        connect(popover_, &CompanionCallFilesPopover::closed, this, [this] { showsCallFiles_ = false; });
    }
    // This has to come before the move, because it fits the height that the position depends on.
    // With the button's top at 700 and a popover 180 high, the popover's top lands at 516, leaving
    // a gap of 4.
    popover_->present(viewModel_.fileNames(), viewModel_.fileDestination());
    // Above the button, whose surface sits at the bottom of the companion's window.
    const QPoint anchor = files_->mapToGlobal(QPoint(0, 0));
    popover_->move(anchor.x(), anchor.y() - popover_->height() - 4);
    popover_->show();
    // With the focus on the popover itself, Escape reaches its own key handler.
    popover_->setFocus();
}

void CompanionCallView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (transcriptShown_) fitTranscript();
    // At this point the layout may not yet have given the button its new width, so eliding waits
    // for the next turn of the event loop. isHidden asks only whether the button itself was
    // hidden, so the label is also fitted while the window is not yet on screen.
    if (!files_->isHidden()) QTimer::singleShot(0, this, [this] { elideFilesLabel(); });
}

}  // namespace korvel

/*
 * Lays out the companion's speech bubble, input bar and message options popup, and fills them from
 * a SessionWorkspaceViewModel. CompanionSurface observes the view model, the companion state with
 * its preferences, and the reader; a notice from one of them runs a single refresh that passes
 * down to the bubble and the bar, and from the bar to the popup and the Nemotron sheet. Clicks go
 * the other way, into the view model, and the widgets follow its state at the next refresh. A new
 * presentation revision replaces the bubble, while the input bar lives as long as the surface.
 */
#include "Views/Workspace/CompanionSurface.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Companion/CompanionHoverLabel.h"
#include "Views/Companion/CompanionMaterial.h"
#include "Views/Companion/CompanionModelPicker.h"
#include "Views/LocalModels/NemotronModelOptionsView.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/ComposerDetailsView.h"
#include "Views/Workspace/ComposerNotices.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"
#include "Views/Workspace/ReasoningOutputDisclosure.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QLabel* selectableLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    // Replies can hold angle brackets or markup. Plain text shows them as written, where QLabel's
    // default format would try to detect and render rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return label;
}

QToolButton* plainButton(QWidget* parent, const char* name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    // A QToolButton takes focus by Tab alone unless told otherwise; StrongFocus lets a click focus
    // it too.
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    return button;
}

// Help and accessible name are the same text.
void nameButton(QToolButton& button, const std::string& value) {
    const QString shown = text(value);
    // Refreshes run on each change notice, so unchanged text is not set again, which spares
    // needless tooltip and accessibility updates.
    if (button.toolTip() != shown) button.setToolTip(shown);
    if (button.accessibleName() != shown) button.setAccessibleName(shown);
}

void setSymbol(QToolButton& button, const std::string& symbol, const QColor& tint = QColor()) {
    SymbolIcon::assign(button, symbol, tint);
}

// The widget's text colour at 60 percent opacity, read from its palette at the moment of the call.
// The result is a plain colour and does not follow later palette changes by itself, so it has to
// be asked for again.
QColor secondaryColour(const QWidget* widget) {
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6);
    return colour;
}

// When a companion state is given, it decides and the plain flag is ignored; the flag counts just
// where there is no such state. composerVisible() follows the same rule for the input bar.
bool responsesVisible(const SessionWorkspaceViewModel& view) {
    const auto& given = view.given();
    return given.companionState != nullptr ? given.companionState->isExpanded() : given.companionResponsesVisible;
}

bool composerVisible(const SessionWorkspaceViewModel& view) {
    const auto& given = view.given();
    return given.companionState != nullptr ? given.companionState->isComposerVisible() : given.companionComposerVisible;
}

// The status strip's background: a capsule of the surface colour.
class StatusStrip final : public QWidget {
public:
    explicit StatusStrip(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("companion-message-status")); }

protected:
    void paintEvent(QPaintEvent*) override {
        // The theme is looked up at each paint, so a repaint is enough to show a changed surface
        // colour.
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF bounds(rect());
        // A radius of half the height turns both ends into semicircles: a strip 24 high gets a
        // radius of 12.
        path.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        QColor fill = theme.surface;
        fill.setAlphaF(0.85);
        painter.fillPath(path, fill);
    }
};

QProgressBar* indeterminate(QWidget* parent, const char* name, int width) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QLatin1String(name));
    // An empty range of 0 to 0 puts QProgressBar into its busy state, which shows activity without
    // a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, 6);
    return bar;
}

}  // namespace

// ---- Feedback ----

CompanionFeedbackView::CompanionFeedbackView(QWidget* parent) : QWidget(parent) {
    // The fixed rows are made once here, in display order, and present() shows or hides them. The
    // reasoning disclosure is the exception: it is made on demand and put in above the separation
    // notice.
    setObjectName(QStringLiteral("companion-feedback"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    statusRow_ = new QWidget(this);
    auto* status = new QHBoxLayout(statusRow_);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    statusIcon_ = new QLabel(statusRow_);
    status->addWidget(statusIcon_, 0, Qt::AlignTop);
    statusText_ = selectableLabel(statusRow_, "companion-feedback-status");
    status->addWidget(statusText_, 1);
    column->addWidget(statusRow_);

    greeting_ = selectableLabel(this, "companion-welcome-greeting");
    column->addWidget(greeting_);
    issue_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    issue_->setObjectName(QStringLiteral("companion-model-issue"));
    issue_->setWordWrap(true);
    issue_->setTextFormat(Qt::PlainText);
    column->addWidget(issue_);

    fallbackRow_ = new QWidget(this);
    auto* fallback = new QHBoxLayout(fallbackRow_);
    fallback->setContentsMargins(0, 0, 0, 0);
    fallback->setSpacing(4);
    auto* buoy = new QLabel(fallbackRow_);
    SymbolIcon::assign(*buoy, "lifepreserver", 12);
    fallback->addWidget(buoy);
    fallback_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, fallbackRow_);
    fallback_->setObjectName(QStringLiteral("companion-fallback-notice"));
    fallback->addWidget(fallback_, 1);
    column->addWidget(fallbackRow_);

    separation_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    separation_->setObjectName(QStringLiteral("companion-separation-notice"));
    separation_->setWordWrap(true);
    column->addWidget(separation_);
    answer_ = selectableLabel(this, "companion-reply-answer");
    column->addWidget(answer_);
    outcome_ = selectableLabel(this, "companion-reply-outcome");
    column->addWidget(outcome_);
}

// Works through three independent groups: the status row, the greeting with its model issue, and
// the reply rows. The first two depend on the kind, the third on whether a reply is there.
// Visibility is set on every call, so rows left over from earlier feedback disappear, while text
// is written just for the groups in use.
void CompanionFeedbackView::present(const CompanionFeedback& feedback) {
    using Kind = CompanionFeedback::Kind;
    const bool status = feedback.kind == Kind::pendingSubmission || feedback.kind == Kind::working || feedback.kind == Kind::noReply;
    statusRow_->setVisible(status);
    if (status) {
        statusText_->setText(text(feedback.text));
        // The pending status can be selected; the notices are in the secondary colour.
        const bool secondary = feedback.kind != Kind::pendingSubmission;
        statusText_->setTextInteractionFlags(secondary ? Qt::NoTextInteraction : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Starting from this view's palette and not the label's own drops the secondary colour of
        // an earlier notice when a pending submission takes over the row.
        QPalette colours = palette();
        if (secondary) colours.setColor(QPalette::WindowText, secondaryColour(this));
        statusText_->setPalette(colours);
        if (feedback.symbol != statusSymbol_) {
            statusSymbol_ = feedback.symbol;
            SymbolIcon::assign(*statusIcon_, statusSymbol_, 14);
        }
    }
    const bool greeting = feedback.kind == Kind::greeting;
    greeting_->setVisible(greeting);
    // The issue belongs to the greeting: with another kind of feedback it stays hidden even if a
    // model issue is set.
    issue_->setVisible(greeting && feedback.modelIssue.has_value());
    if (greeting) {
        greeting_->setText(text(feedback.text));
        issue_->setText(text(feedback.modelIssue.value_or("")));
    }

    const CompanionReplyRows* reply = feedback.reply ? &*feedback.reply : nullptr;
    fallbackRow_->setVisible(reply != nullptr && reply->fallbackNotice.has_value());
    if (reply != nullptr && reply->fallbackNotice) fallback_->setText(text(*reply->fallbackNotice));
    // The disclosure belongs to one reply: another reply, or none, starts it afresh.
    const bool keepsReasoning = reply != nullptr && reply->reasoningText && reasoningTurn_ == reply->turnID;
    if (!keepsReasoning && reasoning_ != nullptr) {
        // Deleting the widget also takes it out of the column, and the null pointer makes the next
        // block build a new one. If turn A's disclosure is showing and reply B arrives with
        // reasoning, B gets its own widget in B's starting state; more reasoning text for A just
        // updates the existing widget.
        delete reasoning_;
        reasoning_ = nullptr;
        reasoningTurn_.reset();
    }
    if (reply != nullptr && reply->reasoningText) {
        if (reasoning_ == nullptr) {
            reasoning_ = new ReasoningOutputDisclosure(text(*reply->reasoningText), reply->reasoningStartsExpanded, this);
            // The position is looked up at each insertion, so the disclosure lands directly above
            // the separation notice and below the fallback row without a fixed index to maintain.
            static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->indexOf(separation_), reasoning_);
            reasoningTurn_ = reply->turnID;
        } else if (reasoning_->text() != text(*reply->reasoningText)) {
            reasoning_->setText(text(*reply->reasoningText));
        }
    }
    separation_->setVisible(reply != nullptr && reply->separationNotice.has_value());
    if (reply != nullptr && reply->separationNotice) separation_->setText(text(*reply->separationNotice));
    answer_->setVisible(reply != nullptr);
    outcome_->setVisible(reply != nullptr && reply->outcome.has_value());
    if (reply != nullptr) {
        answer_->setText(text(reply->answer));
        if (reply->outcome) {
            outcome_->setText(text(*reply->outcome));
            QPalette colours = palette();
            // The colour is chosen afresh for each outcome, so a failure's red does not stay on
            // when a later outcome is not a failure.
            colours.setColor(QPalette::WindowText, reply->outcomeIsFailure ? QColor(Qt::red) : secondaryColour(this));
            outcome_->setPalette(colours);
        }
    }
}

// ---- Speech bubble ----

CompanionSpeechBubble::CompanionSpeechBubble(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("companion-speech-bubble"));
    setAccessibleName(QStringLiteral("Speech bubble"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 30);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    persona_ = new StyledLabel(QString(), KORVELTextStyle::caption, KORVELFontWeight::semibold, StyledLabel::Tone::primary, this);
    persona_->setObjectName(QStringLiteral("companion-persona-name"));
    header->addWidget(persona_);
    progress_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    progress_->setObjectName(QStringLiteral("companion-reader-progress"));
    header->addWidget(progress_);
    header->addStretch();
    hide_ = plainButton(this, "companion-hide-reply");
    setSymbol(*hide_, "xmark");
    hide_->setAccessibleName(QStringLiteral("Hide Reply"));
    hide_->setToolTip(QStringLiteral("Hide this speech bubble; keep the input and any response running"));
    connect(hide_, &QToolButton::clicked, this, [this] { view_.hideCompanionResponses(); });
    header->addWidget(hide_);
    column->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("companion-bubble-scroll"));
    // The content widget is kept at the viewport's width, so long text wraps and the height is
    // what grows. measure() depends on this when it asks for the height at that width.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The bubble's own fill shows through the scroll view.
    QPalette clear = scroll_->palette();
    clear.setColor(QPalette::Window, Qt::transparent);
    clear.setColor(QPalette::Base, Qt::transparent);
    scroll_->setPalette(clear);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget(scroll_);
    content_->setObjectName(QStringLiteral("companion-bubble-content"));
    content_->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    feedback_ = new CompanionFeedbackView(content_);
    stack->addWidget(feedback_);
    auto* marker = new QWidget(content_);
    marker->setObjectName(QStringLiteral("companion-feedback-bottom"));
    marker->setFixedHeight(1);
    stack->addWidget(marker);
    // When the content is shorter than the viewport, the stretch takes the spare height, so the
    // rows stay together at the top.
    stack->addStretch();
    scroll_->setWidget(content_);
    content_->installEventFilter(this);
    QScrollBar* bar = scroll_->verticalScrollBar();
    // New text makes the content taller and so raises the bar's maximum. While following_ is set,
    // the view moves to each new maximum and the end of the reply stays in sight.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (following_) bar->setValue(maximum);
    });
    // Qt emits actionTriggered when the user works the bar, for example by dragging it or stepping
    // a page, and not for setValue(). The code's own scrolling therefore leaves following on,
    // while the user's scrolling turns it off until followContent() sees a new revision.
    connect(bar, &QScrollBar::actionTriggered, this, [this](int) { following_ = false; });
    column->addWidget(scroll_);

    column->addWidget(new ThemedDivider(this));

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("companion-reply-footer"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    footerRow->addStretch();
    auto* controls = new QWidget(footer);
    controls->setObjectName(QStringLiteral("companion-reply-controls"));
    controls->setMinimumHeight(24);
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(12);
    speak_ = plainButton(controls, "companion-speak-reply");
    connect(speak_, &QToolButton::clicked, this, [this] { view_.speakCompanionReply(); });
    controlRow->addWidget(speak_);
    // The button starts with no source and no subject; refresh() hands it the real ones through
    // setSource() and hides it while there is no source.
    pause_ = new ReaderPauseResumeButton(view_.given().reader, std::string(), std::string(), "companion-pause-resume-reply", false,
                                         view_.model().mainExecutor(), controls);
    controlRow->addWidget(pause_);
    copy_ = plainButton(controls, "companion-copy-reply");
    connect(copy_, &QToolButton::clicked, this, [this] { view_.copyCompanionReply(); });
    controlRow->addWidget(copy_);
    footerRow->addWidget(controls);
    column->addWidget(footer);

    scroll_->setFixedHeight(static_cast<int>(view_.companionBubbleScrollHeight()));
    refresh();
}

// The order matters: the text is set first, because the measured height depends on it, and
// following the content comes last, because the end of the scroll range depends on that height.
void CompanionSpeechBubble::refresh() {
    persona_->setText(text(view_.companionPersonaName()));
    feedback_->present(view_.companionFeedback());

    const KORVELTurn* reply = view_.companionVisibleReply();
    // The progress label is looked up under the visible reply's source ID. Without a reply, or
    // without a label for it, the progress text is hidden.
    const std::optional<std::string> label = reply != nullptr ? view_.given().reader.label(messageSourceID(reply->id)) : std::nullopt;
    progress_->setVisible(label.has_value());
    if (label) progress_->setText(text(*label));

    const CompanionReplyControls controls = view_.companionReplyControls();
    // Icons and names are rebuilt just when the controls differ from the last ones. The test for a
    // null icon forces the first pass, where the new controls could equal the default value of
    // controls_ and the buttons would stay blank.
    if (!(controls == controls_) || speak_->icon().isNull()) {
        controls_ = controls;
        setSymbol(*speak_, controls.speak.symbol);
        nameButton(*speak_, controls.speak.label);
        speak_->setEnabled(controls.speak.isEnabled);
        setSymbol(*copy_, controls.copy.symbol);
        nameButton(*copy_, controls.copy.label);
        copy_->setEnabled(controls.copy.isEnabled);
        pause_->setSource(controls.sourceID.value_or(""), controls.subject, "companion-pause-resume-reply");
    }
    pause_->refresh();
    // This comes after the button's own refresh, so a missing source has the last word on whether
    // it is shown.
    if (!controls.sourceID) pause_->hide();

    measure();
    followContent();
}

// Reports the content's natural height to the view model and then takes the scroll area's height
// back from it. The view model thus decides how tall the bubble gets, and the scroll area handles
// what does not fit.
void CompanionSpeechBubble::measure() {
    QLayout* stack = content_->layout();
    // The viewport can have no width before the first layout, so the height is asked for at a
    // width of at least 1.
    const int width = std::max(1, scroll_->viewport()->width());
    // Wrapped labels need more height as they get narrower, which the plain size hint does not
    // reflect. The hint serves as the fallback when nothing in the stack has a height that depends
    // on its width.
    const int measured = stack->hasHeightForWidth() ? stack->totalHeightForWidth(width) : stack->totalSizeHint().height();
    view_.setCompanionBubbleContentHeight(measured);
    const int height = static_cast<int>(std::lround(view_.companionBubbleScrollHeight()));
    // Setting the height starts another layout pass, which can lead back here through
    // resizeEvent(). Acting on a real difference alone lets this settle once the height is stable.
    if (scroll_->height() != height) scroll_->setFixedHeight(height);
}

// Scrolls to the end once per transcript revision. A refresh with an unchanged revision returns
// early, so a user who has scrolled up is not pulled down again. hasFollowed_ lets the first call
// through even if the revision equals the initial value of followedRevision_.
void CompanionSpeechBubble::followContent() {
    const std::string revision = view_.transcriptActivityRevision();
    if (hasFollowed_ && revision == followedRevision_) return;
    hasFollowed_ = true;
    followedRevision_ = revision;
    // After the new content is laid out, to its end.
    following_ = true;
    // The zero timer fires after control returns to the event loop. With this bubble as its
    // context the call is dropped if the bubble is deleted first, as happens when the surface
    // rebuilds.
    QTimer::singleShot(0, this, [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); });
}

bool CompanionSpeechBubble::eventFilter(QObject* watched, QEvent* event) {
    // The content's own layout pass settles the wrapped heights: measure again after it.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) {
        // A filter runs before the watched widget handles the event, so measuring right here would
        // still read the old layout. The timer puts it off until the content has dealt with the
        // request.
        QTimer::singleShot(0, this, [this] { measure(); });
    }
    return QWidget::eventFilter(watched, event);
}

void CompanionSpeechBubble::paintEvent(QPaintEvent*) { paintCompanionSpeechBubble(*this); }

void CompanionSpeechBubble::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new width changes where the text wraps and with it the height the content needs.
    measure();
}

// ---- Message options ----

CompanionMessageOptions::CompanionMessageOptions(SessionWorkspaceViewModel& view, QWidget* parent)
    : QFrame(parent, Qt::Popup), view_(view) {
    // As a Qt::Popup this is a top-level window that closes on a click outside it. The input bar
    // makes it once and shows and hides the same instance, so everything built here stays until
    // the bar goes.
    setObjectName(QStringLiteral("companion-message-options"));
    setAccessibleName(QStringLiteral("Model and message options"));
    setFrameShape(QFrame::StyledPanel);
    setFixedSize(500, 430);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    if (QWidget* actions = view_.given().companionActions) {
        // Reparenting gives the supplied widget to this popup's content, which from then on
        // deletes it along with its other children.
        actions->setParent(content);
        column->addWidget(actions, 0, Qt::AlignLeading);
    }
    // The picker needs a companion state. Without one modelPicker_ stays null, which refresh()
    // checks for.
    if (CompanionDesktopState* companion = view_.given().companionState) {
        modelPicker_ = new CompanionModelPicker(view_.model(), *companion, std::nullopt, QStringLiteral("Model"),
                                                QStringLiteral("companion-message-model-picker"), content);
        column->addWidget(modelPicker_);
    }
    auto* nemotron = new QPushButton(QStringLiteral("Options"), content);
    nemotron->setObjectName(QStringLiteral("nemotron-options"));
    SymbolIcon::assign(*nemotron, "slider.horizontal.3");
    nemotron->setToolTip(QStringLiteral("Configure Nemotron thinking and reasoning presentation"));
    nemotron->setAccessibleDescription(nemotron->toolTip());
    connect(nemotron, &QPushButton::clicked, this, [this] {
        // The sheet is window-modal: the popover makes way for it.
        view_.setCompanionDetailsPresented(false);
        view_.setNemotronOptionsPresented(true);
    });
    nemotron_ = nemotron;
    column->addWidget(nemotron, 0, Qt::AlignLeading);
    column->addWidget(new ProviderDestinationNoticeView(view_, content));
    column->addWidget(new ThemedDivider(content));
    auto* heading = new StyledLabel(QStringLiteral("Message options"), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, content);
    heading->setObjectName(QStringLiteral("companion-message-options-title"));
    column->addWidget(heading);
    details_ = new ComposerDetailsView(view_, content);
    column->addWidget(details_);
    auto* progress = new ActiveRequestProgressArea(content);
    progress_ = progress;
    column->addWidget(progress);
    column->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll);
    refresh();
}

void CompanionMessageOptions::refresh() {
    details_->setEnabled(!view_.currentSession().isArchived);
    if (modelPicker_ != nullptr) {
        modelPicker_->setEnabled(!view_.currentSession().isArchived && !view_.state.isImportingAttachments &&
                                 !view_.state.isPreparingAttachmentsForSend);
    }
    nemotron_->setVisible(view_.showsNemotronOptions());
    nemotron_->setEnabled(view_.areModelOptionsEnabled());
    // The cast holds because the constructor is where progress_ is set, and it stores an
    // ActiveRequestProgressArea there.
    static_cast<ActiveRequestProgressArea*>(progress_)->bind(view_.activeRequestProgress());
}

void CompanionMessageOptions::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Closing ends in hideEvent(), which clears the view model's flag, so Escape needs no call
        // of its own for that.
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void CompanionMessageOptions::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Dismissed from outside (a click elsewhere, Escape) or closed by the flag: the flag follows.
    QTimer::singleShot(0, parentWidget(), [view = &view_, self = QPointer<CompanionMessageOptions>(this)] {
        if (self && !self->isVisible()) view->setCompanionDetailsPresented(false);
    });
}

// ---- Input bar ----

CompanionInputBar::CompanionInputBar(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    // Stacks the capsule, an optional voice chat summary and the status strip. Everything that
    // depends on state is left to the refresh() at the end, which also runs on later changes.
    setObjectName(QStringLiteral("companion-input-area"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    capsule_ = new CompanionCapsule(QStringLiteral("companion-input-bar"), this);
    auto* row = new QHBoxLayout(capsule_);
    row->setContentsMargins(12, 4, 8, 4);
    row->setSpacing(6);
    options_ = plainButton(capsule_, "companion-composer-options");
    options_->setFixedSize(28, 32);
    options_->setIconSize(QSize(20, 20));
    setSymbol(*options_, "slider.horizontal.3");
    nameButton(*options_, "Model and message options");
    connect(options_, &QToolButton::clicked, this, [this] { view_.toggleCompanionDetails(); });
    row->addWidget(options_);

    auto* area = new QWidget(capsule_);
    area->setObjectName(QStringLiteral("companion-editor-area"));
    area->setFixedHeight(44);
    auto* layers = new QGridLayout(area);
    layers->setContentsMargins(0, 0, 0, 0);
    editor_ = new SessionMessageEditor(view_, area);
    layers->addWidget(editor_, 0, 0, Qt::AlignVCenter);
    placeholder_ = new QLabel(area);
    placeholder_->setObjectName(QStringLiteral("companion-input-placeholder"));
    // The placeholder shares grid cell 0, 0 with the editor and lies over it, so clicks have to
    // pass through it to put the cursor in the text.
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    placeholder_->setContentsMargins(10, 0, 0, 0);
    QPalette colours = placeholder_->palette();
    colours.setColor(QPalette::WindowText, secondaryColour(this));
    placeholder_->setPalette(colours);
    layers->addWidget(placeholder_, 0, 0, Qt::AlignVCenter | Qt::AlignLeading);
    row->addWidget(area, 1);

    // Dictation needs the companion state. Without it both dictation buttons stay null, and
    // refresh() and focusOrder() have to allow for that.
    if (view_.given().companionState != nullptr) {
        dictation_ = plainButton(capsule_, "companion-record-voice");
        dictation_->setFixedSize(28, 32);
        dictation_->setIconSize(QSize(19, 19));
        dictationHover_ = new CompanionHoverLabel(*dictation_, CompanionHoverLabelEdge::trailing, 8, view_.model().mainExecutor());
        dictationHover_->setText(QStringLiteral("Dictate"));
        connect(dictation_, &QToolButton::clicked, this, [this] { view_.toggleCompanionRecording(); });
        row->addWidget(dictation_);
        dictationError_ = plainButton(capsule_, "companion-dictation-error");
        setSymbol(*dictationError_, "exclamationmark.triangle", QColor(255, 149, 0));
        connect(dictationError_, &QToolButton::clicked, this, [this] { view_.dismissCompanionDictationError(); });
        row->addWidget(dictationError_);
    }
    preparing_ = indeterminate(capsule_, "companion-send-progress", 24);
    row->addWidget(preparing_);
    send_ = new SendControlButton(view_, capsule_, SendControlButton::Style::circularIcon);
    send_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(send_);
    column->addWidget(capsule_);

    if (QWidget* summary = view_.given().companionVoiceChatSummary) {
        // The supplied summary becomes a child of the bar and is deleted with it.
        summary->setParent(this);
        column->addWidget(summary);
    }

    status_ = new StatusStrip(this);
    auto* strip = new QHBoxLayout(status_);
    strip->setContentsMargins(12, 3, 12, 3);
    strip->setSpacing(8);
    files_ = plainButton(status_, "companion-files-to-send");
    files_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setSymbol(*files_, "paperclip");
    files_->setToolTip(QStringLiteral("Review the exact files selected for this request"));
    // This sets the flag where the options button toggles it, so a click while the details are
    // already wanted leaves them open. The Review button does the same.
    connect(files_, &QToolButton::clicked, this, [this] { view_.setCompanionDetailsPresented(true); });
    strip->addWidget(files_);
    importing_ = indeterminate(status_, "companion-import-progress", 18);
    strip->addWidget(importing_);
    issue_ = plainButton(status_, "companion-message-issue");
    issue_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    issue_->setText(QStringLiteral("Review"));
    setSymbol(*issue_, "exclamationmark.triangle", QColor(255, 149, 0));
    QPalette orange = issue_->palette();
    orange.setColor(QPalette::ButtonText, QColor(255, 149, 0));
    issue_->setPalette(orange);
    connect(issue_, &QToolButton::clicked, this, [this] { view_.setCompanionDetailsPresented(true); });
    strip->addWidget(issue_);
    for (QToolButton* button : {files_, issue_}) {
        QFont small = button->font();
        // Scales the button's own font, so a 10-point font becomes 8.5 points.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        button->setFont(small);
    }
    column->addWidget(status_, 0, Qt::AlignHCenter);

    refresh();
}

// Lists the bar's focusable widgets from left to right and then down to the status strip, for the
// surface to chain into its tab order. The editor is represented by the inner widget that editor()
// returns, and dictation buttons that were not made are left out, so the list holds seven widgets
// with a companion state and five without.
std::vector<QWidget*> CompanionInputBar::focusOrder() const {
    std::vector<QWidget*> order{options_, editor_->editor()};
    for (QWidget* next : {static_cast<QWidget*>(dictation_), static_cast<QWidget*>(dictationError_), static_cast<QWidget*>(send_),
                          static_cast<QWidget*>(files_), static_cast<QWidget*>(issue_)}) {
        if (next != nullptr) order.push_back(next);
    }
    return order;
}

void CompanionInputBar::refresh() {
    const CompanionInputBarState bar = view_.companionInputBar();
    options_->setEnabled(bar.isOptionsEnabled);
    editor_->refresh();
    editor_->setEnabled(bar.isEditorEnabled);
    placeholder_->setText(text(bar.placeholder));
    placeholder_->setVisible(bar.showsPlaceholder);
    if (dictation_ != nullptr && bar.dictation) {
        const CompanionDictationControl& control = *bar.dictation;
        // Both symbol and tint are compared, because the same symbol may turn red or back without
        // its name changing.
        if (control.symbol != dictationSymbol_ || control.isRed != dictationRed_) {
            dictationSymbol_ = control.symbol;
            dictationRed_ = control.isRed;
            setSymbol(*dictation_, control.symbol, control.isRed ? QColor(Qt::red) : QColor());
        }
        dictation_->setAccessibleName(text(control.label));
        dictation_->setEnabled(control.isEnabled);
        dictationError_->setVisible(control.error.has_value());
        dictationError_->setToolTip(text(control.errorHelp()));
        dictationError_->setAccessibleName(text(control.errorAccessibleName()));
    }
    preparing_->setVisible(bar.showsProgress);
    send_->setVisible(bar.showsSendControl);

    const CompanionMessageStatus status = view_.companionMessageStatus();
    status_->setVisible(status.hasContent());
    files_->setVisible(status.filesLabel.has_value());
    files_->setText(text(status.filesLabel.value_or("")));
    files_->setAccessibleName(files_->text());
    importing_->setVisible(status.isImporting);
    issue_->setVisible(status.issue.has_value());
    issue_->setToolTip(text(status.issue.value_or("")));
    issue_->setAccessibleName(text(status.issueAccessibleName()));

    // An open popup is updated before its visibility is settled. One that syncPopover() makes for
    // the first time needs no call here, since its constructor refreshes it.
    if (popover_) popover_->refresh();
    syncPopover();

    const std::optional<CuratedModel> nemotron = view_.model().selectedInstalledModel(view_.session().id);
    // The sheet opens when it is wanted, not already open, and the Session has a selected
    // installed model. If the model is missing, the flag stays set and a later refresh tries
    // again. The sheet's callback just clears the flag; the branch below then does the closing.
    if (view_.state.isNemotronOptionsPresented && nemotronSheet_ == nullptr && nemotron) {
        nemotronSheet_ = presentNemotronModelOptions(*nemotron, view_.model().localModels(), view_.defaults(),
                                                     [this] { view_.setNemotronOptionsPresented(false); }, *this,
                                                     view_.given().nemotronPin);
    } else if (!view_.state.isNemotronOptionsPresented && nemotronSheet_ != nullptr) {
        NemotronModelOptionsView* sheet = nemotronSheet_;
        // The pointer is cleared before dismiss(), so a refresh that runs during the dismissal
        // finds no sheet and does not dismiss it twice.
        nemotronSheet_ = nullptr;
        sheet->dismiss();
    }
}

// Brings the popup in line with the view model's flag and does nothing when the two already agree.
// The popup is made the first time it is wanted and reused afterwards.
void CompanionInputBar::syncPopover() {
    const bool wanted = view_.state.isCompanionDetailsPresented;
    if (wanted && (!popover_ || !popover_->isVisible())) {
        if (!popover_) popover_ = new CompanionMessageOptions(view_, this);
        // A popup is placed in screen coordinates. The options button is 32 high, so its local
        // point (0, 32) is the lower left corner, and the popup opens right under it.
        popover_->move(options_->mapToGlobal(QPoint(0, options_->height())));
        popover_->show();
        popover_->setFocus();
    } else if (!wanted && popover_ && popover_->isVisible()) {
        popover_->hide();
    }
}

// ---- Surface ----

CompanionSurface::CompanionSurface(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("companion-surface"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(8);
    // This stretch is item 0 of the column. It pushes the rest to the bottom, and rebuild() counts
    // on it when it inserts the bubble at index 1.
    column->addStretch(1);
    if (QWidget* character = view_.given().companionCharacter) {
        character->setParent(this);
        column->addWidget(character, 0, Qt::AlignHCenter);
    }
    inputBar_ = new CompanionInputBar(view_, this);
    column->addWidget(inputBar_);
    // The observers are in place before rebuild() makes the bubble. A notice that arrives while it
    // is being made is ignored through refreshing_, and the full refresh at the end of rebuild()
    // picks up what changed.
    subscription_ = view_.changes().observe([this] { refresh(); });
    if (CompanionDesktopState* companion = view_.given().companionState) {
        companionSubscription_ = companion->changes().observe([this] { refresh(); });
        preferencesSubscription_ = companion->preferences().changes().observe([this] { refresh(); });
    }
    // A reader without a notifier is allowed; the surface then learns of reader changes just
    // through its other subscriptions.
    if (ChangeNotifier* reader = view_.given().reader.changes) readerSubscription_ = reader->observe([this] { refresh(); });
    rebuild();
}

CompanionSurface::~CompanionSurface() {
    // The subscriptions end before the base class deletes the child widgets, so a late notice
    // cannot run refresh() on a bubble or bar that is gone.
    subscription_.reset();
    companionSubscription_.reset();
    preferencesSubscription_.reset();
    readerSubscription_.reset();
}

void CompanionSurface::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    // On the first call this deletes null, which does nothing. Later it also takes the old bubble
    // out of the column, which frees index 1 for the new one.
    delete bubble_;
    CompanionDesktopState* companion = view_.given().companionState;
    // The revision is noted before anything is built. If the handlers below move it on, the
    // closing refresh() sees the difference and builds again. Without a companion state it is
    // always 0, so the bubble is built once.
    builtRevision_ = companion != nullptr ? companion->presentationRevision() : 0;
    built_ = true;
    // Below the flexible space, above the character and the input bar. Its first measurement
    // is drawn by the refresh below.
    refreshing_ = true;
    bubble_ = new CompanionSpeechBubble(view_, this);
    refreshing_ = false;
    column->insertWidget(1, bubble_);
    // Keyboard order: the bubble's controls, then along the input bar.
    std::vector<QWidget*> order{bubble_->hideButton(), bubble_->speakButton(), bubble_->pauseResumeButton(), bubble_->copyButton()};
    for (QWidget* next : inputBar_->focusOrder()) order.push_back(next);
    // Qt sets the tab order one pair at a time, so the pairs have to overlap: A to B, then B to C.
    // With a companion state the four bubble buttons and seven bar widgets make 11 entries and 10
    // pairs. The chain is redone on each rebuild because the bubble's buttons are new.
    for (std::size_t index = 1; index < order.size(); ++index) setTabOrder(order[index - 1], order[index]);
    // The handlers that also run on appearance run again for the new presentation.
    refreshing_ = true;
    view_.syncCompanionChangeHandlers(true);
    refreshing_ = false;
    refresh();
}

void CompanionSurface::refresh() {
    // Stops a pass from starting inside another one. Notices that arrive meanwhile are dropped,
    // not queued, so whatever changes state within a pass has to come before the code that draws
    // it.
    if (refreshing_) return;
    CompanionDesktopState* companion = view_.given().companionState;
    const std::uint64_t revision = companion != nullptr ? companion->presentationRevision() : 0;
    if (built_ && revision != builtRevision_) {
        rebuild();
        return;
    }
    // What the handlers and the measurement change is drawn in this same pass.
    refreshing_ = true;
    view_.syncCompanionChangeHandlers(false);
    bubble_->setVisible(responsesVisible(view_));
    // isVisibleTo() tells whether the bubble would show along with the surface, so it is filled
    // even before the window appears, when isVisible() would still be false. A hidden bubble is
    // skipped and catches up in the pass that shows it.
    if (bubble_->isVisibleTo(this)) bubble_->refresh();
    inputBar_->setVisible(composerVisible(view_));
    // The bar is refreshed even while hidden, because its refresh also opens and closes the
    // options popup and the Nemotron sheet.
    inputBar_->refresh();
    refreshing_ = false;
}

}  // namespace korvel

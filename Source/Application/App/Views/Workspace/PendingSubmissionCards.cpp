/*
 * Draws what stands in for a request that has not produced its message yet. A
 * `PendingSubmissionCard` gets its child widgets once, chosen by its kind, and each `bind` only
 * refills them; its background comes from `paintEvent`. `ActiveRequestProgressArea` instead owns
 * at most one child and rebuilds it when the kind of state changes, but updates it in place while
 * one progress report follows another.
 */
#include "Views/Workspace/PendingSubmissionCards.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/RuntimeRequestProgressView.h"
#include "Views/Workspace/TranscriptSymbols.h"

namespace korvel {

namespace {

// The alpha is set, not multiplied, so the result has 0.62 whatever alpha the palette's text
// colour had.
QColor secondaryOf(const QWidget& widget) {
    QColor colour = widget.palette().color(QPalette::WindowText);
    colour.setAlphaF(0.62);
    return colour;
}

// Changes one role in a copy of the widget's palette; `WindowText` is the role a QLabel draws its
// text with.
void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

// Prompts, names and status lines can contain angle brackets, which QLabel's automatic format
// could take for rich text.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// `note_` exists only on the user's card, `busy_` and `failure_` only on the assistant's; on the
// other kind they stay null, so code that uses them must check `kind_` first.
PendingSubmissionCard::PendingSubmissionCard(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(parent);
    const bool user = kind_ == Kind::userMessage;
    setObjectName(user ? QStringLiteral("pending-user-message") : QStringLiteral("pending-assistant-status"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(user ? 7 : 9);
    title_ = plainLabel(this);
    title_->setFont(typography.font(KORVELTextStyle::caption, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    detail_ = plainLabel(this);
    detail_->setWordWrap(true);
    if (user) {
        title_->setText(QStringLiteral("You"));
        auto* header = new QHBoxLayout;
        header->setContentsMargins(0, 0, 0, 0);
        note_ = plainLabel(this);
        note_->setText(QStringLiteral("Sending now"));
        note_->setFont(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
        setTextColour(*note_, secondaryOf(*this));
        header->addWidget(title_);
        header->addStretch(1);
        header->addWidget(note_);
        layout->addLayout(header);
        detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        detail_->setFont(typography.font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
        layout->addWidget(detail_);
    } else {
        layout->addWidget(title_);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(9);
        busy_ = new QProgressBar(this);
        // An empty range from 0 to 0 makes Qt show a moving busy bar instead of a percentage.
        busy_->setRange(0, 0);
        busy_->setTextVisible(false);
        busy_->setFixedSize(44, 8);
        busy_->setAccessibleName(QStringLiteral("In progress"));
        failure_ = new QLabel(this);
        TranscriptSymbols::assign(*failure_, "exclamationmark.circle", 14, QColor(0xF0, 0x8A, 0x00));
        detail_->setFont(typography.font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::proportional));
        row->addWidget(busy_, 0, Qt::AlignVCenter);
        row->addWidget(failure_, 0, Qt::AlignVCenter);
        row->addWidget(detail_, 1, Qt::AlignVCenter);
        layout->addLayout(row);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void PendingSubmissionCard::bind(const PendingSubmissionCardsState& state) {
    failed_ = state.failed;
    if (kind_ == Kind::userMessage) {
        detail_->setText(QString::fromStdString(state.prompt));
    } else {
        title_->setText(QString::fromStdString(state.assistantName));
        detail_->setText(QString::fromStdString(state.statusText));
        // Exactly one of the two symbols is shown, so a card that is bound again after a failure
        // goes back to the busy bar.
        busy_->setVisible(!failed_);
        failure_->setVisible(failed_);
        // Taken from the card's own palette, not from `detail_`, whose palette may still hold the
        // faded colour of an earlier bind.
        QColor text = palette().color(QPalette::WindowText);
        setTextColour(*detail_, failed_ ? text : secondaryOf(*this));
    }
    // New text may wrap to another number of lines, so the parent layout must ask for the height
    // again.
    updateGeometry();
}

// The layout's margins are included: at width 300 the text wraps within 276, 12 being taken off
// each side.
int PendingSubmissionCard::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

void PendingSubmissionCard::paintEvent(QPaintEvent*) {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset centres the one-wide outline on the edge pixels. On a card 100 wide it
    // runs from 0.5 to 99.5; along the bare rectangle, half of the line would fall outside and be
    // cut off.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), theme.messageCornerRadius, theme.messageCornerRadius);
    painter.fillPath(shape, kind_ == Kind::userMessage ? theme.userMessageSurface : theme.assistantMessageSurface);
    painter.setPen(QPen(theme.border, 1));
    painter.drawPath(shape);
}

ActiveRequestProgressArea::ActiveRequestProgressArea(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setVisible(false);
}

void ActiveRequestProgressArea::bind(const ActiveRequestProgressState& state) {
    using Kind = ActiveRequestProgressState::Kind;
    // An equal state needs no work, unless it calls for an element and none has been built yet.
    if (state == state_ && (shown_ != nullptr || state.kind == Kind::nothing)) return;
    // Keeps the existing view between reports instead of building a new one each time. The cast
    // relies on an invariant: when `state_` is of kind progress and `shown_` is set, `shown_` came
    // from the progress branch below. Both uses of `state.progress` dereference it unchecked, so
    // that kind must come with a value.
    if (state.kind == Kind::progress && state_.kind == Kind::progress && shown_ != nullptr) {
        static_cast<RuntimeRequestProgressView*>(shown_)->setProgress(*state.progress);
        state_ = state;
        return;
    }
    state_ = state;
    // Deleted at once, which also takes it out of the layout, so the old and the new element never
    // stand there together. On null this does nothing.
    delete shown_;
    shown_ = nullptr;
    if (state_.kind == Kind::stopping) {
        auto* notice = new QWidget(this);
        notice->setObjectName(QStringLiteral("request-stopping-status"));
        notice->setAccessibleName(QString::fromUtf8(stoppingRequestText));
        auto* row = new QHBoxLayout(notice);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(5);
        auto* symbol = new QLabel(notice);
        TranscriptSymbols::assign(*symbol, "hourglass", 12, secondaryOf(*this));
        auto* text = plainLabel(notice);
        text->setText(QString::fromUtf8(stoppingRequestText));
        text->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
        setTextColour(*text, secondaryOf(*this));
        row->addWidget(symbol);
        row->addWidget(text, 1);
        shown_ = notice;
    } else if (state_.kind == Kind::progress) {
        shown_ = new RuntimeRequestProgressView(*state_.progress, Date::now, this);
    }
    if (shown_ != nullptr) layout()->addWidget(shown_);
    // With nothing to show, the whole area hides and takes no room in the parent's layout.
    setVisible(shown_ != nullptr);
}

}  // namespace korvel

/*
 * Builds two strips for the companion's desktop view, one for a message of the application and one
 * for the outcome of a voice chat, and refills them from the view model. Each constructor lays out
 * its widgets once and ends in refresh(), which reads the current values, fills the labels and
 * decides what is visible. Neither strip subscribes to the view model, so later changes show when
 * refresh() is called again. Button presses go the other way, straight to the view model, and
 * leave the strip as it is until the next refresh.
 */
#include "Views/Companion/CompanionDesktopNotices.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

const QColor orange(255, 149, 0);
constexpr double noticeBackgroundOpacity = 0.08;
constexpr int symbolPixels = 13;

// Works on a copy of the widget's palette and replaces two roles, so the other colours stay.
// Labels draw their text with WindowText and tool buttons with ButtonText; setting both lets one
// helper serve either kind.
void paintOrange(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, orange);
    palette.setColor(QPalette::ButtonText, orange);
    widget.setPalette(palette);
}

QToolButton* smallButton(const QString& title, const QString& identifier, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(identifier);
    button->setText(title);
    button->setAccessibleName(title);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    // The small control size.
    QFont font = button->font();
    // Relative to the font the button already has: 10 points become 8.5.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    button->setFont(font);
    return button;
}

}  // namespace

// ---- Application notice ----

CompanionApplicationNotice::CompanionApplicationNotice(CompanionDesktopViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QString::fromLatin1(CompanionDesktopViewModel::noticeIdentifier));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(8);

    auto* symbol = new QLabel(this);
    SymbolIcon::assign(*symbol, "exclamationmark.triangle", 16, orange);
    row->addWidget(symbol, 0, Qt::AlignTop);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport. Together with the horizontal bar being off,
    // this makes a long message wrap and scroll downwards instead of running out at the side.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setMaximumHeight(messageMaximumHeight);
    // Without this the scroll area and its content could paint their own background over the tint
    // that paintEvent() lays under the whole strip.
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* texts = new QWidget(scroll_);
    texts->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(new StyledLabel(QString::fromUtf8(CompanionDesktopViewModel::noticeTitle), KORVELTextStyle::caption,
                                      KORVELFontWeight::bold, StyledLabel::Tone::primary, texts));
    message_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, texts);
    message_->setObjectName(QStringLiteral("companion-application-notice-message"));
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(message_);
    column->addStretch(1);
    scroll_->setWidget(texts);
    row->addWidget(scroll_, 1);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(6);
    open_ = smallButton(QStringLiteral("Open KORVEL"), QStringLiteral("companion-application-notice-open"), this);
    dismiss_ = smallButton(QStringLiteral("Dismiss"), QStringLiteral("companion-application-notice-dismiss"), this);
    connect(open_, &QToolButton::clicked, this, [this] { view_.openKORVEL(); });
    connect(dismiss_, &QToolButton::clicked, this, [this] {
        // Hands over the text on the strip, not a fresh read, so the view model can tell whether
        // the user dismissed the message that is set now. The check keeps an empty optional from
        // being dereferenced.
        if (shown_) view_.dismissNotice(*shown_);
    });
    buttons->addWidget(open_, 0, Qt::AlignTrailing);
    buttons->addWidget(dismiss_, 0, Qt::AlignTrailing);
    buttons->addStretch(1);
    row->addLayout(buttons);
    refresh();
}

void CompanionApplicationNotice::refresh() {
    std::optional<std::string> message = view_.applicationNotice();
    if (message != shown_) {
        // `message` is moved from here on, so everything below reads shown_.
        shown_ = std::move(message);
        message_->setText(shown_ ? qt(*shown_) : QString());
        message_->setAccessibleName(message_->text());
    }
    // Stays outside the comparison: on the first refresh without a message nothing differs from
    // the initial state, yet the strip must still be hidden.
    setVisible(shown_.has_value());
}

void CompanionApplicationNotice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A copy, because the alpha set next must not reach the shared colour that the symbol uses at
    // full strength. The child widgets paint after this, on top of the tint.
    QColor background = orange;
    background.setAlphaF(noticeBackgroundOpacity);
    painter.fillRect(rect(), background);
}

// ---- Voice chat summary ----

CompanionVoiceChatSummary::CompanionVoiceChatSummary(CompanionDesktopViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("companion-voice-chat-summary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    endReason_ = new QWidget(this);
    endReason_->setObjectName(QString::fromLatin1(CompanionDesktopViewModel::endReasonIdentifier));
    paintOrange(*endReason_);
    auto* reasonRow = new QHBoxLayout(endReason_);
    reasonRow->setContentsMargins(12, 0, 12, 0);
    reasonRow->setSpacing(6);
    auto* reasonSymbol = new QLabel(endReason_);
    SymbolIcon::assign(*reasonSymbol, "exclamationmark.triangle", symbolPixels, orange);
    reasonRow->addWidget(reasonSymbol, 0, Qt::AlignTop);
    endReasonText_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, endReason_);
    endReasonText_->setWordWrap(true);
    paintOrange(*endReasonText_);
    reasonRow->addWidget(endReasonText_, 1);
    column->addWidget(endReason_);

    saveStatus_ = new QWidget(this);
    saveStatus_->setObjectName(QString::fromLatin1(CompanionDesktopViewModel::saveStatusIdentifier));
    auto* saveRow = new QHBoxLayout(saveStatus_);
    saveRow->setContentsMargins(12, 0, 12, 0);
    saveRow->setSpacing(8);
    saving_ = new QProgressBar(saveStatus_);
    saving_->setObjectName(QStringLiteral("companion-voice-chat-saving"));
    // An empty range turns the bar into a busy indicator, as the progress of saving is not
    // measured.
    saving_->setRange(0, 0);
    saving_->setTextVisible(false);
    saving_->setFixedSize(16, 8);
    saveRow->addWidget(saving_);
    saveIcon_ = new QLabel(saveStatus_);
    saveRow->addWidget(saveIcon_);
    saveText_ = new StyledLabel(QString(), KORVELTextStyle::caption2, std::nullopt, StyledLabel::Tone::primary, saveStatus_);
    saveText_->setWordWrap(true);
    saveRow->addWidget(saveText_, 1);
    saveRow->addStretch(0);
    openInSessions_ = smallButton(QStringLiteral("Open in Sessions"), QStringLiteral("companion-voice-chat-open-in-sessions"), saveStatus_);
    connect(openInSessions_, &QToolButton::clicked, this, [this] { view_.openEndedCallInSessions(); });
    saveRow->addWidget(openInSessions_);
    column->addWidget(saveStatus_);
    refresh();
}

// Handles the two rows independently: a chat may have an end reason, a save status, both or
// neither. A row without a value is hidden, and the strip itself goes when both are.
void CompanionVoiceChatSummary::refresh() {
    const std::optional<std::string> reason = view_.summaryEndReason();
    endReason_->setVisible(reason.has_value());
    endReasonText_->setText(reason ? qt(*reason) : QString());
    endReason_->setAccessibleName(endReasonText_->text());

    const std::optional<CompanionDesktopViewModel::SaveStatusRow> status = view_.summarySaveStatus();
    saveStatus_->setVisible(status.has_value());
    // Without a status the row keeps its old contents, which is harmless as it is hidden; the next
    // status sets them again before they are seen.
    if (status) {
        saving_->setVisible(status->showsProgress);
        const std::string symbol = status->symbol.value_or("");
        // The symbol assigned last is remembered, so a refresh that brings the same one does not
        // build the icon again.
        if (symbol != saveSymbol_) {
            saveSymbol_ = symbol;
            if (symbol.empty()) {
                saveIcon_->clear();
            } else {
                SymbolIcon::assign(*saveIcon_, symbol, symbolPixels, status->isWarning ? orange : QColor());
            }
        }
        saveIcon_->setVisible(!symbol.empty());
        saveText_->setText(status->text ? qt(*status->text) : QString());
        saveText_->setVisible(status->text.has_value());
        // Starts from the row's palette, not the label's own, which would still hold the orange of
        // an earlier warning. A warning followed by a plain status thus returns to the normal text
        // colour.
        QPalette palette = saveText_->parentWidget()->palette();
        if (status->isWarning) palette.setColor(QPalette::WindowText, orange);
        saveText_->setPalette(palette);
        saveStatus_->setAccessibleName(saveText_->text());
        openInSessions_->setVisible(status->offersOpenInSessions);
    }
    setVisible(reason.has_value() || status.has_value());
}

}  // namespace korvel

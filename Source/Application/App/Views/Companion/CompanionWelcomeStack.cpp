/*
 * Builds the companion's welcome column once and afterwards only updates it. Clicks in the capsule
 * go straight to the view model, while refresh() reads the view model and sets visibility, texts
 * and colours. No signal connected here calls refresh(), so after construction the owner has to
 * call it whenever the view model or the skin changes.
 */
#include "Views/Companion/CompanionWelcomeStack.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Views/Companion/CompanionCharacterControls.h"
#include "Views/Companion/CompanionDesktopNotices.h"
#include "Views/Companion/CompanionDesktopOptions.h"
#include "Views/Companion/CompanionMaterial.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

constexpr int bubbleInset = 16;
constexpr int stackInset = 12;
constexpr int stackSpacing = 8;

}  // namespace

// ---- Greeting ----

CompanionGreetingBubble::CompanionGreetingBubble(QWidget* parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(CompanionDesktopViewModel::greetingIdentifier));
    auto* column = new QVBoxLayout(this);
    // The bottom margin adds the tail's space to the inset, so the labels stay within the bubble's
    // body and clear of its tail.
    column->setContentsMargins(bubbleInset, bubbleInset, bubbleInset, bubbleInset + companionSpeechBubbleTailSpace);
    column->setSpacing(8);
    name_ = new StyledLabel(QString(), KORVELTextStyle::caption, KORVELFontWeight::semibold, StyledLabel::Tone::primary, this);
    greeting_ = new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, this);
    greeting_->setObjectName(QStringLiteral("companion-welcome-greeting-text"));
    greeting_->setWordWrap(true);
    greeting_->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    column->addWidget(name_);
    column->addWidget(greeting_);
}

void CompanionGreetingBubble::present(const QString& name, const QString& greeting) {
    name_->setText(name);
    greeting_->setText(greeting);
    // The accessible name is set explicitly, so it has to be renewed with each new text or it
    // would keep announcing the previous greeting.
    greeting_->setAccessibleName(greeting);
}

// A parent paints before its children, so the bubble ends up beneath both labels.
void CompanionGreetingBubble::paintEvent(QPaintEvent*) { paintCompanionSpeechBubble(*this); }

// ---- Stack ----

CompanionWelcomeStack::CompanionWelcomeStack(CompanionDesktopViewModel& view, CompanionCharacterControls& character, Executor& clock,
                                             QWidget* parent)
    : QWidget(parent), view_(view), character_(&character) {
    setObjectName(QStringLiteral("companion-welcome"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(stackInset, stackInset, stackInset, stackInset);
    column->setSpacing(stackSpacing);
    // The stretch comes first and takes the spare height, which holds the rest at the bottom.
    // Hidden widgets take no room in the layout, so the remaining ones close up.
    column->addStretch(1);
    greeting_ = new CompanionGreetingBubble(this);
    column->addWidget(greeting_);
    // From here Qt deletes the controls together with the stack, so the caller must pass a heap
    // object that nothing else deletes.
    character_->setParent(this);
    column->addWidget(character_);

    capsule_ = new CompanionCapsule(QStringLiteral("companion-composer-capsule"), this);
    capsule_->setFixedHeight(capsuleHeight);
    auto* row = new QHBoxLayout(capsule_);
    // No vertical margins: the capsule's fixed height is fully available to the buttons, which
    // lets the expanding start button fill it from top to bottom.
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    settings_ = new QToolButton(capsule_);
    settings_->setObjectName(QStringLiteral("companion-capsule-settings"));
    settings_->setAutoRaise(true);
    settings_->setFocusPolicy(Qt::StrongFocus);
    settings_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    settings_->setText(QStringLiteral("Settings"));
    settings_->setAccessibleName(settings_->text());
    settings_->setToolTip(settings_->text());
    SymbolIcon::assign(*settings_, "gearshape");
    connect(settings_, &QToolButton::clicked, this, [this] { view_.openSettings(); });
    row->addWidget(settings_);
    // Its whole rectangle takes the click; the title stands at its leading edge.
    startChat_ = new QPushButton(QString::fromUtf8(CompanionDesktopViewModel::startChatTitle), capsule_);
    startChat_->setObjectName(QString::fromLatin1(CompanionDesktopViewModel::startChatIdentifier));
    startChat_->setFlat(true);
    startChat_->setFocusPolicy(Qt::StrongFocus);
    startChat_->setAccessibleName(startChat_->text());
    startChat_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The sheet names no text colour; refresh() supplies it through the button's palette.
    startChat_->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 0; background: transparent; }"));
    connect(startChat_, &QPushButton::clicked, this, [this] { view_.createConversation(); });
    row->addWidget(startChat_, 1);
    options_ = new CompanionDesktopOptionsButton(view_, clock, capsule_);
    row->addWidget(options_);
    column->addWidget(capsule_);

    notice_ = new CompanionApplicationNotice(view_, this);
    column->addWidget(notice_);
    summary_ = new CompanionVoiceChatSummary(view_, this);
    column->addWidget(summary_);

    // Each call links one pair, so the two together give the order settings, start chat, options.
    setTabOrder(settings_, startChat_);
    setTabOrder(startChat_, options_);
    // Must stay last, because refresh() uses the options, notice and summary widgets created
    // above.
    refresh();
}

void CompanionWelcomeStack::refresh() {
    greeting_->setVisible(view_.showsGreeting());
    // A hidden bubble keeps its old texts; they are replaced in the same refresh that shows it
    // again.
    if (view_.showsGreeting()) greeting_->present(qt(view_.name()), qt(view_.greeting()));
    capsule_->setVisible(view_.showsComposerCapsule());
    // The secondary tone of the capsule's own text colour, which follows the skin.
    QPalette secondary = capsule_->palette();
    // The palette is a copy, so the capsule keeps its own colour. setAlphaF() replaces the alpha
    // instead of scaling it: an opaque 255 becomes about 173, and a colour that was already
    // translucent also ends at 0.68.
    QColor text = secondary.color(QPalette::WindowText);
    text.setAlphaF(0.68);
    secondary.setColor(QPalette::ButtonText, text);
    startChat_->setPalette(secondary);
    options_->refresh();
    const bool notices = view_.showsNotices();
    // The notice refreshes first and the hiding follows, so a false showsNotices() wins over
    // whatever visibility the notice chose for itself. When it is true, the notice's own choice
    // stands. The summary is not subject to this check.
    notice_->refresh();
    if (!notices) notice_->setVisible(false);
    summary_->refresh();
}

}  // namespace korvel

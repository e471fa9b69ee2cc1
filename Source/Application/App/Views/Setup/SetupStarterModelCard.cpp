/*
 * Shows one starter model and passes the user's consents and installation commands to the setup
 * model. The constructor writes the fixed texts and links and creates the controls for every
 * state, and `apply` then shows, hides and fills those controls from the latest card data. The
 * card keeps no installation state of its own: clicks go to the model, and the result comes back
 * through `apply`. Before applying new data, `fits` tells whether the fixed part still matches; if
 * it does not, a new card is needed.
 */
#include "Views/Setup/SetupStarterModelCard.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/LinkButton.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/WrappingCheckBox.h"

namespace korvel {

namespace {

using Controls = SetupAssistantModel::StarterControls;

// QLabel guesses the format by default and would render text that looks like HTML. Plain text
// shows such characters as they are.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Returns the row and hands back its two labels through the references; the row owns both. The
// symbol is aligned to the top so that it stays beside the first line when the text wraps.
QWidget* symbolRow(QLabel*& symbol, QLabel*& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    symbol = new QLabel(row);
    text = plainLabel(row);
    text->setWordWrap(true);
    layout->addWidget(symbol, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

// Auto-default is off so that Enter in a dialog does not press whichever button has the focus;
// `apply` alone decides on a default button.
QPushButton* button(const QString& title, const QString& name, QWidget* parent) {
    auto* made = new QPushButton(title, parent);
    made->setObjectName(name);
    made->setAutoDefault(false);
    return made;
}

}  // namespace

// `starter_` and `built_` are copies, so the click handler and `fits` do not depend on the
// caller's objects. `built_` is never updated, so only its fixed texts, rows and links are
// meaningful after construction.
SetupStarterModelCard::SetupStarterModelCard(SetupAssistantModel& model, const CuratedModel& starter, const SetupAssistantModel::StarterCard& card,
                                             QWidget* parent)
    : QWidget(parent), model_(model), starter_(starter), built_(card) {
    // Ends most object names below, so that the same control can be told apart between cards.
    const QString id = qt(card.modelID);
    setObjectName("setup-starter-model-" + id);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new SetupCard(this);
    outer->addWidget(frame);
    QVBoxLayout* items = frame->items();

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* identity = new QVBoxLayout;
    identity->setSpacing(4);
    QLabel* roleSymbol = nullptr;
    QLabel* roleText = nullptr;
    identity->addWidget(symbolRow(roleSymbol, roleText, frame));
    roleText->setObjectName("setup-starter-role");
    showSetupSymbolText(*roleSymbol, *roleText, card.role);
    auto* name = new StyledLabel(qt(card.displayName), KORVELTextStyle::title3, KORVELFontWeight::semibold, StyledLabel::Tone::primary, frame);
    name->setObjectName("setup-starter-name");
    identity->addWidget(name);
    auto* description = new StyledLabel(qt(card.roleDescription), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, frame);
    description->setObjectName("setup-starter-description");
    description->setWordWrap(true);
    identity->addWidget(description);
    header->addLayout(identity, 1);
    auto* status = symbolRow(statusSymbol_, statusText_, frame);
    // Undoes the wrapping set by `symbolRow`: the status keeps to one line, and the identity
    // column, with stretch 1, takes the remaining width.
    statusText_->setWordWrap(false);
    statusText_->setObjectName("setup-starter-status-" + id);
    header->addWidget(status, 0, Qt::AlignTop);
    items->addLayout(header);
    items->addWidget(setupDivider(frame));

    for (const auto& row : card.rows) {
        auto* value = plainLabel(frame);
        value->setText(qt(row.value));
        items->addWidget(setupLabelledValue(qt(row.label), value, frame));
    }
    for (const auto& link : card.links) {
        QPushButton* linkButton = makeLinkButton(qt(link.title), qt(link.url), KORVELTextStyle::body, frame);
        const QString address = qt(link.url);
        // The address is captured by value because `link` ends with the loop. Strict mode makes a
        // malformed address an invalid QUrl instead of trying to repair it.
        connect(linkButton, &QPushButton::clicked, this, [address] { QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode)); });
        items->addWidget(linkButton, 0, Qt::AlignLeft);
        links_.push_back(linkButton);
    }

    consents_ = new QWidget(frame);
    auto* consentLayout = new QVBoxLayout(consents_);
    consentLayout->setContentsMargins(0, 0, 0, 0);
    consentLayout->setSpacing(8);
    auto* terms = new WrappingCheckBox(tr("I have read and accept the applicable model licence and usage terms."), consents_);
    auto* download = new WrappingCheckBox(tr("I authorize this download from Hugging Face."), consents_);
    // The inner check boxes are kept for state and signals, while the layout holds the wrapping
    // widgets around them.
    terms_ = terms->checkBox();
    download_ = download->checkBox();
    terms_->setObjectName("setup-accept-terms-" + id);
    download_->setObjectName("setup-authorize-download-" + id);
    consentLayout->addWidget(terms);
    consentLayout->addWidget(download);
    items->addWidget(consents_);
    const std::string modelID = card.modelID;
    // Passes each toggle straight to the model under this card's identifier. `apply` blocks the
    // signal when it sets a box, so the model's own values are not sent back to it.
    connect(terms_, &QCheckBox::toggled, this, [this, modelID](bool on) { model_.setStarterTermsAccepted(modelID, on); });
    connect(download_, &QCheckBox::toggled, this, [this, modelID](bool on) { model_.setStarterDownloadAuthorized(modelID, on); });

    progressBlock_ = new QWidget(frame);
    auto* progressLayout = new QVBoxLayout(progressBlock_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(6);
    auto* labels = new QHBoxLayout;
    stage_ = new StyledLabel(QString(), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, progressBlock_);
    stage_->setObjectName("setup-install-stage-" + id);
    percent_ = new StyledLabel(QString(), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, progressBlock_);
    percent_->setObjectName("setup-install-percent-" + id);
    // Digits of equal width keep the percentage from shifting sideways as it counts up.
    percent_->setFontVariant(KORVELFontVariant::monospacedDigits);
    labels->addWidget(stage_, 1);
    labels->addWidget(percent_);
    progressLayout->addLayout(labels);
    progress_ = new QProgressBar(progressBlock_);
    progress_->setObjectName("setup-install-progress-" + id);
    // A thousand steps let the bar move by tenths of a percent.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progressLayout->addWidget(progress_);
    auto* buttons = new QHBoxLayout;
    pause_ = button(tr("Pause"), "setup-pause-install-" + id, progressBlock_);
    cancel_ = button(tr("Cancel"), "setup-cancel-install-" + id, progressBlock_);
    buttons->addWidget(pause_);
    buttons->addWidget(cancel_);
    buttons->addStretch(1);
    progressLayout->addLayout(buttons);
    items->addWidget(progressBlock_);
    // Unlike the consents and the action button, pause and cancel name no starter in their calls.
    connect(pause_, &QPushButton::clicked, this, [this] { model_.pauseStarterInstallation(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelStarterInstallation(); });

    messageRow_ = symbolRow(messageSymbol_, message_, frame);
    message_->setObjectName("setup-install-message-" + id);
    items->addWidget(messageRow_);

    action_ = button(QString(), "setup-install-action-" + id, frame);
    items->addWidget(action_, 0, Qt::AlignLeft);
    // One handler serves every title `apply` gives this button, whether it installs, resumes or
    // retries, and it passes the card's own copy of the starter.
    connect(action_, &QPushButton::clicked, this, [this] { model_.retryStarterInstallation(starter_); });
    // Must come last, since it touches every control created above. It also gives the first
    // visibility, so the blocks for other states do not all appear at once.
    apply(card);
}

// Compares only what the constructor writes once. Status, consents, progress and buttons are left
// out because `apply` can change them in place; including them would force a new card at each
// progress report.
bool SetupStarterModelCard::fits(const CuratedModel& starter, const SetupAssistantModel::StarterCard& card) const {
    return starter == starter_ && card.role == built_.role && card.displayName == built_.displayName &&
           card.roleDescription == built_.roleDescription && card.rows == built_.rows && card.links == built_.links;
}

// Safe to repeat with the same data: texts, boxes and the bar are compared first and left alone
// when equal.
void SetupStarterModelCard::apply(const SetupAssistantModel::StarterCard& card) {
    showSetupSymbolText(*statusSymbol_, *statusText_, card.status);
    consents_->setVisible(card.showsConsents);
    for (auto [box, checked] : {std::pair{terms_, card.termsAccepted}, std::pair{download_, card.downloadAuthorized}}) {
        if (box->isChecked() == checked) continue;
        // Keeps `toggled` from firing while the box follows the model, which would otherwise call
        // back into the model in the middle of a refresh. The blocker ends with each pass of the
        // loop, so later clicks are reported again.
        const QSignalBlocker quiet(box);
        box->setChecked(checked);
    }

    const bool inProgress = card.controls == Controls::progress;
    progressBlock_->setVisible(inProgress);
    if (inProgress) {
        // Turns a fraction from 0 to 1 into the bar's range, rounded to the nearest step: 0.4567
        // gives 456.7, plus 0.5 is 457.2, cut to 457. QProgressBar ignores values outside its
        // range.
        const int value = static_cast<int>(card.progress * 1000.0 + 0.5);
        if (progress_->value() != value) progress_->setValue(value);
        if (stage_->text() != qt(card.progressLabel)) stage_->setText(qt(card.progressLabel));
        if (percent_->text() != qt(card.progressValue)) percent_->setText(qt(card.progressValue));
        // The bar draws no text of its own, so the stage and percentage are repeated for assistive
        // technology.
        progress_->setAccessibleName(qt(card.progressLabel));
        progress_->setAccessibleDescription(qt(card.progressValue));
    }

    // The message is read in these three states only; in others the row is hidden and keeps its
    // last content.
    const bool hasMessage = card.controls == Controls::waitingForNetwork || card.controls == Controls::retryScheduled || card.controls == Controls::failed;
    messageRow_->setVisible(hasMessage);
    if (hasMessage) showSetupSymbolText(*messageSymbol_, *message_, card.message);

    // An empty title means that the state offers no action. The hidden button then keeps its
    // earlier title and object name.
    const bool hasAction = !card.buttonTitle.empty();
    action_->setVisible(hasAction);
    if (hasAction) {
        if (action_->text() != qt(card.buttonTitle)) action_->setText(qt(card.buttonTitle));
        // Replaces the name given at construction, so a lookup by object name must use the
        // identifier of the current state.
        action_->setObjectName(qt(card.buttonIdentifier));
        action_->setEnabled(card.buttonEnabled);
        // Enter in the dialog presses the button only when it installs; resuming or retrying takes
        // a deliberate press.
        action_->setDefault(card.controls == Controls::install);
    }
}

// Hidden controls are included on purpose of a stable order: Qt passes over hidden and disabled
// widgets when tabbing, so the chain stays valid when `apply` changes the state.
std::vector<QWidget*> SetupStarterModelCard::focusChain() const {
    std::vector<QWidget*> chain(links_.begin(), links_.end());
    for (QWidget* widget : std::initializer_list<QWidget*>{terms_, download_, pause_, cancel_, action_}) chain.push_back(widget);
    return chain;
}

}  // namespace korvel

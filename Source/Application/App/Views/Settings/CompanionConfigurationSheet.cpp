/*
 * Builds a window-modal dialog for the settings of one companion character. The constructor lays
 * out a header, a column of cards and a footer in a scroll area, and refresh fills in what can
 * change while the dialog is open. The size and animation controls write to the preferences at
 * once, so Done only closes the dialog. Changes of the preferences or of private mode lead back to
 * refresh through a posted call.
 */
#include "Views/Settings/CompanionConfigurationSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <iterator>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Settings/CompanionPageModel.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "Companion/CompanionShortcutManager.h"
#include "Companion/CompanionVoiceInput.h"
#include "Views/Appearance/KORVELThemeBackdrop.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/CompanionSheetComponents.h"
#include "Views/Settings/CompanionVoiceSettings.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

StyledLabel* caption(const QString& text = QString()) { return StyledLabel::secondaryCaption(text); }

// The position in this array is the row in the size box. Filling the box, storing a choice and
// showing the stored size all rely on it, so a size that should be offered has to be listed here.
constexpr CompanionSize sizes[] = {CompanionSize::compact, CompanionSize::standard, CompanionSize::large};

}  // namespace

// `environment` is moved into the member before the body runs, so the body must read environment_
// and not the parameter.
CompanionConfigurationSheet::CompanionConfigurationSheet(Environment environment, KORVELCompanionCharacter character, QWidget* parent)
    : QDialog(parent), environment_(std::move(environment)), character_(character) {
    const QString raw = qt(rawValue(character));
    const QString name = qt(displayName(character));
    // Has to be filled in before refresh runs at the end of the constructor, because refresh calls
    // it without a check.
    if (!environment_.atlas) environment_.atlas = &OskaSpriteAtlas::bundled;
    setObjectName("companion-configuration-" + raw);
    setWindowTitle(name);
    // Blocks input to the parent window while the dialog is open, but not to unrelated windows of
    // the application.
    setWindowModality(Qt::WindowModal);
    setMinimumSize(570, 610);
    resize(650, 720);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // A vertical bar that is always there keeps the width for the cards the same when notes or
    // errors appear and change the height.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    auto* canvas = new QWidget;
    canvas->setAutoFillBackground(false);
    auto* canvasLayout = new QHBoxLayout(canvas);
    canvasLayout->setContentsMargins(26, 26, 26, 26);
    auto* content = new QWidget;
    // With 26 of margin on each side, the cap takes effect once the canvas is wider than 752;
    // further width stays empty on the trailing side.
    content->setMaximumWidth(700);
    // Leading-aligned at most 700 wide; the stack keeps its items at the top.
    canvasLayout->addWidget(content, 1);
    canvasLayout->addStretch(0);
    scroll_->setWidget(canvas);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new CompanionAppearancePreview(environment_.preferences, character, QSize(92, 100), environment_.artwork), 0,
                      Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(5);
    names->addWidget(new StyledLabel(name, KORVELTextStyle::largeTitle, KORVELFontWeight::bold));
    names->addWidget(new StyledLabel(tr("Individual Companion configuration"), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary));
    header->addLayout(names);
    header->addStretch(1);
    done_ = new QPushButton(tr("Done"));
    done_->setObjectName("companion-configuration-done");
    // As the default button, Done also answers the Return key when the focused widget does not use
    // it.
    done_->setDefault(true);
    done_->setAutoDefault(true);
    header->addWidget(done_, 0, Qt::AlignVCenter);
    stack->addLayout(header);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);

    // The order of the calls is the order of the cards on screen. Each card is also kept in
    // cards_, where card() finds it by title.
    const auto addCard = [&](const QString& title) {
        auto* card = new SettingsSectionCard(title);
        cards_.push_back(card);
        stack->addWidget(card);
        return card;
    };

    SettingsSectionCard* modelCard = addCard(tr("Model"));
    modelCard->items()->addWidget(makeCompanionModelPicker(environment_.model, environment_.companion, character, tr("Companion model"),
                                                           "companion-model-picker-" + raw));
    // Stays empty until refresh sets it, since its text is asked from the page model each time.
    modelCaption_ = caption();
    modelCard->items()->addWidget(modelCaption_);

    SettingsSectionCard* shortcutCard = addCard(tr("Direct shortcut"));
    shortcutCard->items()->addWidget(makeCompanionShortcutSettings(environment_.shortcuts, CompanionShortcutTarget::character(character)));

    SettingsSectionCard* voiceCard = addCard(tr("Voice"));
    // Without a reader the card is still added but holds no controls, so the order of the cards
    // does not depend on the reader.
    if (environment_.reader != nullptr) {
        voice_ = new CompanionVoiceSettings(*environment_.reader, environment_.preferences, character, environment_.readerEnabled,
                                            environment_.manageProfiles);
        voiceCard->items()->addWidget(voice_);
    }

    SettingsSectionCard* inputCard = addCard(tr("Voice input"));
    // The settings receive the input object the companion's voice already shares, not a second one
    // made for this dialog.
    const std::shared_ptr<CompanionVoiceInput> input = environment_.companion.voice().sharedInput();
    inputCard->items()->addWidget(makeCompanionVoiceInputSettings(environment_.preferences, character, input));

    SettingsSectionCard* appearance = addCard(tr("Appearance"));
    // The dress colour is offered for oska and the outfit for tarin; for other characters the card
    // begins with the size.
    if (character == KORVELCompanionCharacter::oska) appearance->items()->addWidget(makeCompanionDressColourPicker(environment_.preferences));
    if (character == KORVELCompanionCharacter::tarin) appearance->items()->addWidget(makeCompanionTarinOutfitPicker(environment_.preferences));
    auto* sizeRow = new QWidget;
    sizeRow->setObjectName("companion-size-row");
    auto* sizeLayout = new QHBoxLayout(sizeRow);
    sizeLayout->setContentsMargins(0, 0, 0, 0);
    auto* sizeLabel = new QLabel(tr("Size"));
    size_ = new QComboBox;
    // The raw value at the end of the object name keeps the controls of different characters apart
    // when they are looked up by name.
    size_->setObjectName("companion-size-" + raw);
    size_->setAccessibleName(tr("Size"));
    for (const CompanionSize size : sizes) size_->addItem(qt(CompanionPageModel::sizeTitle(size)));
    sizeLabel->setBuddy(size_);
    sizeLayout->addWidget(sizeLabel);
    sizeLayout->addWidget(size_);
    sizeLayout->addStretch(1);
    appearance->items()->addWidget(sizeRow);
    animations_ = new QCheckBox(tr("Animate ") + name);
    animations_->setObjectName("companion-animations-" + raw);
    appearance->items()->addWidget(animations_);
    // The text is fixed for the character; refresh only decides whether it is seen.
    reduceMotionNote_ = caption(qt(CompanionPageModel::reduceMotionNote(character)));
    appearance->items()->addWidget(reduceMotionNote_);
    // Icon and message share one widget, so that refresh hides or shows the whole error row at
    // once.
    assetError_ = new QWidget;
    assetError_->setObjectName("companion-asset-error-" + raw);
    auto* errorLayout = new QHBoxLayout(assetError_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(6);
    auto* errorIcon = new QLabel;
    SymbolIcon::assign(*errorIcon, "exclamationmark.triangle", 14);
    errorLayout->addWidget(errorIcon, 0, Qt::AlignTop);
    assetErrorText_ = caption();
    errorLayout->addWidget(assetErrorText_, 1);
    appearance->items()->addWidget(assetError_);

    footer_ = caption(qt(CompanionPageModel::footer(character)));
    stack->addWidget(footer_);
    stack->addStretch(1);

    // activated is sent when the user picks a row and not when refresh calls setCurrentIndex. The
    // index is checked before it is used on the array; row 1, for example, stores the standard
    // size.
    connect(size_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(std::size(sizes))) environment_.preferences.setSize(sizes[index], character_);
    });
    // toggled is sent for setChecked too, so refresh has to block it while it shows the stored
    // value.
    connect(animations_, &QCheckBox::toggled, this,
            [this](bool enabled) { environment_.preferences.setAnimationsEnabled(enabled, character_); });

    // Both subscriptions use this function and the one flag refreshQueued_, so a change from
    // either source goes through postOnce and does not run refresh inside the notice.
    const auto queue = [this] { postOnce(this, refreshQueued_, [this] { refresh(); }); };
    preferencesChanges_ = environment_.preferences.changes().observe(queue);
    privateModeChanges_ = environment_.model.privateModePreferences().changes().observe(queue);
    // Called directly, so the widgets hold their values before the dialog is first shown.
    refresh();
}

// The callbacks capture the dialog, so both subscriptions end before its members and child widgets
// go away.
CompanionConfigurationSheet::~CompanionConfigurationSheet() {
    preferencesChanges_.reset();
    privateModeChanges_.reset();
}

// Compares with the title as shown. The cards were created with translated titles, so callers must
// pass translated text as well. The first match wins, and an unknown title gives null.
SettingsSectionCard* CompanionConfigurationSheet::card(const QString& title) const {
    for (SettingsSectionCard* card : cards_) {
        if (card->title() == title) return card;
    }
    return nullptr;
}

QLabel* CompanionConfigurationSheet::modelCaption() const { return modelCaption_; }
QLabel* CompanionConfigurationSheet::reduceMotionNote() const { return reduceMotionNote_; }
QLabel* CompanionConfigurationSheet::assetErrorText() const { return assetErrorText_; }
QLabel* CompanionConfigurationSheet::footer() const { return footer_; }

void CompanionConfigurationSheet::refresh() {
    modelCaption_->setText(qt(environment_.page.modelCaption(character_)));
    {
        // The blockers last until the closing brace. Without the one on the check box, showing the
        // stored value would write it back to the preferences and cause another change.
        const QSignalBlocker sizeBlocker(size_);
        const CompanionSize size = environment_.preferences.size(character_);
        // Finds the row of the stored size. If no entry matches, the box keeps the row it had.
        for (int index = 0; index < static_cast<int>(std::size(sizes)); ++index) {
            if (sizes[index] == size) size_->setCurrentIndex(index);
        }
        const QSignalBlocker toggleBlocker(animations_);
        animations_->setChecked(environment_.preferences.animationsEnabled(character_));
    }
    // Without a function to ask, motion counts as not reduced and the note stays hidden.
    reduceMotionNote_->setVisible(environment_.reduceMotion && environment_.reduceMotion());
    // Looked up for its outcome alone: the pictures are not used here, only whether they could be
    // had. The result belongs to the current dress colour and outfit, so each refresh asks again.
    const OskaSpriteAtlas::Outcome atlas = environment_.atlas(character_, environment_.preferences.dressColour(character_),
                                                              environment_.preferences.tarinOutfit(character_));
    // The error is read only when the outcome is not ok; otherwise the text is cleared and the row
    // hidden.
    assetErrorText_->setText(atlas.ok() ? QString() : qt(atlas.error().description()));
    assetError_->setVisible(!atlas.ok());
}

void CompanionConfigurationSheet::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The dialog is a window of its own, so the theme is looked up from its parent when it has
    // one, and from the dialog itself otherwise. The backdrop is drawn over the whole area before
    // the base class paints.
    KORVELThemeBackdrop::paint(painter, rect(), KORVELThemedRoot::themeFor(parentWidget() != nullptr ? parentWidget() : this));
    QDialog::paintEvent(event);
}

}  // namespace korvel

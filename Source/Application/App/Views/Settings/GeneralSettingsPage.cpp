/*
 * Builds the General settings page with its startup and appearance cards, and keeps their controls
 * in step with the launch preferences and the appearance coordinator. A choice goes from the
 * control's signal to the preferences or the coordinator; their change notices then run refresh(),
 * which reads the stored value back into the widgets. The page holds no copy of the skin, size or
 * destination. The free functions build skin cards and a size picker that show the state at
 * creation but do not follow it, so the owner has to update them, as
 * GeneralSettingsPage::refresh() does.
 */
#include "Views/Settings/GeneralSettingsPage.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/KORVELLaunchPreferences.h"
#include "Application/Settings/SettingsCategory.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Settings/AdaptiveGridLayout.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/ThemedDivider.h"

namespace korvel {

namespace {

// These strings are display text for sizeText() and do not set the scale. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a size is added;
// the return after it covers a value outside the enumeration.
const char* percentOf(KORVELFontSize size) {
    switch (size) {
        case KORVELFontSize::small: return "90%";
        case KORVELFontSize::standard: return "100%";
        case KORVELFontSize::large: return "115%";
        case KORVELFontSize::extraLarge: return "130%";
    }
    return "100%";
}

StyledLabel* caption(const QString& text, QWidget* parent) { return StyledLabel::secondaryCaption(text, parent); }

}  // namespace

KORVELStartupSettingsSection::KORVELStartupSettingsSection(KORVELLaunchPreferences& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences), picker_(new QComboBox) {
    setObjectName("startup-settings-section");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SettingsSectionCard(tr("Startup"), this);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(tr("Start app in"), card);
    picker_->setParent(card);
    picker_->setObjectName("startup-destination-picker");
    picker_->setToolTip(tr("Choose the view KORVEL opens next time it starts"));
    // The order of the two items is a contract: index 0 is Companion and index 1 is Session
    // Window, both in the handler below and in refresh().
    picker_->addItem(tr("Companion"));
    picker_->addItem(tr("Session Window"));
    label->setBuddy(picker_);
    row->addWidget(label);
    row->addWidget(picker_);
    row->addStretch(1);
    card->items()->addLayout(row);
    card->items()->addWidget(
        caption(tr("Changes apply next time you open KORVEL. Companion uses your default character from Companion settings."), card));
    outer->addWidget(card);
    // QComboBox::activated is emitted for a user's choice and not for setCurrentIndex(), so
    // refresh() can move the picker without writing the value back to the preferences.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        preferences_.setDestination(index == 0 ? KORVELLaunchDestination::companion : KORVELLaunchDestination::sessionWindow);
    });
    changes_ = preferences_.changes().observe([this] { refresh(); });
    // Without this first call the box would show its first item, Companion, whatever destination
    // is stored.
    refresh();
}

void KORVELStartupSettingsSection::refresh() {
    // Any destination other than companion shows as Session Window.
    picker_->setCurrentIndex(preferences_.destination() == KORVELLaunchDestination::companion ? 0 : 1);
}

KORVELSkinOptionCard* appearanceSkinCard(KORVELAppearanceCoordinator& appearance, KORVELInterfaceSkin skin, QWidget* parent) {
    auto* option = new KORVELSkinOptionCard(skin, skin == appearance.interfaceSkin(), parent);
    // The card is the connection's context object, so the connection ends with the card. The
    // coordinator is captured by reference and has to outlive it.
    QObject::connect(option, &KORVELSkinOptionCard::selectRequested, option, [&appearance, skin] {
        // The skin is compared at the moment of the click, not with the one in force when the card
        // was made, so choosing the current skin causes no write.
        if (appearance.interfaceSkin() != skin) appearance.setInterfaceSkin(skin);
    });
    return option;
}

QWidget* appearanceSkinCardArea(KORVELAppearanceCoordinator& appearance, std::map<KORVELInterfaceSkin, KORVELSkinOptionCard*>& cards,
                                QWidget* parent) {
    auto* area = new QWidget(parent);
    // The grid widens its columns to the cards' own minimum widths, which follow the font size.
    auto* grid = new AdaptiveGridLayout(160, 12, area);
    // The cap equals the number of skins, so at the widest all cards share one row.
    grid->setMaximumColumns(static_cast<int>(allInterfaceSkins.size()));
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        auto* option = appearanceSkinCard(appearance, skin, area);
        // The map only points at the cards, which belong to the area's widget tree. An entry the
        // map already has for this skin is replaced.
        cards[skin] = option;
        grid->addWidget(option);
    }
    return area;
}

SettingsTabPicker* appearanceFontSizePicker(KORVELAppearanceCoordinator& appearance, QWidget* parent) {
    QStringList sizes;
    for (const KORVELFontSize size : allFontSizes) sizes << GeneralSettingsPage::sizeText(size);
    // The enumerator's number serves as the segment index, so allFontSizes has to list the sizes
    // in the order of their values, starting at zero: the size with value 2 must be the third
    // segment.
    auto* picker = new SettingsTabPicker(QObject::tr("Font size"), sizes, static_cast<int>(appearance.fontSize()), parent);
    QObject::connect(picker, &SettingsTabPicker::selected, picker, [&appearance](int index) {
        // The range is checked before the cast to an unsigned index, where -1 would turn into a
        // huge number.
        if (index < 0 || index >= static_cast<int>(allFontSizes.size())) return;
        const KORVELFontSize size = allFontSizes[static_cast<std::size_t>(index)];
        // A choice equal to the current size is dropped, so moving the picker from refresh()
        // cannot start another round of writes.
        if (appearance.fontSize() != size) appearance.setFontSize(size);
    });
    return picker;
}

// The middle dot is spelled as its two UTF-8 bytes, so it does not depend on the encoding of the
// source. The space after it also ends the hex escape. For the large size the result is the title
// followed by " · 115%".
QString GeneralSettingsPage::sizeText(KORVELFontSize size) { return qt(titleOf(size)) + QString::fromUtf8(" \xC2\xB7 ") + percentOf(size); }

GeneralSettingsPage::GeneralSettingsPage(KORVELAppearanceCoordinator& appearance, KORVELLaunchPreferences* launch, QWidget* parent)
    : QWidget(parent), appearance_(appearance) {
    setObjectName("general-settings");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    // Without launch preferences there is no Startup card, and startup() returns null.
    if (launch != nullptr) {
        startup_ = new KORVELStartupSettingsSection(*launch, content);
        column->addWidget(startup_);
    }

    auto* card = new SettingsSectionCard(tr("Appearance"), content);
    card->items()->addWidget(new StyledLabel(tr("Interface skin"), KORVELTextStyle::subheadline, KORVELFontWeight::bold,
                                             StyledLabel::Tone::primary, card));
    card->items()->addWidget(caption(tr("Choose KORVEL's visual character. Standard and Tech-Light use Light; Tech-Dark uses Dark."), card));
    // This call fills cards_, which refresh() and skinCard() work from.
    card->items()->addWidget(appearanceSkinCardArea(appearance_, cards_, card));
    // Created empty; refresh() supplies the text, as it does for the active size below.
    activeSkin_ = caption(QString(), card);
    activeSkin_->setObjectName("active-interface-skin");
    activeSkin_->setAccessibleName(tr("Active interface skin"));
    card->items()->addWidget(activeSkin_);
    card->items()->addWidget(new ThemedDivider(card));
    card->items()->addWidget(new StyledLabel(tr("Font size"), KORVELTextStyle::subheadline, KORVELFontWeight::bold,
                                             StyledLabel::Tone::primary, card));
    card->items()->addWidget(caption(tr("Scale KORVEL content text while preserving native window titles, menus, and system alerts."), card));
    fontSize_ = appearanceFontSizePicker(appearance_, card);
    fontSize_->setObjectName("appearance-font-size");
    // The heading above names it; the segments need the room.
    fontSize_->setLabelHidden(true);
    card->items()->addWidget(fontSize_);
    preview_ = new QFrame(card);
    preview_->setObjectName("appearance-font-size-preview");
    auto* previewStack = new QVBoxLayout(preview_);
    previewStack->setContentsMargins(14, 12, 14, 12);
    previewStack->addWidget(new StyledLabel(tr("KORVEL font-size preview"), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, preview_));
    auto* body = new StyledLabel(tr("Readable local intelligence, sized for your workspace."), KORVELTextStyle::body, std::nullopt,
                                 StyledLabel::Tone::primary, preview_);
    body->setWordWrap(true);
    previewStack->addWidget(body);
    activeSize_ = caption(QString(), preview_);
    activeSize_->setObjectName("appearance-font-size-active");
    previewStack->addWidget(activeSize_);
    // The member is declared as a plain QWidget, so the frame shape needs a cast; it is valid
    // because the object was created as a QFrame above.
    static_cast<QFrame*>(preview_)->setFrameShape(QFrame::StyledPanel);
    card->items()->addWidget(preview_);
    column->addWidget(card);

    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::general)), qt(pageSubtitleOf(SettingsCategory::general)), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));
    // refresh() dereferences the labels, the picker and the preview, so it is connected and first
    // called once they all exist.
    connect(&appearance_, &KORVELAppearanceCoordinator::interfaceSkinChanged, this, &GeneralSettingsPage::refresh);
    connect(&appearance_, &KORVELAppearanceCoordinator::fontSizeChanged, this, &GeneralSettingsPage::refresh);
    refresh();
}

// A skin without a card gives null. Looking it up with find() adds no empty entry to the map,
// which refresh() would then dereference.
KORVELSkinOptionCard* GeneralSettingsPage::skinCard(KORVELInterfaceSkin skin) const {
    const auto found = cards_.find(skin);
    return found == cards_.end() ? nullptr : found->second;
}

// Either signal updates everything, so skin and size need no separate paths.
void GeneralSettingsPage::refresh() {
    for (const auto& [skin, card] : cards_) card->setSelected(skin == appearance_.interfaceSkin());
    const QString skinName = qt(titleOf(appearance_.interfaceSkin()));
    activeSkin_->setText(tr("Active skin: ") + skinName);
    // The accessible name already says "Active interface skin", so the description carries the
    // bare skin name without the visible prefix.
    activeSkin_->setAccessibleDescription(skinName);
    fontSize_->setSelectedIndex(static_cast<int>(appearance_.fontSize()));
    activeSize_->setText(tr("Active size: ") + sizeText(appearance_.fontSize()));
    // This reads the text of activeSize_, so it has to come after that label is set.
    preview_->setAccessibleName(tr("KORVEL font-size preview. ") + activeSize_->text());
}

}  // namespace korvel

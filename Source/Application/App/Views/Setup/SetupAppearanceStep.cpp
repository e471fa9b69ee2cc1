/*
 * Builds the skin cards and font size segments with helpers from the settings views, then mirrors
 * the coordinator's values in them. The coordinator's two change signals lead to refresh, the one
 * place here that marks what is selected. The constructor also calls refresh itself, since the
 * signals report only later changes.
 */
#include "Views/Setup/SetupAppearanceStep.h"

#include <QAbstractButton>
#include <QVBoxLayout>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Settings/GeneralSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

SetupAppearanceStep::SetupAppearanceStep(KORVELAppearanceCoordinator& appearance, QWidget* parent) : QWidget(parent), appearance_(appearance) {
    setObjectName("setup-page-appearance");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::appearance)), qt(pageSubtitleOf(KORVELSetupStep::appearance)), this);
    outer->addWidget(page);
    auto* card = new SetupCard(page);
    page->content()->addWidget(card);

    // The helper is handed cards_ to fill, so this must run before refresh and focusChain read the
    // map.
    card->items()->addWidget(appearanceSkinCardArea(appearance_, cards_, card));
    card->items()->addWidget(setupDivider(card));

    // The title stands above the segments, which need the card's whole width at the larger sizes.
    card->items()->addWidget(new StyledLabel(tr("Font size"), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, card));
    fontSize_ = appearanceFontSizePicker(appearance_, card);
    fontSize_->setObjectName("setup-font-size");
    fontSize_->setLabelHidden(true);
    card->items()->addWidget(fontSize_);

    connect(&appearance_, &KORVELAppearanceCoordinator::interfaceSkinChanged, this, &SetupAppearanceStep::refresh);
    connect(&appearance_, &KORVELAppearanceCoordinator::fontSizeChanged, this, &SetupAppearanceStep::refresh);
    refresh();
}

std::vector<QWidget*> SetupAppearanceStep::focusChain() const {
    std::vector<QWidget*> chain;
    // Follows the order of allInterfaceSkins, not the map's key order. at() throws for a skin
    // without a card, so each listed skin needs one.
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) chain.push_back(cards_.at(skin));
    for (std::size_t index = 0; index < allFontSizes.size(); ++index) chain.push_back(fontSize_->button(static_cast<int>(index)));
    return chain;
}

void SetupAppearanceStep::refresh() {
    for (const auto& [skin, card] : cards_) card->setSelected(skin == appearance_.interfaceSkin());
    // The size's numeric value serves as the segment index, so enumerators and segments must share
    // one order counted from zero.
    fontSize_->setSelectedIndex(static_cast<int>(appearance_.fontSize()));
}

}  // namespace korvel

/*
 * Shows the installed models and the starter models, and rebuilds its lists only as far as a
 * change requires. The constructor builds the fixed cards; refresh then asks the model for the
 * current state, decides which of them show and matches starter cards by id with those already
 * present. A choice in the picker reaches the model through entries_, so picker rows and entries_
 * must be replaced together. cards_ holds the starter cards in display order, which the layout and
 * focusChain both follow.
 */
#include "Views/Setup/SetupModelsStep.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Setup/SetupStarterModelCard.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

const QColor warningOrange(0xC8, 0x5A, 0x00);

// A label with a symbol before it.
QWidget* symbolLabel(const char* symbol, const QString& text, std::optional<KORVELFontWeight> weight, QWidget* parent,
                     const QColor& tint = QColor()) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = new QLabel(row);
    SymbolIcon::assign(*icon, symbol, 16, tint);
    auto* label = new StyledLabel(text, KORVELTextStyle::body, weight, StyledLabel::Tone::primary, row);
    label->setWordWrap(true);
    // A default QColor is invalid and leaves the label in its normal colour; a given tint colours
    // the text to match the symbol.
    if (tint.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, tint);
        label->setPalette(palette);
    }
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    return row;
}

}  // namespace

SetupModelsStep::SetupModelsStep(SetupAssistantModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("setup-page-models");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::models)), qt(pageSubtitleOf(KORVELSetupStep::models)), this);
    outer->addWidget(page);

    installed_ = new SetupCard(page);
    installed_->setObjectName("setup-existing-model-ready");
    installed_->items()->addWidget(symbolLabel("shippingbox", tr("Installed Models"), KORVELFontWeight::bold, installed_));
    auto* pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(12);
    auto* pickerTitle = new QLabel(tr("Model to verify"), installed_);
    picker_ = new QComboBox(installed_);
    picker_->setObjectName("setup-model-picker");
    picker_->setAccessibleName(tr("Model to verify"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerTitle->setBuddy(picker_);
    pickerRow->addWidget(pickerTitle);
    pickerRow->addWidget(picker_);
    pickerRow->addStretch(1);
    installed_->items()->addLayout(pickerRow);
    recommended_ = new QLabel;
    recommended_->setObjectName("setup-model-recommended-memory");
    recommendedRow_ = setupLabelledValue(tr("Recommended Local memory"), recommended_, installed_);
    installed_->items()->addWidget(recommendedRow_);
    page->content()->addWidget(installed_);
    // activated reports choices made by the user, not setCurrentIndex calls, so a refresh does not
    // choose a model. The check turns away -1 and rows beyond entries_ before the index is used.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) model_.chooseSetupModel(entries_[static_cast<std::size_t>(index)].second);
    });

    noModel_ = new SetupCard(page);
    noModel_->setObjectName("setup-no-eligible-model");
    noModel_->items()->addWidget(symbolLabel("shippingbox", tr("No eligible installed Local model"), std::nullopt, noModel_));
    auto* hint = new StyledLabel(tr("Install a starter model below, or continue and verify a model later."), KORVELTextStyle::body, std::nullopt,
                                 StyledLabel::Tone::secondary, noModel_);
    hint->setWordWrap(true);
    noModel_->items()->addWidget(hint);
    page->content()->addWidget(noModel_);

    cardsLayout_ = new QVBoxLayout;
    cardsLayout_->setContentsMargins(0, 0, 0, 0);
    cardsLayout_->setSpacing(SetupPage::spacing);
    page->content()->addLayout(cardsLayout_);

    unavailable_ = new SetupCard(page);
    unavailable_->setObjectName("setup-starters-unavailable");
    unavailable_->items()->addWidget(
        symbolLabel("exclamationmark.triangle", tr("Starter models are unavailable in this catalogue."), std::nullopt, unavailable_, warningOrange));
    page->content()->addWidget(unavailable_);
    refresh();
}

// Null means that no card exists for the id, which refresh takes as the cue to create one.
SetupStarterModelCard* SetupModelsStep::starterCard(const std::string& modelID) const {
    for (SetupStarterModelCard* card : cards_) {
        if (card->starter().id == modelID) return card;
    }
    return nullptr;
}

void SetupModelsStep::refresh() {
    const SetupAssistantModel::InstalledModelsCard summary = model_.installedModelsCard();
    // Installed and no-model cards exclude each other, while the notice about missing starters is
    // decided separately.
    installed_->setVisible(summary.hasSetupModel);
    noModel_->setVisible(!summary.hasSetupModel);
    unavailable_->setVisible(summary.startersUnavailable);
    // Refilling only on a difference leaves the combo box undisturbed by unrelated refreshes.
    // entries_ changes in the same step because the picker's handler uses it to turn a row number
    // into a selection.
    if (summary.entries != entries_) {
        const QSignalBlocker quiet(picker_);
        picker_->clear();
        for (const auto& [title, selection] : summary.entries) picker_->addItem(qt(title));
        entries_ = summary.entries;
    }
    // -1 makes the combo box show no entry. This comes after the refill because adding the first
    // item to an empty combo box selects row 0 by itself.
    const int shown = summary.shownEntry ? static_cast<int>(*summary.shownEntry) : -1;
    if (picker_->currentIndex() != shown) {
        const QSignalBlocker quiet(picker_);
        picker_->setCurrentIndex(shown);
    }
    recommendedRow_->setVisible(summary.recommendedMemory.has_value());
    if (summary.recommendedMemory) recommended_->setText(qt(*summary.recommendedMemory));

    const std::string locale = QLocale().name().toStdString();
    std::vector<SetupStarterModelCard*> kept;
    bool changed = false;
    for (const CuratedModel& starter : model_.starterModelsWithCards()) {
        const SetupAssistantModel::StarterCard card = model_.starterCard(starter, locale);
        SetupStarterModelCard* existing = starterCard(starter.id);
        // A card that no longer fits cannot be updated in place. Clearing the pointer sends it to
        // the creation branch, and the old widget, absent from kept, is removed by the loop below.
        if (existing != nullptr && !existing->fits(starter, card)) existing = nullptr;
        if (existing != nullptr) {
            existing->apply(card);
        } else {
            existing = new SetupStarterModelCard(model_, starter, card, this);
            changed = true;
        }
        kept.push_back(existing);
    }
    // Needs the previous cards_, so it runs before the assignment below. Hiding takes a dropped
    // card off the page at once, and deleteLater keeps it alive until control returns to the event
    // loop, in case one of its own signals led here.
    for (SetupStarterModelCard* card : cards_) {
        if (std::find(kept.begin(), kept.end(), card) != kept.end()) continue;
        card->hide();
        card->deleteLater();
        changed = true;
    }
    // Catches a pure change of order: A, B becoming B, A creates and removes nothing, yet the
    // vectors differ.
    if (kept != cards_) changed = true;
    cards_ = kept;
    if (!changed) return;
    // Reinserting in ascending order sorts the layout. From A, B, C to C, A, B, the first pass
    // puts C at 0 and the later passes leave the order as it is. A dropped card still awaiting
    // deletion ends up behind the current ones.
    for (std::size_t index = 0; index < cards_.size(); ++index) {
        cardsLayout_->removeWidget(cards_[index]);
        cardsLayout_->insertWidget(static_cast<int>(index), cards_[index]);
        // Qt keeps a child hidden when it is created after its parent is already visible, so new
        // cards need an explicit show.
        cards_[index]->show();
    }
    // Sent last, when cards_ and the layout agree, so a listener can call focusChain straight
    // away. The refresh in the constructor runs before an outside listener can connect.
    emit cardsChanged();
}

// The picker is listed even while its card is hidden; Qt passes over hidden widgets when tabbing.
std::vector<QWidget*> SetupModelsStep::focusChain() const {
    std::vector<QWidget*> chain{picker_};
    for (const SetupStarterModelCard* card : cards_) {
        const auto widgets = card->focusChain();
        chain.insert(chain.end(), widgets.begin(), widgets.end());
    }
    return chain;
}

}  // namespace korvel

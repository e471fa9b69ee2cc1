/*
 * Lays out the welcome page once: a heading, a short explanation and three labelled values. Two of
 * the values are fixed texts set while building. The memory figure comes from the model, and
 * `refresh`, which the constructor calls last, fills it in and can update it later without
 * rebuilding the page.
 */
#include "Views/Setup/SetupWelcomeStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Application/Setup/KORVELSetupStep.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Makes a value label without a parent, to be handed to `setupLabelledValue` together with the
// card. The object name is how the label can be found later, as the page keeps no pointer to the
// fixed ones.
QLabel* value(const char* name, const QString& text = QString()) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    return label;
}

}  // namespace

SetupWelcomeStep::SetupWelcomeStep(SetupAssistantModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("setup-page-welcome");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::welcome)), qt(pageSubtitleOf(KORVELSetupStep::welcome)), this);
    outer->addWidget(page);
    auto* card = new SetupCard(page);
    page->content()->addWidget(card);

    auto* heading = new QWidget(card);
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(8);
    auto* shield = new QLabel(heading);
    SymbolIcon::assign(*shield, "lock.shield", 22);
    headingRow->addWidget(shield);
    headingRow->addWidget(new StyledLabel(tr("Local-first intelligence"), KORVELTextStyle::title2, KORVELFontWeight::bold,
                                          StyledLabel::Tone::primary, heading));
    headingRow->addStretch(1);
    card->items()->addWidget(heading);
    auto* about = new QLabel(tr("KORVEL runs supported MLX models locally. Model weights are downloaded separately and remain under "
                                "your control."),
                             card);
    about->setWordWrap(true);
    card->items()->addWidget(about);
    card->items()->addWidget(setupDivider(card));
    // Starts empty and is the one value label kept in a member, because `refresh` writes to it.
    memory_ = value("setup-welcome-memory");
    card->items()->addWidget(setupLabelledValue(tr("Detected system memory"), memory_, card));
    card->items()->addWidget(setupLabelledValue(tr("Protected system reserve"), value("setup-welcome-reserve", tr("4 GiB")), card));
    card->items()->addWidget(setupLabelledValue(tr("Inference provider"), value("setup-welcome-provider", tr("Local MLX")), card));
    // Needs `memory_` to exist, so it comes after the rows are built.
    refresh();
}

// A model value of 32 reads "32 GiB". The number is formatted without the locale's digit grouping.
void SetupWelcomeStep::refresh() { memory_->setText(QString::number(model_.machineMemoryGiB()) + " GiB"); }

}  // namespace korvel

/*
 * Shows the setup summary as a column of check rows with a button that leads back to model
 * verification. The constructor builds all the widgets once, and `refresh` then collects facts
 * from the model and the appearance coordinator, turns them into a summary and writes it into the
 * existing rows. Position ties the summary to the widgets, so the order in which rows are created
 * matters. Appearance changes trigger a refresh by themselves; changes of the model show only when
 * `refresh` is called.
 */
#include "Views/Setup/SetupReadinessStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// The rows above the verify button. The appearance row is not counted: it comes last in `rows_`,
// at index 5.
constexpr std::size_t summaryRows = 5;

}  // namespace

// Starts with no mark or text; `display` must run before the row says anything.
SetupReadinessRowView::SetupReadinessRowView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    mark_ = new QLabel(this);
    title_ = new StyledLabel(QString(), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this);
    value_ = new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, this);
    value_->setObjectName("setup-readiness-value");
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(value_, 0, Qt::AlignVCenter);
    // One element for accessibility: the parts say nothing of their own.
    for (QWidget* part : std::initializer_list<QWidget*>{mark_, title_, value_}) part->setAccessibleName(QString());
}

// Sets the flag, mark, texts and accessible name together, so the getters and the screen reader
// agree. A row titled "Memory" with the value "16 GB" is read as "Memory, 16 GB".
void SetupReadinessRowView::display(const SetupReadinessRow& row) {
    complete_ = row.complete;
    if (complete_) {
        SymbolIcon::assign(*mark_, "checkmark.circle.fill", 16, setupCompleteColour());
    } else {
        // The faded colour is taken from this row's palette at the time of the call, so a later
        // palette change reaches the circle at the next `display`.
        SymbolIcon::assign(*mark_, "circle", 16, setupToneColour(SetupAssistantModel::Tone::secondary, *this));
    }
    title_->setText(qt(row.title));
    value_->setText(qt(row.value));
    setAccessibleName(qt(row.title) + ", " + qt(row.value));
}

QString SetupReadinessRowView::title() const { return title_->text(); }
QString SetupReadinessRowView::value() const { return value_->text(); }
QString SetupReadinessRowView::symbol() const { return SymbolIcon::symbolOf(*mark_); }

SetupReadinessStep::SetupReadinessStep(SetupAssistantModel& model, KORVELAppearanceCoordinator& appearance, QWidget* parent)
    : QWidget(parent), model_(model), appearance_(appearance) {
    setObjectName("setup-page-readiness");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::readiness)), qt(pageSubtitleOf(KORVELSetupStep::readiness)), this);
    outer->addWidget(page);
    auto* card = new SetupCard(page);
    page->content()->addWidget(card);

    // Creation order is both the layout order and the index `refresh` uses.
    for (std::size_t index = 0; index < summaryRows; ++index) {
        rows_.push_back(new SetupReadinessRowView(card));
        card->items()->addWidget(rows_.back());
    }
    verify_ = new QPushButton(tr("Verify a Local Model"), card);
    verify_->setObjectName("setup-reopen-model-verification");
    verify_->setAutoDefault(false);
    // Only selects another step in the model; no verification starts here.
    connect(verify_, &QPushButton::clicked, this, [this] { model_.select(KORVELSetupStep::modelRoles); });
    card->items()->addWidget(verify_, 0, Qt::AlignLeft);
    // Added after the button so that it sits below it, and last in `rows_`, where `refresh` finds
    // it with `back()`.
    rows_.push_back(new SetupReadinessRowView(card));
    card->items()->addWidget(rows_.back());
    note_ = StyledLabel::secondaryCaption(tr("Starter Quick Test confirms bounded technical operation only; request-time model and memory "
                                             "preflight remains authoritative."),
                                          card);
    note_->setObjectName("setup-readiness-note");
    card->items()->addWidget(note_);
    // In the order of `rows_`: five summary rows plus appearance make six names. A change to
    // `summaryRows` needs a matching change here, or the loop below reads past the array.
    const char* names[] = {"setup-readiness-memory", "setup-readiness-installed", "setup-readiness-default", "setup-readiness-fallback",
                           "setup-readiness-quick-test", "setup-readiness-appearance"};
    for (std::size_t index = 0; index < rows_.size(); ++index) rows_[index]->setObjectName(names[index]);

    // The summary contains the titles of the skin and the font size, so either change makes the
    // appearance row out of date.
    connect(&appearance_, &KORVELAppearanceCoordinator::interfaceSkinChanged, this, &SetupReadinessStep::refresh);
    connect(&appearance_, &KORVELAppearanceCoordinator::fontSizeChanged, this, &SetupReadinessStep::refresh);
    refresh();
}

void SetupReadinessStep::refresh() {
    const SetupReadinessSummary summary = setupReadiness(setupReadinessFacts(
        model_, std::string(titleOf(appearance_.interfaceSkin())), std::string(titleOf(appearance_.fontSize()))));
    // Bounded on both sides: a summary of seven rows shows its first five and never overwrites the
    // appearance row, while one of three leaves the last two rows as they were.
    for (std::size_t index = 0; index < summary.rows.size() && index < summaryRows; ++index) rows_[index]->display(summary.rows[index]);
    rows_.back()->display(summary.appearance);
    // A hidden button takes no space in the layout, so the appearance row moves up.
    verify_->setVisible(summary.offersVerification);
}

}  // namespace korvel

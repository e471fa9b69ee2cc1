/*
 * Shows the memory budget page and carries edits to the model. Typed text and the minimum button
 * only call the model; neither handler touches the widgets, so the outcome appears when refresh
 * next reads the model. The constructor ends with a refresh because the machine, range and status
 * labels are created without text. Later refreshes have to come from the owner, as the page does
 * not subscribe to the model itself.
 */
#include "Views/Setup/SetupMemoryStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Application/Setup/SetupAssistantModel.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Errors and warnings share one colour, so colour alone does not tell them apart. applying leaves
// the switch and gets the palette's normal text colour, as a save in progress is neither a success
// nor a problem.
QColor toneOf(SetupAssistantModel::MemoryStatus::Kind kind, const QPalette& palette) {
    using Kind = SetupAssistantModel::MemoryStatus::Kind;
    switch (kind) {
        case Kind::applyError:
        case Kind::warning:
            return QColor(0xC8, 0x5A, 0x00);
        case Kind::saved:
            return QColor(0x1E, 0x8E, 0x3E);
        case Kind::valid:
            return QColor(0x1A, 0x6F, 0xD6);
        case Kind::applying:
            break;
    }
    return palette.color(QPalette::WindowText);
}

}  // namespace

SetupMemoryStep::SetupMemoryStep(SetupAssistantModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("setup-page-memory");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::memory)), qt(pageSubtitleOf(KORVELSetupStep::memory)), this);
    outer->addWidget(page);
    auto* card = new SetupCard(page);
    page->content()->addWidget(card);

    machine_ = new QLabel;
    machine_->setObjectName("setup-memory-machine");
    card->items()->addWidget(setupLabelledValue(tr("Machine system memory"), machine_, card));
    auto* reserve = new QLabel(tr("4 GiB"));
    reserve->setObjectName("setup-memory-reserve");
    card->items()->addWidget(setupLabelledValue(tr("Protected system reserve"), reserve, card));
    range_ = new QLabel;
    range_->setObjectName("setup-memory-range");
    card->items()->addWidget(setupLabelledValue(tr("Permitted range"), range_, card));
    card->items()->addWidget(setupDivider(card));

    // Field, unit and button share one parent widget so that refresh can disable them with a
    // single call while a budget is being applied.
    budgetRow_ = new QWidget(card);
    auto* row = new QHBoxLayout(budgetRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    field_ = new QLineEdit(budgetRow_);
    field_->setObjectName("setup-memory-budget");
    field_->setAccessibleName(tr("Local memory budget"));
    field_->setPlaceholderText(tr("Local memory budget"));
    field_->setFixedWidth(180);
    row->addWidget(field_);
    row->addWidget(new QLabel(tr("GiB"), budgetRow_));
    useMinimum_ = new QPushButton(tr("Use Minimum"), budgetRow_);
    useMinimum_->setObjectName("setup-memory-use-minimum");
    // In a dialog Qt lets Return press an auto-default button; turning this off keeps Return in
    // the field from replacing the typed budget with the minimum.
    useMinimum_->setAutoDefault(false);
    row->addWidget(useMinimum_);
    row->addStretch(1);
    card->items()->addWidget(budgetRow_);

    auto* status = new QWidget(card);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(8);
    progress_ = new QProgressBar(status);
    // A range of 0 to 0 makes Qt draw a busy indicator; refresh knows only whether a save is
    // running, not how far it has got.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(60, 10);
    statusRow->addWidget(progress_);
    statusSymbol_ = new QLabel(status);
    statusRow->addWidget(statusSymbol_, 0, Qt::AlignTop);
    statusText_ = new QLabel(status);
    statusText_->setWordWrap(true);
    statusRow->addWidget(statusText_, 1);
    card->items()->addWidget(status);

    auto* note = new StyledLabel(tr("This budget is an admission-policy limit, not a live RAM measurement. Exact model and request "
                                    "admission remains authoritative when you send."),
                                 KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, card);
    note->setWordWrap(true);
    card->items()->addWidget(note);

    // textEdited fires for user input but not for setText, so refresh can write the draft into the
    // field without sending it back to the model.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setMemoryDraft(text.toStdString()); });
    connect(useMinimum_, &QPushButton::clicked, this, [this] { model_.useMinimumMemory(); });
    refresh();
}

void SetupMemoryStep::refresh() {
    machine_->setText(QString::number(model_.machineMemoryGiB()) + " GiB");
    // The lower bound is fixed text and only the maximum follows the model: a maximum of 28 reads
    // "4–28 GiB".
    range_->setText(QStringLiteral("4–%1 GiB").arg(model_.permittedMaximumGiB()));
    const QString draft = QString::fromStdString(model_.memoryDraft());
    // setText moves the cursor to the end and clears the undo history even when the text is equal.
    // With the draft "16" and the cursor after the 1, skipping the call lets the user go on typing
    // there.
    if (field_->text() != draft) field_->setText(draft);
    budgetRow_->setEnabled(!model_.isApplyingMemoryBudget());

    const SetupAssistantModel::MemoryStatus status = model_.memoryStatus();
    const bool applying = status.kind == SetupAssistantModel::MemoryStatus::Kind::applying;
    progress_->setVisible(applying);
    statusSymbol_->setVisible(!applying);
    const QColor tone = toneOf(status.kind, palette());
    // While applying, the hidden symbol keeps its former picture; the next status of another kind
    // assigns a new one.
    if (!applying) SymbolIcon::assign(*statusSymbol_, status.symbol, 16, tone);
    statusText_->setText(QString::fromStdString(status.text));
    statusText_->setObjectName(status.identifier.empty() ? QStringLiteral("setup-memory-status") : QString::fromStdString(status.identifier));
    // Starting from the label's own palette changes the text colour and leaves its other colours
    // as they are.
    QPalette textPalette = statusText_->palette();
    textPalette.setColor(QPalette::WindowText, applying ? palette().color(QPalette::WindowText) : tone);
    statusText_->setPalette(textPalette);
}

}  // namespace korvel

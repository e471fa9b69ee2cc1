/*
 * Builds the model roles page once in the constructor and afterwards changes it in place.
 * `refresh` asks the model for one card snapshot and copies it into the existing widgets, showing
 * or hiding each part as the snapshot says. Button clicks go straight to the model and touch no
 * widget here, so the page follows a click when `refresh` next runs. The memory figures are the
 * one part that is rebuilt, and `shownDetails_` remembers what was last built so that equal
 * figures leave the lines alone.
 */
#include "Views/Setup/SetupVerifyStep.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "Application/Setup/KORVELSetupStep.h"
#include "Application/Setup/KORVELSetupStepPresentation.h"
#include "Views/Setup/SetupPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Size the test row's icon is drawn at. Its column is twice as wide, 40, for the icon and the
// progress bar alike.
constexpr int iconSize = 20;

// Buttons side by side while they fit the row's width, else one under the other; leading in both.
class FittingRow final : public QWidget {
public:
    explicit FittingRow(QWidget* parent) : QWidget(parent), layout_(new QBoxLayout(QBoxLayout::LeftToRight, this)) {
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(8);
        // The row may be narrower than its buttons side by side: it stacks them then.
        layout_->setSizeConstraint(QLayout::SetNoConstraint);
        // Vertically Fixed takes the height from `sizeHint`, which follows the current direction.
        // Horizontally Preferred lets the row shrink to `minimumSizeHint`, below the width of its
        // buttons side by side.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // Records the widget as well as laying it out, because the width sums below run over
    // `widgets_`. A widget put into the layout directly would be missed when the row decides
    // whether to stack.
    void add(QWidget* widget) {
        widgets_.push_back(widget);
        layout_->addWidget(widget, 0, Qt::AlignLeft | Qt::AlignVCenter);
    }
    bool isHorizontal() const { return layout_->direction() == QBoxLayout::LeftToRight; }
    // The narrowest useful width is that of the widest single button, since the row can stack.
    // Buttons 150 and 140 wide give 150, not 298; reporting the side by side width would keep a
    // parent layout from making the row narrow enough to stack.
    QSize minimumSizeHint() const override {
        int widest = 0;
        int tallest = 0;
        for (const QWidget* widget : widgets_) {
            widest = std::max(widest, widget->sizeHint().width());
            tallest = std::max(tallest, widget->sizeHint().height());
        }
        return {widest, tallest};
    }
    QSize sizeHint() const override { return layout_->sizeHint(); }

protected:
    // Picks the direction from the new width and the buttons' size hints, not from the layout's
    // own hint, which changes with the direction and would make the choice depend on the previous
    // one.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        int needed = 0;
        for (const QWidget* widget : widgets_) needed += widget->sizeHint().width();
        // One gap fewer than there are widgets, and no negative gap for an empty row. Widths 150
        // and 140 with spacing 8 need 298: a row 298 wide stays horizontal, one 297 wide stacks.
        needed += layout_->spacing() * std::max(0, static_cast<int>(widgets_.size()) - 1);
        const auto direction = event->size().width() >= needed ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        // Stopping here when nothing changes keeps `updateGeometry` from asking for a new layout
        // pass on every resize.
        if (direction == layout_->direction()) return;
        layout_->setDirection(direction);
        // The preferred height differs between the two directions, so the parent layout has to ask
        // for it again.
        updateGeometry();
    }

private:
    QBoxLayout* layout_;
    // In the order added; the widgets are not deleted through this list.
    std::vector<QWidget*> widgets_;
};

// Auto-default is switched off so that, in a dialog, a button does not become the Enter button
// merely by taking focus. That role is left to the one button made default explicitly.
QPushButton* button(const QString& title, const char* name, QWidget* parent) {
    auto* made = new QPushButton(title, parent);
    made->setObjectName(name);
    made->setAutoDefault(false);
    return made;
}

// Changes the text colour through a copy of the label's palette, so its other colours stay as they
// are.
void tint(QLabel& label, const QColor& colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, colour);
    label.setPalette(palette);
}

}  // namespace

// Creates every widget up front, including those that are seldom visible, so that `refresh` can
// write to all of them without null checks. The order in which they are added to `items` is their
// order on the card.
SetupVerifyStep::SetupVerifyStep(SetupAssistantModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("setup-page-modelRoles");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new SetupPage(qt(pageTitleOf(KORVELSetupStep::modelRoles)), qt(pageSubtitleOf(KORVELSetupStep::modelRoles)), this);
    outer->addWidget(page);
    auto* card = new SetupCard(page);
    card->setObjectName("setup-model-roles");
    page->content()->addWidget(card);
    QVBoxLayout* items = card->items();

    auto* heading = new QWidget(card);
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(8);
    auto* headingIcon = new QLabel(heading);
    SymbolIcon::assign(*headingIcon, "arrow.triangle.branch", 18);
    headingRow->addWidget(headingIcon);
    headingRow->addWidget(new StyledLabel(tr("Current Model Roles"), KORVELTextStyle::title2, KORVELFontWeight::bold, StyledLabel::Tone::primary, heading));
    headingRow->addStretch(1);
    items->addWidget(heading);

    default_ = new QLabel;
    default_->setObjectName("setup-default-model");
    // Model names and status texts come from the model object, so they are shown literally. The
    // default text format would render a name that looks like markup.
    default_->setTextFormat(Qt::PlainText);
    items->addWidget(setupLabelledValue(tr("Default"), default_, card));
    fallback_ = new QLabel;
    fallback_->setObjectName("setup-fallback-model");
    fallback_->setTextFormat(Qt::PlainText);
    items->addWidget(setupLabelledValue(tr("Fallback"), fallback_, card));
    divider_ = setupDivider(card);
    items->addWidget(divider_);

    row_ = new QWidget(card);
    auto* rowLayout = new QVBoxLayout(row_);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(12);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    progress_ = new QProgressBar(row_);
    progress_->setObjectName("setup-model-test-progress");
    // An empty range makes the bar a busy indicator: it shows that a test runs, not how far it is.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    // As wide as the icon's column below. `refresh` shows one of the two at a time, and the texts
    // beside them do not shift sideways when they swap.
    progress_->setFixedSize(iconSize * 2, 8);
    icon_ = new QLabel(row_);
    icon_->setObjectName("setup-model-test-icon");
    icon_->setFixedWidth(iconSize * 2);
    top->addWidget(progress_, 0, Qt::AlignTop);
    top->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    name_ = new StyledLabel(QString(), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, row_);
    name_->setObjectName("setup-model-test-name");
    name_->setTextFormat(Qt::PlainText);
    status_ = new QLabel(row_);
    status_->setObjectName("setup-model-test-status");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    texts->addWidget(name_);
    texts->addWidget(status_);
    // The texts take the remaining width, which is also the width the status line wraps to.
    top->addLayout(texts, 1);
    rowLayout->addLayout(top);
    details_ = new QWidget(row_);
    details_->setObjectName("setup-model-test-details");
    detailsLayout_ = new QVBoxLayout(details_);
    detailsLayout_->setContentsMargins(0, 0, 0, 0);
    detailsLayout_->setSpacing(6);
    rowLayout->addWidget(details_);
    cleanupNote_ = new StyledLabel(tr("KORVEL is still checking that the test worker has stopped."), KORVELTextStyle::caption, std::nullopt,
                                   StyledLabel::Tone::secondary, row_);
    cleanupNote_->setObjectName("setup-model-test-cleanup");
    cleanupNote_->setWordWrap(true);
    rowLayout->addWidget(cleanupNote_);
    items->addWidget(row_);

    hint_ = new StyledLabel(tr("Choose an installed model before running Quick Test."), KORVELTextStyle::body, std::nullopt,
                            StyledLabel::Tone::secondary, card);
    hint_->setObjectName("setup-model-test-hint");
    hint_->setWordWrap(true);
    items->addWidget(hint_);

    pending_ = new QWidget(card);
    pending_->setObjectName("setup-verification-pending");
    auto* pendingRow = new QHBoxLayout(pending_);
    pendingRow->setContentsMargins(0, 0, 0, 0);
    pendingRow->setSpacing(6);
    auto* clock = new QLabel(pending_);
    SymbolIcon::assign(*clock, "clock", 14, setupToneColour(SetupAssistantModel::Tone::secondary, *pending_));
    pendingRow->addWidget(clock);
    pendingRow->addWidget(
        new StyledLabel(tr("Local model verification pending"), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, pending_));
    pendingRow->addStretch(1);
    items->addWidget(pending_);

    cancel_ = button(tr("Cancel Quick Test"), "setup-cancel-model-test", card);
    items->addWidget(cancel_, 0, Qt::AlignLeft);
    actions_ = new QWidget(card);
    auto* actions = new QVBoxLayout(actions_);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(10);
    // Created without a title; `refresh` sets it and hides the button while the card offers none.
    run_ = button(QString(), "setup-retry-model-test", actions_);
    run_->setDefault(true);
    actions->addWidget(run_, 0, Qt::AlignLeft);
    auto* recovery = new FittingRow(actions_);
    recovery->setObjectName("setup-model-recovery");
    choose_ = button(tr("Choose Another Model"), "setup-choose-another-model", recovery);
    adjust_ = button(tr("Adjust Local Memory"), "setup-adjust-local-memory", recovery);
    recovery->add(choose_);
    recovery->add(adjust_);
    // Kept as a plain QWidget because FittingRow is local to this source file and the header
    // cannot name it.
    recovery_ = recovery;
    actions->addWidget(recovery_);
    items->addWidget(actions_);

    // Passing `this` as the context ends these connections with the page, so no click reaches a
    // lambda whose page is gone.
    connect(run_, &QPushButton::clicked, this, [this] { model_.runQuickTest(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelQuickTest(); });
    connect(choose_, &QPushButton::clicked, this, [this] { model_.chooseAnotherModel(); });
    connect(adjust_, &QPushButton::clicked, this, [this] { model_.adjustLocalMemory(); });
    // Has to come last, since it writes to the widgets created above.
    refresh();
}

// Reads the card once, so all parts of the page show the same state. Texts are compared before
// they are set, which spares unchanged labels an update. It may be called at any time and as often
// as wanted.
void SetupVerifyStep::refresh() {
    const SetupAssistantModel::ModelRolesCard card = model_.modelRolesCard(QLocale().name().toStdString());
    if (default_->text() != qt(card.defaultModel)) default_->setText(qt(card.defaultModel));
    if (fallback_->text() != qt(card.fallbackModel)) fallback_->setText(qt(card.fallbackModel));
    // The row with its divider and the hint exclude each other. Without a row its widgets keep
    // their last contents, hidden, until a later card brings one.
    divider_->setVisible(card.row.has_value());
    row_->setVisible(card.row.has_value());
    hint_->setVisible(!card.row.has_value());
    if (card.row) {
        const SetupAssistantModel::QuickTestRow& row = *card.row;
        // The object name follows the model under test, so look the row up through `testRow()`
        // instead of a remembered name.
        row_->setObjectName(qt(row.identifier));
        if (name_->text() != qt(row.displayName)) name_->setText(qt(row.displayName));
        progress_->setVisible(row.underTest);
        icon_->setVisible(!row.underTest);
        const QColor iconColour = setupToneColour(row.icon.tone, *icon_);
        // The symbol alone does not tell whether the icon is current, since the same symbol may
        // come in another tone. The tone last drawn is therefore kept as a property on the label.
        // Before the first assignment that property is unset and differs from any tone, so the
        // icon is drawn.
        if (!row.underTest && (SymbolIcon::symbolOf(*icon_) != qt(row.icon.symbol) || icon_->property("korvelTone") != static_cast<int>(row.icon.tone))) {
            SymbolIcon::assign(*icon_, row.icon.symbol, iconSize, iconColour);
            icon_->setProperty("korvelTone", static_cast<int>(row.icon.tone));
        }
        if (status_->text() != qt(row.status.text)) status_->setText(qt(row.status.text));
        tint(*status_, setupToneColour(row.status.tone, *row_));
        // The row reads as one element: the model and what its test says.
        row_->setAccessibleName(qt(row.displayName));
        row_->setAccessibleDescription(qt(row.status.text));
        // Lines are rebuilt when the figures differ from those last built. `shownDetails_` starts
        // empty, matching the empty layout, so a first row without figures builds nothing.
        if (row.details != shownDetails_) {
            while (QLayoutItem* item = detailsLayout_->takeAt(0)) {
                // A layout item does not own its widget, so both are deleted, the widget first
                // because it is reached through the item. Deleting the line also deletes its two
                // labels.
                delete item->widget();
                delete item;
            }
            for (const auto& detail : row.details) {
                auto* line = new QWidget(details_);
                auto* layout = new QHBoxLayout(line);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->setSpacing(12);
                auto* label = new StyledLabel(qt(detail.label), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, line);
                label->setObjectName("setup-model-test-detail-label");
                // A common minimum width lines the values up in a column, as long as no label
                // needs more.
                label->setMinimumWidth(220);
                auto* value = new StyledLabel(qt(detail.value), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, line);
                value->setObjectName("setup-model-test-detail-value");
                value->setAccessibleName(qt(detail.label));
                layout->addWidget(label);
                layout->addWidget(value);
                layout->addStretch(1);
                detailsLayout_->addWidget(line);
            }
            // Must be updated together with the lines, or the next comparison would be made
            // against figures that are not on the page.
            shownDetails_ = row.details;
        }
        details_->setVisible(!row.details.empty());
        cleanupNote_->setVisible(row.showsCleanupNote);
    }
    pending_->setVisible(card.verificationPending);
    cancel_->setVisible(card.showsCancel);
    // Cancel and the other actions take turns: while Cancel shows, the run button and both
    // recovery buttons are hidden with their container.
    actions_->setVisible(!card.showsCancel);
    // Without a title just the run button goes; the recovery buttons in the same container stay.
    run_->setVisible(card.runButtonTitle.has_value());
    if (card.runButtonTitle && run_->text() != qt(*card.runButtonTitle)) run_->setText(qt(*card.runButtonTitle));
}

// Reads the texts back from the labels instead of from `shownDetails_`, so the result is what the
// page holds. A label "Used" with the value "6 GiB" gives "Used: 6 GiB". The object names must
// match those set in `refresh`, or the line is left out.
std::vector<QString> SetupVerifyStep::detailTexts() const {
    std::vector<QString> texts;
    for (int index = 0; index < detailsLayout_->count(); ++index) {
        const QWidget* line = detailsLayout_->itemAt(index)->widget();
        if (line == nullptr) continue;
        const auto* label = line->findChild<QLabel*>("setup-model-test-detail-label");
        const auto* value = line->findChild<QLabel*>("setup-model-test-detail-value");
        if (label != nullptr && value != nullptr) texts.push_back(label->text() + ": " + value->text());
    }
    return texts;
}

// The cast holds because the constructor assigns a FittingRow to `recovery_` and nothing else does
// so later.
bool SetupVerifyStep::recoveryIsHorizontal() const { return static_cast<const FittingRow*>(recovery_)->isHorizontal(); }

// Follows the order on the card, top to bottom. Hidden buttons are included, so the list is the
// same in every state.
std::vector<QWidget*> SetupVerifyStep::focusChain() const { return {cancel_, run_, choose_, adjust_}; }

}  // namespace korvel

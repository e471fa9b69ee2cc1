/*
 * Shows a picker model as a labelled pop-up with three optional notes, and passes picks back to
 * that model. Notices from the observation bridge and from the model's subscriptions both lead to
 * scheduleRefresh(), and refresh() then rereads the whole state rather than applying single
 * changes. The constructor builds the row and the first pop-up before it connects these sources
 * and refreshes once. Showing and hiding the widget is passed on to the model, as is its
 * destruction.
 */
#include "Views/Companion/CompanionModelPicker.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/PostOnce.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ComposerPopUpButton.h"

namespace korvel {

namespace {

const QColor issueOrange(0xE0, 0x7B, 0x00);

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

CompanionModelPicker::CompanionModelPicker(WorkspaceModel& model, CompanionDesktopState& state, std::optional<CompanionCharacter> character,
                                           const QString& title, const QString& accessibilityID, QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<CompanionModelPickerModel>(model, state, character)),
      title_(title),
      accessibilityID_(accessibilityID),
      bridge_(new ObservationBridge(model.registrar(), this)),
      row_(new QHBoxLayout),
      unavailable_(StyledLabel::secondaryCaption(QString(), this)),
      issueRow_(new QWidget(this)),
      issueText_(new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, issueRow_)),
      busy_(StyledLabel::secondaryCaption(QString(), this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
    auto* label = new StyledLabel(title, KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, this);
    // Plain text keeps a title that happens to contain markup from being rendered as rich text;
    // the notes below are set the same way.
    label->setTextFormat(Qt::PlainText);
    row_->addWidget(label);
    stack->addLayout(row_);
    // The label has to be in the row already, because the first pop-up is inserted at index 1,
    // right after it.
    replacePopUp();
    label->setBuddy(popUp_);

    unavailable_->setTextFormat(Qt::PlainText);
    stack->addWidget(unavailable_);

    issueRow_->setObjectName(accessibilityID + "-issue");
    auto* issueLine = new QHBoxLayout(issueRow_);
    issueLine->setContentsMargins(0, 0, 0, 0);
    issueLine->setSpacing(6);
    auto* symbol = new QLabel(issueRow_);
    SymbolIcon::assign(*symbol, "exclamationmark.triangle", 14, issueOrange);
    // The symbol keeps its size and sits at the top, so it stays beside the first line when the
    // issue text wraps.
    symbol->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    issueLine->addWidget(symbol, 0, Qt::AlignTop);
    issueText_->setTextFormat(Qt::PlainText);
    issueText_->setWordWrap(true);
    QPalette orange = issueText_->palette();
    orange.setColor(QPalette::WindowText, issueOrange);
    issueText_->setPalette(orange);
    issueLine->addWidget(issueText_, 1);
    stack->addWidget(issueRow_);

    busy_->setObjectName(accessibilityID + "-busy");
    busy_->setTextFormat(Qt::PlainText);
    stack->addWidget(busy_);

    connect(bridge_, &ObservationBridge::changed, this, [this] { scheduleRefresh(); });
    subscriptions_ = model_->subscribe([this] { scheduleRefresh(); });
    refresh();
}

CompanionModelPicker::~CompanionModelPicker() {
    // The subscriptions go first, so a change announced while the model hides cannot queue a
    // refresh on a picker being destroyed.
    subscriptions_.clear();
    model_->hide();
}

void CompanionModelPicker::scheduleRefresh() {
    // Both sources of change share refreshQueued_, so a burst of notices ends in one refresh.
    postOnce(this, refreshQueued_, [this] { refresh(); });
}

// The pop-up belongs to one character: another character gets a control of its own, so a list
// left open or a deferred pick of the old one never reaches the new character.
void CompanionModelPicker::replacePopUp() {
    int index = 1;
    if (popUp_ != nullptr) {
        // The new control takes the old one's place in the row, so the index is read before the
        // old one is removed.
        index = row_->indexOf(popUp_);
        row_->removeWidget(popUp_);
        popUp_->coordinator().detach();
        popUp_->hide();
        // Deletion waits for the event loop, since the replacement may be running inside a call
        // that came from the old control.
        popUp_->deleteLater();
    }
    ComposerPopUpButton::Configuration configuration;
    // This first configuration carries just the pick handler; refresh() supplies the options,
    // selection and labels.
    configuration.onSelect = [this](const std::string& id) { return model_->select(id); };
    popUp_ = new ComposerPopUpButton(configuration, this);
    popUp_->setMinimumWidth(180);
    popUp_->setMaximumWidth(QWIDGETSIZE_MAX);
    popUp_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Remembers whom this control was made for; refresh() compares it with the model's current
    // character to decide on a replacement.
    popUpCharacter_ = model_->effectiveCharacter();
    row_->insertWidget(index, popUp_, 1);
}

void CompanionModelPicker::refresh() {
    // The model is read inside the tracked call, so that the bridge can report a later change to
    // what was read here.
    bridge_->track([this] {
        // Replacement comes before the configuration is applied, so the new control receives the
        // options and the old one is left alone.
        if (popUpCharacter_ != model_->effectiveCharacter()) replacePopUp();
        ComposerPopUpButton::Configuration configuration;
        for (const CompanionModelPickerModel::Entry& entry : model_->entries()) configuration.options.push_back({entry.id, entry.title});
        configuration.selectedID = model_->selectedID();
        configuration.placeholder = model_->placeholder();
        configuration.accessibilityLabel = title_.toStdString();
        configuration.accessibilityIdentifier = accessibilityID_.toStdString();
        configuration.isEnabled = model_->isEnabled();
        // The configuration is built from scratch on each refresh, so the pick handler has to be
        // set again.
        configuration.onSelect = [this](const std::string& id) { return model_->select(id); };
        popUp_->update(configuration);
        popUp_->setToolTip(qt(model_->help()));

        const std::optional<std::string> unavailable = model_->unavailableNote();
        // A missing note clears the text as well as hiding the label, so no stale wording remains;
        // the issue and busy notes follow the same pattern.
        unavailable_->setText(qt(unavailable.value_or(std::string())));
        unavailable_->setVisible(unavailable.has_value());
        const std::optional<std::string> issue = model_->issue();
        issueText_->setText(qt(issue.value_or(std::string())));
        issueRow_->setAccessibleName(issueText_->text());
        issueRow_->setVisible(issue.has_value());
        const std::optional<std::string> busy = model_->busyNote();
        busy_->setText(qt(busy.value_or(std::string())));
        busy_->setVisible(busy.has_value());
        // A refresh while visible tells the model again that it is shown. During the constructor's
        // refresh the widget is not visible yet, so that start is left to showEvent().
        if (isVisible()) model_->show();
    });
}

void CompanionModelPicker::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when the window is minimised or
    // restored. They are ignored here and in hideEvent(), so the model follows explicit showing
    // and hiding.
    if (!event->spontaneous()) model_->show();
}

void CompanionModelPicker::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) model_->hide();
}

}  // namespace korvel

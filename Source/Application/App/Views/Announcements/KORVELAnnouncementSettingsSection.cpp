/*
 * Builds the announcements card of the settings window and keeps it in step with its model. The
 * changeable parts are written by refresh(), which reads the model inside a tracking scope and
 * then tells two bridges, one on the coordinator's registrar and one on the model's, which
 * properties it read. A change reported by either bridge runs refresh() again. Clicks go to the
 * model, and the state that results comes back by the same path.
 */
#include "Views/Announcements/KORVELAnnouncementSettingsSection.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <set>
#include <string_view>

#include "Application/Announcements/KORVELAnnouncementSettingsModel.h"
#include "Views/Settings/AdaptiveGridLayout.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/WrappingCheckBox.h"

namespace korvel {

namespace {

using Model = KORVELAnnouncementSettingsModel;

// A line in the secondary caption style that wraps to the width it is given.
StyledLabel* captionLine(const char* identifier, QWidget* parent) {
    auto* label = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, parent);
    label->setObjectName(identifier);
    label->setWordWrap(true);
    // Plain text keeps tag-like characters in a message literal, where QLabel's automatic
    // detection could treat them as formatting.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One action at its natural width, leading-aligned in the width the actions layout gives it.
QWidget* actionCell(std::initializer_list<QWidget*> widgets, int spacing, QWidget* parent) {
    auto* cell = new QWidget(parent);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    // The buttons and the progress bar are created without a parent. Adding them to this layout
    // makes the cell their parent, which actionsInOneRow() relies on.
    for (QWidget* widget : widgets) row->addWidget(widget, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return cell;
}

}  // namespace

KORVELAnnouncementSettingsSection::KORVELAnnouncementSettingsSection(KORVELAnnouncementCoordinator& coordinator, QWidget* parent)
    : QWidget(parent), model_(Model::make(coordinator)) {
    setObjectName("announcement-settings-section");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    card_ = new SettingsSectionCard(tr(Model::title), this);
    outer->addWidget(card_);
    outer->addStretch(1);
    QVBoxLayout* items = card_->items();

    automaticChecksRow_ = new WrappingCheckBox(tr(Model::automaticChecksLabel), card_);
    automaticChecks_ = automaticChecksRow_->checkBox();
    automaticChecks_->setObjectName("announcements-automatic-checks");
    // clicked is emitted for the user's clicks and not for setChecked(), so refresh() cannot send
    // the model's own value back to it.
    connect(automaticChecks_, &QCheckBox::clicked, this, [this](bool checked) { model_->setAutomaticChecksEnabled(checked); });
    items->addWidget(automaticChecksRow_);

    explanation_ = captionLine("announcements-explanation", card_);
    items->addWidget(explanation_);

    actions_ = new QWidget(card_);
    actions_->setObjectName("announcements-actions");
    actionsLayout_ = new AdaptiveGridLayout(0, actionSpacing, actions_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    // With the column limit below, this leaves two arrangements: all three actions in one row, or
    // one under another, but not two and one.
    actionsLayout_->setKeepsOneRowWhileItFits(true);
    actionsLayout_->setMaximumColumns(1);
    // "&&": a lone ampersand would mark a mnemonic and vanish from the text.
    openHistory_ = new QPushButton(tr(Model::openHistoryLabel).replace(QLatin1Char('&'), QStringLiteral("&&")));
    openHistory_->setObjectName("announcements-open-history");
    connect(openHistory_, &QPushButton::clicked, this, [this] { model_->openHistory(); });
    checkNow_ = new QPushButton(tr(Model::checkNowLabel));
    checkNow_->setObjectName("announcements-check-now");
    connect(checkNow_, &QPushButton::clicked, this, [this] { model_->checkNow(); });
    progress_ = new QProgressBar;
    progress_->setObjectName("announcements-check-progress");
    // A minimum and maximum of 0 put QProgressBar in its busy state, which shows activity without
    // a known share of work done.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(48);
    // The bar draws no text, so this name is what a screen reader can announce.
    progress_->setAccessibleName(tr("Checking for announcements"));
    clearMedia_ = new QPushButton(tr(Model::clearMediaCacheLabel));
    clearMedia_->setObjectName("announcements-clear-media-cache");
    connect(clearMedia_, &QPushButton::clicked, this, [this] {
        model_->clearMediaCache();
        // Disabled at once, before a second click can arrive.
        refresh();
    });
    actionsLayout_->addWidget(actionCell({openHistory_}, 0, actions_));
    actionsLayout_->addWidget(actionCell({checkNow_, progress_}, progressSpacing, actions_));
    actionsLayout_->addWidget(actionCell({clearMedia_}, 0, actions_));
    items->addWidget(actions_);

    status_ = captionLine("announcements-status", card_);
    persistence_ = captionLine("announcements-persistence", card_);
    outcome_ = captionLine("announcements-outcome", card_);
    items->addWidget(status_);
    items->addWidget(persistence_);
    items->addWidget(outcome_);

    // Both bridges start without property names; the refresh() that ends the constructor gives
    // them their first set.
    coordinatorBridge_ = new ObservationBridge(coordinator.registrar, this);
    connect(coordinatorBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    modelBridge_ = new ObservationBridge(model_->registrar, this);
    connect(modelBridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    refresh();
}

// Members are destroyed before the QWidget base deletes its children, so the bridge has to be
// deleted by hand to go before model_. This is allowed for a child object, which takes itself off
// its parent's list.
KORVELAnnouncementSettingsSection::~KORVELAnnouncementSettingsSection() {
    // The bridge goes while the model's registrar, which `model_` may hold last, still exists.
    delete modelBridge_;
}

// Compares the cells, because a button's own y is relative to its cell. The first and the last are
// enough, since stacking puts the last one lower. The answer reflects the most recent layout pass,
// so it means nothing before the first.
bool KORVELAnnouncementSettingsSection::actionsInOneRow() const {
    return openHistory_->parentWidget()->y() == clearMedia_->parentWidget()->y();
}

void KORVELAnnouncementSettingsSection::refresh() {
    const Model& model = *model_;
    // One tracking scope for both registrars: each bridge observes the names read, and only its
    // own registrar's properties ever notify it.
    std::set<std::string_view> read;
    {
        // The scope closes before the bridges are updated, so the set holds the reads of this pass
        // alone. A model value shown by the card must be read inside it, or its changes will not
        // bring a refresh.
        ObservationTracking tracking;
        {
            // Setting the box from the model is not a user's choice, so its signals are held back.
            // The inner braces end the blocking straight after setChecked().
            const QSignalBlocker blocker(automaticChecks_);
            automaticChecks_->setChecked(model.automaticChecksEnabled());
        }
        automaticChecks_->setEnabled(model.canToggleAutomaticChecks());
        // The explanation is a source text looked up in the translations, and tr() returns it
        // unchanged when there is none. The messages below skip that lookup.
        explanation_->setText(tr(model.explanation().c_str()));
        openHistory_->setEnabled(model.canOpenHistory());
        checkNow_->setEnabled(model.canCheckNow());
        progress_->setVisible(model.showsCheckProgress());
        clearMedia_->setEnabled(model.canClearMediaCache());
        status_->setText(qt(model.statusMessage()));
        const std::optional<std::string> persistence = model.persistenceMessage();
        // When the message goes away the line is hidden, so the layout closes the gap, and
        // emptied, so no old text is left in it. The outcome line works the same way.
        persistence_->setVisible(persistence.has_value());
        persistence_->setText(persistence ? qt(*persistence) : QString());
        const std::optional<std::string> outcome = model.outcomeText();
        outcome_->setVisible(outcome.has_value());
        outcome_->setText(outcome ? qt(*outcome) : QString());
        read = tracking.accessedProperties();
    }
    // The set is handed over after each pass, because which properties are read can differ with
    // the model's state.
    coordinatorBridge_->observe(read);
    modelBridge_->observe(read);
}

}  // namespace korvel

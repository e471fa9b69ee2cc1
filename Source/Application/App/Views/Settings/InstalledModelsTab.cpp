/*
 * Builds the Models tab once as a column of cards, then keeps it in step with the presentation it
 * owns. The constructor creates the widgets and hands `refresh` to the presentation as its
 * `changed` callback. From then on `refresh` switches between the empty card and the three model
 * cards and pushes new values into the widgets already there. If the ordered ids of the installed
 * models differ from those on screen, `rebuildSummaries` replaces the list. User actions travel
 * back into the presentation through callbacks, and a removal first waits for the answer to an
 * alert.
 */
#include "Views/Settings/InstalledModelsTab.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Settings/InstalledModelSummaryView.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ComposerPopUpButton.h"

namespace korvel {

namespace {

using Presentation = InstalledModelsPresentation;

// Read at each call, in Qt's form such as "en_GB", so the next redraw or removal message follows a
// changed default locale.
std::string currentLocale() { return QLocale().name().toStdString(); }

StyledLabel* caption(std::string_view text, QWidget* parent) { return StyledLabel::secondaryCaption(qt(text), parent); }

// Shared by the first build in `picker` and the later updates in `refresh`, so both map the same
// fields. The pop-up is taken by value because its strings and callback are moved out of it.
ComposerPopUpButton::Configuration configurationOf(Presentation::PopUp popUp) {
    ComposerPopUpButton::Configuration configuration;
    for (auto& option : popUp.options) configuration.options.push_back({std::move(option.id), std::move(option.title)});
    configuration.selectedID = std::move(popUp.selectedID);
    configuration.placeholder = std::move(popUp.placeholder);
    configuration.accessibilityLabel = std::move(popUp.accessibilityLabel);
    configuration.accessibilityIdentifier = std::move(popUp.accessibilityIdentifier);
    configuration.onSelect = std::move(popUp.onSelect);
    return configuration;
}

// The width is an upper limit, so the button may be narrower. Strong focus accepts Tab as well as
// a click, and `rebuildSummaries` starts its tab chain at one of these buttons.
ComposerPopUpButton* picker(Presentation::PopUp popUp, QWidget* parent) {
    auto* button = new ComposerPopUpButton(configurationOf(std::move(popUp)), parent);
    button->setMaximumWidth(Presentation::popUpMaximumWidth);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

}  // namespace

// The alerts passed in are not owned and must outlive the tab, because `presentPendingRemoval`
// uses them long after construction.
InstalledModelsTab::InstalledModelsTab(std::unique_ptr<Presentation> presentation, KORVELAlertPresenting* alerts, QWidget* parent)
    : QWidget(parent), presentation_(std::move(presentation)), alerts_(alerts) {
    setObjectName("installed-models-settings");
    // After this step `alerts_` is set in both cases, so later code uses it without a null check;
    // `ownAlerts_` holds just the ownership.
    if (alerts_ == nullptr) {
        ownAlerts_ = std::make_unique<AlertPresenter>(this);
        alerts_ = ownAlerts_.get();
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // Asked once, so the card's existence is fixed for the life of the tab. Without it
    // `pendingRow_` stays null, which is why `refresh` tests that pointer.
    if (presentation_->showsVerificationCard()) {
        verificationCard_ = new SettingsSectionCard(tr("Local model verification"), this);
        verificationCard_->setObjectName("local-model-verification");
        pendingRow_ = new QWidget(verificationCard_);
        pendingRow_->setObjectName("local-model-verification-pending");
        auto* pending = new QHBoxLayout(pendingRow_);
        pending->setContentsMargins(0, 0, 0, 0);
        pending->setSpacing(6);
        auto* clock = new QLabel(pendingRow_);
        SymbolIcon::assign(*clock, "clock", 14, palette().color(QPalette::PlaceholderText));
        pending->addWidget(clock);
        pending->addWidget(new StyledLabel(tr("Local model verification pending"), KORVELTextStyle::body, std::nullopt,
                                           StyledLabel::Tone::secondary, pendingRow_),
                           1);
        verificationCard_->items()->addWidget(pendingRow_);
        auto* verify = new QPushButton(tr("Verify Local Model\u2026"), verificationCard_);
        verify->setObjectName("settings-verify-local-model");
        // In a dialog, Qt can let Enter press an auto-default button; turning this off keeps Enter
        // from starting the verification by accident.
        verify->setAutoDefault(false);
        auto* verifyRow = new QHBoxLayout;
        verifyRow->addWidget(verify);
        verifyRow->addStretch(1);
        verificationCard_->items()->addLayout(verifyRow);
        connect(verify, &QPushButton::clicked, this, [this] { presentation_->openLocalModelVerification(); });
        column->addWidget(verificationCard_);
    }

    // This card and the three below are created whatever is installed. `refresh` merely shows or
    // hides them, and so needs no null checks for them.
    emptyCard_ = new SettingsSectionCard(tr("Installed models"), this);
    emptyCard_->setObjectName("installed-models-empty");
    auto* emptyState = new QWidget(emptyCard_);
    auto* empty = new QVBoxLayout(emptyState);
    empty->setContentsMargins(0, 12, 0, 12);
    empty->setSpacing(8);
    auto* box = new QLabel(emptyState);
    SymbolIcon::assign(*box, "shippingbox", 32, palette().color(QPalette::PlaceholderText));
    empty->addWidget(box, 0, Qt::AlignHCenter);
    auto* emptyTitle = new StyledLabel(tr("No Installed Models"), KORVELTextStyle::title3, KORVELFontWeight::semibold,
                                       StyledLabel::Tone::primary, emptyState);
    empty->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    auto* emptyText = new StyledLabel(tr("Install a validated model from Model Catalogue before choosing a Session Default."),
                                      KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, emptyState);
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyText);
    auto* openCatalogue = new QPushButton(tr("Open Model Catalogue"), emptyState);
    openCatalogue->setObjectName("open-model-catalogue-from-models");
    openCatalogue->setAutoDefault(false);
    empty->addWidget(openCatalogue, 0, Qt::AlignHCenter);
    emptyCard_->items()->addWidget(emptyState);
    // The signal is passed on as it is: the tab does not know the page around it, and its listener
    // has to change the page.
    connect(openCatalogue, &QPushButton::clicked, this, &InstalledModelsTab::catalogueRequested);
    column->addWidget(emptyCard_);

    defaultCard_ = new SettingsSectionCard(tr("Session Default"), this);
    defaultCard_->setObjectName("session-default-model");
    defaultPicker_ = picker(presentation_->defaultPopUp(), defaultCard_);
    defaultCard_->items()->addWidget(defaultPicker_, 0, Qt::AlignLeft);
    defaultCard_->items()->addWidget(caption(Presentation::defaultNote, defaultCard_));
    column->addWidget(defaultCard_);

    fallbackCard_ = new SettingsSectionCard(tr("Fallback Model"), this);
    fallbackCard_->setObjectName("fallback-model");
    fallbackPicker_ = picker(presentation_->fallbackPopUp(), fallbackCard_);
    fallbackCard_->items()->addWidget(fallbackPicker_, 0, Qt::AlignLeft);
    fallbackCard_->items()->addWidget(caption(Presentation::fallbackNote, fallbackCard_));
    column->addWidget(fallbackCard_);

    installedCard_ = new SettingsSectionCard(tr("Installed models"), this);
    installedCard_->setObjectName("installed-models-summary");
    // The summaries sit in a widget of their own, which `rebuildSummaries` finds again through the
    // layout's `parentWidget` and uses as their parent.
    auto* list = new QWidget(installedCard_);
    summaryList_ = new QVBoxLayout(list);
    summaryList_->setContentsMargins(0, 0, 0, 0);
    summaryList_->setSpacing(InstalledModelSummaryView::spacing);
    installedCard_->items()->addWidget(list);
    column->addWidget(installedCard_);
    // The stack of tabs is as tall as its tallest page: the cards keep their own heights.
    column->addStretch(1);

    // Set last, because `refresh` dereferences the cards and pickers created above. The first call
    // fills in visibility and the list of summaries.
    presentation_->changed = [this] { refresh(); };
    refresh();
}

// The callback captures `this`. Clearing it before the members are destroyed keeps a late change
// from running `refresh` on a tab that is going away.
InstalledModelsTab::~InstalledModelsTab() { presentation_->changed = nullptr; }

// The pointer stays owned by the widget tree and is good until the next rebuild, which deletes the
// view even if its model is still installed.
QWidget* InstalledModelsTab::summary(const std::string& modelID) const {
    const auto found = summaries_.find(modelID);
    return found == summaries_.end() ? nullptr : found->second;
}

void InstalledModelsTab::refresh() {
    if (pendingRow_ != nullptr) pendingRow_->setVisible(presentation_->isVerificationPending());
    const bool isEmpty = presentation_->isEmpty();
    emptyCard_->setVisible(isEmpty);
    defaultCard_->setVisible(!isEmpty);
    fallbackCard_->setVisible(!isEmpty);
    installedCard_->setVisible(!isEmpty);
    // The pickers are updated even while their cards are hidden, so they are current when the
    // first model is installed.
    defaultPicker_->update(configurationOf(presentation_->defaultPopUp()));
    fallbackPicker_->update(configurationOf(presentation_->fallbackPopUp()));
    defaultPicker_->setMaximumWidth(Presentation::popUpMaximumWidth);
    fallbackPicker_->setMaximumWidth(Presentation::popUpMaximumWidth);

    const std::vector<Presentation::Summary> summaries = presentation_->summaries(currentLocale());
    std::vector<std::string> ids;
    for (const auto& s : summaries) ids.push_back(s.model.id);
    // The comparison includes order: {a, b} against {b, a} rebuilds, while the same ids in the
    // same order are updated in place.
    if (ids != summaryIDs_) {
        rebuildSummaries(summaries);
        // The new views were constructed from these same summaries, so displaying them again would
        // add nothing.
        return;
    }
    // Equal id lists mean that `rebuildSummaries` has stored an entry for each id here, so `at`
    // does not throw.
    for (const auto& s : summaries) summaries_.at(s.model.id)->display(s);
}

void InstalledModelsTab::rebuildSummaries(const std::vector<Presentation::Summary>& summaries) {
    // Later, not now: a summary's own button may be what led here.
    for (QWidget* item : summaryItems_) {
        // `removeWidget` leaves the item a visible child of the list. Hiding it takes it off the
        // screen at once, while the deletion waits for the event loop.
        summaryList_->removeWidget(item);
        item->hide();
        item->deleteLater();
    }
    // These three containers describe the same widgets and must be cleared together, or a lookup
    // could return a view that is due for deletion.
    summaryItems_.clear();
    summaries_.clear();
    summaryIDs_.clear();
    QWidget* list = summaryList_->parentWidget();
    // Each view gets its own copy of these handlers. They capture the tab and not a view, so they
    // do not depend on the views being replaced.
    InstalledModelSummaryView::Handlers handlers;
    handlers.setAsDefault = [this](const CuratedModel& model) { presentation_->setAsDefault(model); };
    handlers.toggleAvailability = [this](const CuratedModel& model) { presentation_->toggleAvailability(model); };
    handlers.remove = [this](const CuratedModel& model) {
        // The request comes first because `presentPendingRemoval` asks the presentation for the
        // pending model and returns without an alert if there is none.
        presentation_->requestRemoval(model);
        presentPendingRemoval();
    };
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        // A rule goes before each summary except the first: three models give two rules and five
        // entries in `summaryItems_`.
        if (i > 0) {
            QFrame* rule = horizontalRule(list);
            summaryList_->addWidget(rule);
            summaryItems_.push_back(rule);
        }
        auto* view = new InstalledModelSummaryView(summaries[i], handlers, list);
        summaryList_->addWidget(view);
        summaryItems_.push_back(view);
        summaries_.emplace(summaries[i].model.id, view);
        summaryIDs_.push_back(summaries[i].model.id);
    }
    // Tab order follows the list: each summary's controls after the pop-ups and those before.
    QWidget* previous = fallbackPicker_;
    for (QWidget* item : summaryItems_) {
        auto* view = qobject_cast<InstalledModelSummaryView*>(item);
        // The rules share this list and fail the cast, so they are left out of the tab chain.
        if (view == nullptr) continue;
        for (QWidget* control : {static_cast<QWidget*>(view->setAsDefaultButton()), static_cast<QWidget*>(view->availabilityButton()),
                                 static_cast<QWidget*>(view->removeButton())}) {
            // Each call links one pair. With models A and B the chain runs from the fallback
            // picker to A's default, availability and remove buttons, then on to B's default
            // button.
            setTabOrder(previous, control);
            previous = control;
        }
    }
}

// Does nothing when no removal is pending. `present` returns the answer, so the pending removal is
// settled before this method returns.
void InstalledModelsTab::presentPendingRemoval() {
    const std::optional<CuratedModel> model = presentation_->pendingRemoval();
    if (!model) return;
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = std::string(Presentation::removalTitle);
    alert.informativeText = presentation_->removalMessage(*model, currentLocale());
    alert.buttons = presentation_->removalButtons();
    alert.defaultButton = Presentation::removalCancelButton;
    // Index 0 must be the removing button in the list from `removalButtons`: it is marked
    // destructive here and tested as the confirmation below.
    alert.destructiveButtons = {0};
    const KORVELAlertResponse answer = alerts_->present(alert);
    if (answer.buttonIndex == 0) {
        presentation_->confirmRemoval();
    } else {
        // An answer other than index 0 counts as a refusal, so the request is dropped and does not
        // stay pending.
        presentation_->dismissRemoval();
    }
}

}  // namespace korvel

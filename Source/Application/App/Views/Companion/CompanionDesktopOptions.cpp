/*
 * Builds the companion panel's row of actions and the options menu at its end. The row's refresh()
 * is the single entry for updates: it reads the view model, fills its own labels and passes the
 * call on to the options button and the notice strip. The menu's items are not part of that pass;
 * they are made anew each time the menu is about to show, from one presentation taken at that
 * moment. Clicks and chosen items go to the view model, except for pausing and resuming, which a
 * dedicated reader button inside the menu takes care of.
 */
#include "Views/Companion/CompanionDesktopOptions.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "Application/Companion/CompanionDesktopViewModel.h"
#include "Views/Companion/CompanionDesktopNotices.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ReaderMessageActions.h"
#include "Views/Workspace/ReaderPauseResumeButton.h"

namespace korvel {

namespace {

using Item = CompanionDesktopViewModel::MenuItem;

// Gives each kind a fixed object name that does not depend on the item's title. The switch has no
// default, so a compiler that checks enum switches can point out a kind added later without a
// name.
QString itemIdentifier(Item::Kind kind) {
    switch (kind) {
        case Item::Kind::pauseResume: return QString::fromLatin1(CompanionDesktopViewModel::pauseResumeIdentifier);
        case Item::Kind::stopReading: return QStringLiteral("companion-stop-reading");
        case Item::Kind::readLatest: return QStringLiteral("companion-read-latest");
        case Item::Kind::openInKORVEL: return QStringLiteral("companion-open-in-korvel");
        case Item::Kind::divider: return {};
        case Item::Kind::settings: return QStringLiteral("companion-options-settings");
        case Item::Kind::hide: return QStringLiteral("companion-hide");
    }
    return {};
}

// Sets the label as text although only the icon is drawn, so that it can be read back, as the tool
// tip of the New Conversation button does. The object name is left to the caller.
QToolButton* iconButton(const QString& label, std::string_view symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setText(label);
    button->setAccessibleName(label);
    SymbolIcon::assign(*button, symbol);
    return button;
}

}  // namespace

// ---- Options menu ----

CompanionDesktopOptionsButton::CompanionDesktopOptionsButton(CompanionDesktopViewModel& view, Executor& clock, QWidget* parent)
    : QToolButton(parent), view_(view), clock_(clock), reader_(readerMessageActions(view.reader())), menu_(new QMenu(this)) {
    setObjectName(QString::fromLatin1(CompanionDesktopViewModel::optionsIdentifier));
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The menu opens on the press itself, without the delay of the default mode, and the button
    // has no click action of its own.
    setPopupMode(QToolButton::InstantPopup);
    setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    setToolTip(QString::fromUtf8(CompanionDesktopViewModel::optionsHelp));
    SymbolIcon::assign(*this, "ellipsis.circle");
    setMenu(menu_);
    // Filling the menu just before it shows means that nothing has to keep its items current while
    // it is closed.
    connect(menu_, &QMenu::aboutToShow, this, [this] { prepareMenu(); });
    refresh();
}

// Updates the title in its three places and leaves the items to prepareMenu().
void CompanionDesktopOptionsButton::refresh() {
    const QString title = qt(view_.optionsTitle());
    setText(title);
    setAccessibleName(title);
    menu_->setTitle(title);
}

void CompanionDesktopOptionsButton::prepareMenu() {
    menu_->clear();
    // One snapshot serves the whole menu: the items are derived from it and each plain action
    // captures a copy. If reading moves on while the menu is open, the chosen item still acts on
    // the state that the user saw.
    displayed_ = view_.presentation();
    const CompanionPresentation displayed = *displayed_;
    for (const Item& item : view_.options(displayed)) {
        switch (item.kind) {
            case Item::Kind::divider: menu_->addSeparator(); continue;
            case Item::Kind::pauseResume: {
                auto* action = new QWidgetAction(menu_);
                action->setObjectName(itemIdentifier(item.kind));
                pauseResume_ = new ReaderPauseResumeButton(reader_, displayed.readingSourceID.value_or(""), item.title,
                                                           CompanionDesktopViewModel::pauseResumeIdentifier, true, clock_, menu_);
                // A click on a widget embedded in a menu does not trigger the action around it, so
                // the menu would stay open without this connection.
                connect(pauseResume_, &QToolButton::clicked, menu_, &QMenu::close);
                // The action owns the button from here on, so the button goes with its action when
                // the next opening clears the menu.
                action->setDefaultWidget(pauseResume_);
                action->setText(pauseResume_->text());
                menu_->addAction(action);
                continue;
            }
            default: break;
        }
        QAction* action = addItem(item.title, item.symbol, item.enabled, itemIdentifier(item.kind));
        // Copied because `item` refers into a list that ends with the loop, while the handler runs
        // later, when the user chooses.
        const Item::Kind kind = item.kind;
        connect(action, &QAction::triggered, this, [this, kind, displayed] { view_.perform(kind, displayed); });
    }
}

// The icon is tinted with this button's text colour at the time of the call; as the menu is
// refilled at each opening, a changed palette shows the next time. The symbol's name is kept as a
// property, since it cannot be read back from the finished icon.
QAction* CompanionDesktopOptionsButton::addItem(const std::string& title, const std::string& symbol, bool enabled, const QString& identifier) {
    QAction* action = menu_->addAction(SymbolIcon::icon(symbol, palette().color(QPalette::WindowText)), qt(title));
    action->setObjectName(identifier);
    action->setProperty(SymbolIcon::symbolProperty, qt(symbol));
    action->setEnabled(enabled);
    return action;
}

// ---- Actions row ----

CompanionDesktopActionsRow::CompanionDesktopActionsRow(CompanionDesktopViewModel& view, Executor& clock, QWidget* parent)
    : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("companion-desktop-actions"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    name_ = new StyledLabel(QString(), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this);
    row->addWidget(name_);
    newConversation_ = iconButton(QStringLiteral("New Conversation"), "square.and.pencil", this);
    newConversation_->setObjectName(QStringLiteral("companion-new-conversation"));
    newConversation_->setToolTip(newConversation_->text());
    connect(newConversation_, &QToolButton::clicked, this, [this] { view_.createConversation(); });
    row->addWidget(newConversation_);
    status_ = new StyledLabel(QString(), KORVELTextStyle::caption2, std::nullopt, StyledLabel::Tone::primary, this);
    status_->setObjectName(QStringLiteral("companion-actions-status"));
    row->addWidget(status_);
    // The label is empty here because it depends on the state of the responses; refresh() at the
    // end of the constructor supplies it.
    toggle_ = iconButton(QString(), "bubble.left", this);
    toggle_->setObjectName(QString::fromLatin1(CompanionDesktopViewModel::responsesToggleIdentifier));
    connect(toggle_, &QToolButton::clicked, this, [this] { view_.toggleResponses(); });
    row->addWidget(toggle_);
    // Takes up the spare width, which keeps the options button at the trailing edge whatever the
    // length of the name and status.
    row->addStretch(1);
    options_ = new CompanionDesktopOptionsButton(view_, clock, this);
    row->addWidget(options_);
    column->addLayout(row);

    notice_ = new CompanionApplicationNotice(view_, this);
    column->addWidget(notice_);

    profileIssue_ = new QWidget(this);
    profileIssue_->setObjectName(QString::fromLatin1(CompanionDesktopViewModel::readingProfileIssueIdentifier));
    auto* issueRow = new QHBoxLayout(profileIssue_);
    issueRow->setContentsMargins(0, 0, 0, 0);
    issueRow->setSpacing(6);
    auto* issueSymbol = new QLabel(profileIssue_);
    SymbolIcon::assign(*issueSymbol, "exclamationmark.triangle", 13);
    issueRow->addWidget(issueSymbol, 0, Qt::AlignTop);
    profileIssueText_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, profileIssue_);
    profileIssueText_->setWordWrap(true);
    issueRow->addWidget(profileIssueText_, 1);
    column->addWidget(profileIssue_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    // Each call places its second widget after its first, so the two pairs chain into New
    // Conversation, toggle, options, the order in which they stand in the row.
    setTabOrder(newConversation_, toggle_);
    setTabOrder(toggle_, options_);
    refresh();
}

void CompanionDesktopActionsRow::refresh() {
    name_->setText(qt(view_.name()));
    // Read once, so that the decision to show the status and the text shown come from the same
    // state.
    const CompanionPresentation presentation = view_.presentation();
    const bool showsStatus = CompanionDesktopViewModel::showsStatusInActions(presentation);
    status_->setText(showsStatus ? qt(presentation.status) : QString());
    status_->setVisible(showsStatus);
    const CompanionDesktopViewModel::ResponsesToggle toggle = view_.responsesToggle();
    // The icon is assigned again when the symbol differs from the last one; label and help are
    // cheap and set on every pass.
    if (toggle.symbol != toggleSymbol_) {
        toggleSymbol_ = toggle.symbol;
        SymbolIcon::assign(*toggle_, toggle.symbol);
    }
    toggle_->setText(qt(toggle.accessibilityLabel));
    toggle_->setAccessibleName(toggle_->text());
    toggle_->setToolTip(qt(toggle.help));
    options_->refresh();
    notice_->refresh();
    const std::optional<std::string> issue = view_.readingProfileIssue();
    // Cleared together with the accessible name when there is no issue, so that the hidden row
    // does not keep an outdated text.
    profileIssueText_->setText(issue ? qt(*issue) : QString());
    profileIssue_->setAccessibleName(profileIssueText_->text());
    profileIssue_->setVisible(issue.has_value());
}

}  // namespace korvel

/*
 * Builds the row of title, rename, project, archive, pin, export and inspector controls, and
 * derives its look from the view model. Clicks change the view's state or call the model, and the
 * view model's change notice then brings the row up to date. Renaming lives in the shared view
 * state as a flag and a draft, so the text field mirrors the draft instead of owning it. Widgets
 * are created once and then shown, hidden or relabelled, and values that are costly or disruptive
 * to set again are compared first.
 */
#include "Views/Workspace/SessionWorkspaceHeader.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

#include "Application/Workspace/WorkspaceModel.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

QToolButton* headerButton(const char* identifier, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(identifier));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// The label is the button's text, visible beside the icon when showsTitle is true. The longer help
// text serves as tooltip and accessible name, so an icon-only button still has a spoken name.
void describe(QToolButton& button, const QString& label, const QString& help, const char* symbol, bool showsTitle) {
    button.setText(label);
    button.setToolTip(help);
    button.setAccessibleName(help);
    button.setToolButtonStyle(showsTitle ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    SymbolIcon::assign(button, symbol);
}

}  // namespace

SessionWorkspaceHeader::SessionWorkspaceHeader(SessionWorkspaceViewModel& view, std::function<void()> exportSession, QWidget* parent)
    : QWidget(parent), view_(view), exportSession_(std::move(exportSession)) {
    setObjectName(QStringLiteral("session-header"));
    auto* row = new QHBoxLayout(this);
    row->setSpacing(8);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("session-title"));
    title_->setTextFormat(Qt::PlainText);
    rename_ = headerButton("rename-session", this);
    describe(*rename_, QStringLiteral("Rename"), QStringLiteral("Rename Session"), "pencil", false);
    titleField_ = new QLineEdit(this);
    titleField_->setObjectName(QStringLiteral("session-title-field"));
    titleField_->setPlaceholderText(QStringLiteral("Session title"));
    titleField_->setAccessibleName(QStringLiteral("Session title"));
    saveRename_ = headerButton("save-session-rename", this);
    describe(*saveRename_, QStringLiteral("Save Rename"), QStringLiteral("Save Session Name"), "checkmark", false);
    project_ = new QLabel(this);
    project_->setObjectName(QStringLiteral("session-project"));
    project_->setTextFormat(Qt::PlainText);
    restore_ = headerButton("restore-session", this);
    describe(*restore_, QStringLiteral("Restore"), QStringLiteral("Restore Session"), "arrow.uturn.backward", true);
    // Left without icon and text here: shownPinned_ starts empty, which differs from both true and
    // false, so the refresh at the end of the constructor describes it.
    pin_ = headerButton("pin-session", this);
    export_ = headerButton("export-session", this);
    describe(*export_, QStringLiteral("Export"), QStringLiteral("Export this Session as Markdown, HTML, or PDF"), "square.and.arrow.up", true);
    // Replaces the long help sentence that describe has just set as the accessible name; the
    // tooltip keeps it.
    export_->setAccessibleName(QStringLiteral("Export"));
    privateMode_ = new PrivateModeButton(view_.model(), false, 8, CompanionHoverLabelEdge::leading, this);
    privateMode_->setObjectName(QStringLiteral("session-private-mode"));
    inspectorToggle_ = headerButton("session-inspector-toggle", this);
    inspectorToggle_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    SymbolIcon::assign(*inspectorToggle_, "sidebar.right");

    row->addWidget(title_);
    row->addWidget(rename_);
    // The field and the stretch further along have the same factor, so while renaming they share
    // the free width. A hidden field takes none, and the stretch alone then pushes the later
    // buttons to the right.
    row->addWidget(titleField_, 1);
    row->addWidget(saveRename_);
    row->addWidget(project_);
    row->addStretch(1);
    row->addWidget(restore_);
    row->addWidget(pin_);
    row->addWidget(export_);
    row->addWidget(privateMode_);
    row->addWidget(inspectorToggle_);

    connect(rename_, &QToolButton::clicked, this, [this] { startRenaming(); });
    connect(saveRename_, &QToolButton::clicked, this, [this] { saveRename(); });
    connect(titleField_, &QLineEdit::returnPressed, this, [this] { saveRename(); });
    // textEdited is sent for typing but not for setText, so refresh can write the draft into the
    // field without coming back here.
    connect(titleField_, &QLineEdit::textEdited, this, [this](const QString& text) { view_.state.titleDraft = text.toStdString(); });
    // The id is read at the time of the click, so the button acts on the Session the view model
    // holds then, not on the one it held at construction.
    connect(restore_, &QToolButton::clicked, this, [this] { view_.model().unarchive(view_.currentSession().id); });
    connect(pin_, &QToolButton::clicked, this, [this] { view_.model().togglePin(view_.currentSession().id); });
    connect(export_, &QToolButton::clicked, this, [this] {
        if (exportSession_) exportSession_();
    });
    connect(inspectorToggle_, &QToolButton::clicked, this, [this] { view_.toggleInspector(); });
    // Subscribed after the widgets exist, because refresh uses nearly all of them without a null
    // check.
    subscription_ = view_.changes().observe([this] { refresh(); });
    restyle();
    refresh();
}

// The draft is filled before refresh, which copies it into the field, and refresh makes the field
// visible before it takes focus. In another order the field could show an older draft, or be
// hidden when asked to take the keyboard. Selecting all lets typing replace the old title.
void SessionWorkspaceHeader::startRenaming() {
    view_.state.titleDraft = view_.currentSession().title;
    view_.state.isRenaming = true;
    refresh();
    titleField_->setFocus(Qt::OtherFocusReason);
    titleField_->selectAll();
}

// Reached from both the save button and Return. The draft is taken from the field before the model
// is called, so a refresh during that call finds field and draft equal and leaves the field alone.
void SessionWorkspaceHeader::saveRename() {
    view_.state.titleDraft = titleField_->text().toStdString();
    view_.model().renameSession(view_.currentSession().id, view_.state.titleDraft);
    view_.state.isRenaming = false;
    refresh();
}

// Runs at construction, around renaming and on each notice from the view model, so it must be
// cheap and must not disturb a title being typed.
void SessionWorkspaceHeader::refresh() {
    const KORVELSession& session = view_.currentSession();
    const bool renaming = view_.state.isRenaming;
    const QString title = QString::fromStdString(session.title);
    title_->setText(title);
    title_->setAccessibleName(title);
    title_->setAccessibleDescription(title);
    title_->setVisible(!renaming);
    rename_->setVisible(!renaming);
    rename_->setEnabled(!session.isArchived);
    titleField_->setVisible(renaming);
    saveRename_->setVisible(renaming);
    // Written when it differs, because setText moves the cursor to the end and drops the selection
    // and undo history. Typing "Plan" has already put "Plan" in the draft, so the notices that
    // follow leave the cursor in place.
    if (renaming && titleField_->text().toStdString() != view_.state.titleDraft) {
        titleField_->setText(QString::fromStdString(view_.state.titleDraft));
    }
    const std::optional<std::string> project = view_.projectName();
    // Without a project the label is hidden and keeps its old text, which is replaced before it is
    // shown again.
    project_->setVisible(project.has_value());
    if (project) {
        project_->setText(QString::fromStdString(*project));
        project_->setAccessibleName(QString::fromStdString("Project " + *project));
    }
    // Restore and pin are opposites of one flag, so one of the two is shown at a time.
    restore_->setVisible(session.isArchived);
    pin_->setVisible(!session.isArchived);
    // Described again only when it flips: the view model changes with every streamed chunk.
    if (shownPinned_ != session.isPinned) {
        shownPinned_ = session.isPinned;
        if (session.isPinned) {
            describe(*pin_, QStringLiteral("Unpin"), QStringLiteral("Unpin Session"), "pin.slash", false);
        } else {
            describe(*pin_, QStringLiteral("Pin"), QStringLiteral("Pin Session"), "pin", false);
        }
    }
    const QString toggle = QString::fromStdString(view_.inspectorToggleTitle());
    // The button's own text serves as the record of what was last applied, so tooltip and
    // accessible name must change along with it.
    if (inspectorToggle_->text() != toggle) {
        inspectorToggle_->setText(toggle);
        inspectorToggle_->setToolTip(toggle);
        inspectorToggle_->setAccessibleName(toggle);
    }
    // Without an export action (the hosts that have none yet) the button stays off.
    export_->setEnabled(!view_.state.isExporting && exportSession_ != nullptr);
}

// Needs the layout, title and project label to exist, so the constructor calls it after building
// the row. The theme's padding is cut to whole pixels, for example 12.5 to 12, and used on all
// four sides.
void SessionWorkspaceHeader::restyle() {
    const KORVELTypography typography = KORVELThemedRoot::typographyFor(this);
    title_->setFont(typography.font(KORVELTextStyle::title2, KORVELFontWeight::bold, KORVELFontVariant::proportional));
    project_->setFont(typography.font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    const int padding = static_cast<int>(KORVELThemedRoot::themeFor(this).panelPadding);
    layout()->setContentsMargins(padding, padding, padding, padding);
}

void SessionWorkspaceHeader::paintEvent(QPaintEvent*) {
    // The theme's surface, with a divider along the bottom.
    QPainter painter(this);
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    painter.fillRect(rect(), theme.surface);
    painter.setPen(theme.border);
    // The bottom of rect() is the last pixel row inside the widget: at a height of 48 the line is
    // drawn at y 47.
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
}

// The typography and theme are looked up for this widget, so they are read again when it gets
// another parent or font. The fonts set in restyle go to the two labels, whose own change events
// do not come back here.
void SessionWorkspaceHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::FontChange) restyle();
}

}  // namespace korvel

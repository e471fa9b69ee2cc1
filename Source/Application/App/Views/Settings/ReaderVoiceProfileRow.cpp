/*
 * Builds the row for one saved voice profile and turns its buttons and menu actions into calls on
 * the page model. The row holds its own copy of the profile, and the actions pass on that copy. It
 * does not update its texts after an action; they change when `refresh` is called with the
 * profile, which also renews the mark for the current one. Two labels share the voice line, and
 * `refresh` shows one of them depending on whether the voice is installed.
 */
#include "Views/Settings/ReaderVoiceProfileRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "Application/Settings/ReaderPageModel.h"
#include "Views/Settings/ReaderSettingsColours.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Starts from the widget's own palette, so the roles other than the text colour keep their values.
void tint(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

}  // namespace

ReaderVoiceProfileCurrentIndicator::ReaderVoiceProfileCurrentIndicator(ReaderPageModel& model, const ReaderVoiceProfile& profile,
                                                                       QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("reader-profile-current");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* icon = new QLabel(this);
    SymbolIcon::assign(*icon, "checkmark.circle.fill", 12, readerSettingsGreen);
    auto* text = new StyledLabel(tr("Current"), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, this);
    tint(*text, readerSettingsGreen);
    row->addWidget(icon);
    row->addWidget(text);
    refresh(profile);
}

// Nothing here watches the Reader, so this must be called after the Reader's values change as well
// as after the profile does.
void ReaderVoiceProfileCurrentIndicator::refresh(const ReaderVoiceProfile& profile) { setVisible(model_.isCurrent(profile)); }

// The labels and buttons start without a parent and get the row as theirs once their layouts join
// the row's layout. The menu is in no layout, so it is given its parent here.
ReaderVoiceProfileRow::ReaderVoiceProfileRow(ReaderPageModel& model, const ReaderVoiceProfile& profile, QWidget* parent)
    : QWidget(parent),
      model_(model),
      profile_(profile),
      name_(new StyledLabel(QString(), KORVELTextStyle::headline)),
      indicator_(new ReaderVoiceProfileCurrentIndicator(model, profile)),
      description_(new StyledLabel(QString(), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary)),
      missingDescription_(new StyledLabel(QString(), KORVELTextStyle::body)),
      values_(new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary)),
      apply_(new QPushButton(tr("Apply"))),
      edit_(new QPushButton(tr("Edit"))),
      manage_(new QPushButton),
      menu_(new QMenu(this)) {
    // The UUID keeps the object names of different rows apart. The names are set once and
    // `refresh` leaves them alone, so a row must stay with the profile id it was built for.
    const QString uuid = qt(profile.id.uuidString());
    setObjectName("reader-profile-" + uuid);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    title->addWidget(name_);
    title->addWidget(indicator_);
    title->addStretch(1);
    texts->addLayout(title);
    // Both labels carry the same object name because they stand for one line. Their colours are
    // fixed here, and `refresh` switches between them by visibility instead of recolouring one.
    for (StyledLabel* line : {description_, missingDescription_}) {
        line->setObjectName("reader-profile-voice");
        line->setWordWrap(true);
        texts->addWidget(line);
    }
    tint(*missingDescription_, readerSettingsOrange);
    values_->setObjectName("reader-profile-values");
    texts->addWidget(values_);
    // The stretch gives spare width to the texts, so the buttons stay together at the right edge.
    row->addLayout(texts, 1);

    apply_->setObjectName("reader-profile-apply-" + uuid);
    edit_->setObjectName("reader-profile-edit-" + uuid);
    SymbolIcon::assign(*edit_, "slider.horizontal.3");
    manage_->setObjectName("reader-profile-menu-" + uuid);
    manage_->setFlat(true);
    SymbolIcon::assign(*manage_, "ellipsis.circle");
    // Return works the buttons as Space does, inside or outside a dialog.
    for (QPushButton* button : {apply_, edit_, manage_}) {
        button->setAutoDefault(true);
        row->addWidget(button, 0, Qt::AlignTop);
    }

    QAction* editAction = menu_->addAction(SymbolIcon::icon("slider.horizontal.3"), tr("Edit\u2026"));
    QAction* renameAction = menu_->addAction(SymbolIcon::icon("pencil"), tr("Rename\u2026"));
    QAction* deleteAction = menu_->addAction(SymbolIcon::icon("trash"), tr("Delete"));
    editAction->setObjectName("reader-profile-menu-edit");
    renameAction->setObjectName("reader-profile-menu-rename");
    deleteAction->setObjectName("reader-profile-menu-delete");

    // The lambdas read `profile_` when they run, so after a `refresh` they act on the newer
    // profile and not on the constructor's argument.
    connect(apply_, &QPushButton::clicked, this, [this] { model_.apply(profile_); });
    connect(edit_, &QPushButton::clicked, this, [this] { model_.beginEditing(profile_); });
    connect(editAction, &QAction::triggered, this, [this] { model_.beginEditing(profile_); });
    connect(renameAction, &QAction::triggered, this, [this] { model_.beginRenaming(profile_); });
    connect(deleteAction, &QAction::triggered, this, [this] { model_.remove(profile_); });
    // Opened without a nested event loop, so a chosen action never runs under a row about to go.
    connect(manage_, &QPushButton::clicked, this, [this] { menu_->popup(manage_->mapToGlobal(QPoint(0, manage_->height()))); });
    refresh(profile);
}

// Asks the model and not the labels' visibility, since `isVisible` is false for both labels while
// the row or one of its parents is hidden.
QLabel* ReaderVoiceProfileRow::voiceLine() const { return model_.voiceIsInstalled(profile_) ? description_ : missingDescription_; }

void ReaderVoiceProfileRow::refresh(const ReaderVoiceProfile& profile) {
    // Replaced on every refresh so that the actions and `voiceLine` work on the profile being
    // shown.
    profile_ = profile;
    setAccessibleName(qt(profile.name));
    name_->setText(qt(profile.name));
    indicator_->refresh(profile);
    const bool installed = model_.voiceIsInstalled(profile);
    description_->setText(qt(model_.voiceDescription(profile)));
    // Both labels get the same text, so the line reads the same whichever one is visible.
    missingDescription_->setText(description_->text());
    description_->setVisible(installed);
    missingDescription_->setVisible(!installed);
    values_->setText(qt(model_.playbackValuesText(profile)));
    // The button shows an icon without text, so this is what a screen reader announces: a profile
    // named "Night" gives "Manage Night".
    const QString manage = tr("Manage %1").arg(qt(profile.name));
    manage_->setToolTip(manage);
    manage_->setAccessibleName(manage);
}

}  // namespace korvel

/*
 * Runs the window-modal sheet that backs up or restores client connections. A
 * `ClientArchiveDialogState` holds the choices and passwords and decides what is allowed: edits go
 * to it, the bridge reports its changes, and `refresh` redraws the widgets from it. Continue
 * empties the password fields and then submits, and the callback given to the state accepts the
 * dialog. Accepting and rejecting both end in `done`, which clears the fields and reports the
 * closing once. While the state is processing, cancelling and closing are refused.
 */
#include "Views/Maintenance/KORVELClientConnectionsArchiveDialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

// Orange that keeps its contrast on light and dark surfaces.
QColor warningOrange(const QWidget& widget) {
    // Lightness runs from 0 to 255, so 128 splits it in half: a window of #202020 has 32 and gets
    // the bright orange, one of #F0F0F0 has 240 and gets the dark one.
    return widget.palette().color(QPalette::Window).lightness() < 128 ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xB0, 0x4F, 0x00);
}

// Starts from the label's own palette and replaces a single role, so its other colours stay as
// they are.
void tint(QLabel& label, const QColor& colour) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, colour);
    label.setPalette(palette);
}

// Password echo masks the text and also stops it from being copied out of the field. The input
// hints ask input methods not to predict, capitalise or display what is typed, and the context
// menu is turned off.
QLineEdit* secureField(const QString& title, const char* identifier, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(identifier);
    field->setPlaceholderText(title);
    field->setAccessibleName(title);
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhHiddenText);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    return field;
}

// Empties a secure field and its undo history. Qt's own copies of the text cannot be wiped; the
// state's copy is.
void clearSecure(QLineEdit& field) {
    // `refresh` calls this on each state change while the state's text is empty, so a field that
    // is already empty is left alone.
    if (field.text().isEmpty()) return;
    const QSignalBlocker quiet(field);
    field.clear();
}

}  // namespace

KORVELClientConnectionsArchiveDialog::KORVELClientConnectionsArchiveDialog(Executor& mainExecutor, KORVELClientArchivePrompt prompt,
                                                                           ClientArchiveDialogState::Submit submit, std::function<void()> closed,
                                                                           QWidget* parent)
    : QDialog(parent), closed_(std::move(closed)) {
    // Both flags are read here because the prompt is moved into the state two lines down and must
    // not be read after that.
    const bool backup = (prompt.kind == KORVELClientArchivePrompt::Case::backup);
    const bool sealed = prompt.passwordMode;
    // The callback holds a bare pointer to the dialog, which works because the dialog owns the
    // state and destroys it in its own destructor.
    state_ = std::make_unique<ClientArchiveDialogState>(mainExecutor, std::move(prompt), std::move(submit), [this] { accept(); });
    setObjectName("client-connections-archive-dialog");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(470);
    const QString title = backup ? tr("Back Up Client Connections") : tr("Restore Client Connections");
    setWindowTitle(title);
    const KORVELTheme theme = KORVELThemedRoot::themeFor(parent);
    QPalette palette = this->palette();
    // Has to be set before `warningOrange` reads this palette further down, since the surface
    // colour decides which orange is used.
    palette.setColor(QPalette::Window, theme.surface);
    setPalette(palette);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    title_ = new StyledLabel(title, KORVELTextStyle::title2, KORVELFontWeight::semibold, StyledLabel::Tone::primary, this);
    title_->setObjectName("client-connections-archive-title");
    layout->addWidget(title_);

    form_ = new QWidget(this);
    form_->setObjectName("client-connections-archive-form");
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    // These three widgets exist for a backup only. `refresh` and the focus choice at the end test
    // `includeKeys_` alone to tell the two kinds apart, so they have to be created together.
    if (backup) {
        includeKeys_ = new QCheckBox(tr("Include API keys"), form_);
        includeKeys_->setObjectName("client-connections-backup-include-keys");
        form->addWidget(includeKeys_);
        encrypt_ = new QCheckBox(tr("Encrypt with a password"), form_);
        encrypt_->setObjectName("client-connections-backup-encrypt");
        form->addWidget(encrypt_);
        keysNote_ = new StyledLabel(tr("Saves provider addresses and model choices. Re-enter API keys after restoring."), KORVELTextStyle::caption,
                                    std::nullopt, StyledLabel::Tone::secondary, form_);
        keysNote_->setObjectName("client-connections-backup-keys-note");
        keysNote_->setWordWrap(true);
        form->addWidget(keysNote_);
        connect(includeKeys_, &QCheckBox::toggled, this, [this](bool on) { state_->setIncludeCredentials(on); });
        connect(encrypt_, &QCheckBox::toggled, this, [this](bool on) { state_->setEncryptBackup(on); });
    } else {
        auto* note = new StyledLabel(sealed ? tr("Existing connections are kept. Connections without a saved key may need a key before they can be enabled.")
                                            : tr("Existing connections are kept. Review and enable newly restored connections in Settings → Client."),
                                     KORVELTextStyle::subheadline, std::nullopt, StyledLabel::Tone::secondary, form_);
        note->setObjectName("client-connections-restore-note");
        note->setWordWrap(true);
        form->addWidget(note);
    }

    // Both kinds use the same section, and `refresh` shows or hides it as a whole according to the
    // state.
    passwordSection_ = new QWidget(form_);
    passwordSection_->setObjectName("client-connections-archive-password-section");
    auto* section = new QVBoxLayout(passwordSection_);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(10);
    password_ = secureField(tr("Backup password"), "client-connections-archive-password", passwordSection_);
    section->addWidget(password_);
    confirmation_ = secureField(tr("Confirm backup password"), "client-connections-archive-confirm-password", passwordSection_);
    section->addWidget(confirmation_);
    hint_ = new StyledLabel(tr("Use at least 12 characters and keep the password somewhere safe. KORVEL cannot recover it."), KORVELTextStyle::caption,
                            std::nullopt, StyledLabel::Tone::secondary, passwordSection_);
    hint_->setObjectName("client-connections-archive-password-hint");
    hint_->setWordWrap(true);
    section->addWidget(hint_);
    mismatch_ = new StyledLabel(tr(ClientArchiveDialogState::mismatchText), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary,
                                passwordSection_);
    mismatch_->setObjectName("client-connections-archive-mismatch");
    section->addWidget(mismatch_);
    // Only a new password has to be typed twice and needs advice on its length. A child hidden
    // explicitly stays hidden when its section is shown, so `refresh` need not repeat this.
    confirmation_->setVisible(backup);
    hint_->setVisible(backup);
    form->addWidget(passwordSection_);
    layout->addWidget(form_);
    // `textEdited` reports the user's edits and not changes made in code, so each keystroke
    // reaches the state but emptying a field does not overwrite the state's password.
    connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setPassword(text.toStdString()); });
    connect(confirmation_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setConfirmation(text.toStdString()); });

    issue_ = new QWidget(this);
    issue_->setObjectName("client-connections-archive-error");
    auto* issueRow = new QHBoxLayout(issue_);
    issueRow->setContentsMargins(0, 0, 0, 0);
    issueRow->setSpacing(6);
    auto* issueIcon = new QLabel(issue_);
    issueIcon->setObjectName("client-connections-archive-error-symbol");
    issueRow->addWidget(issueIcon, 0, Qt::AlignTop);
    issueText_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::primary, issue_);
    issueText_->setObjectName("client-connections-archive-error-text");
    issueText_->setWordWrap(true);
    issueRow->addWidget(issueText_, 1);
    layout->addWidget(issue_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    progress_ = new QProgressBar(this);
    progress_->setObjectName("client-connections-archive-progress");
    // An equal minimum and maximum of 0 makes the bar a busy indicator, as there is no measured
    // progress to show.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(60, 6);
    progress_->setAccessibleName(tr("Working"));
    buttons->addWidget(progress_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName("client-connections-archive-cancel");
    // Buttons in a dialog are auto-default unless told otherwise; switched off here, Cancel does
    // not take over the Return key from the default button when it has the focus.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    continue_ = new QPushButton(backup ? tr("Back Up") : tr("Restore"), this);
    continue_->setObjectName("client-connections-archive-continue");
    continue_->setDefault(true);
    buttons->addWidget(continue_);
    layout->addLayout(buttons);
    // `reject` is virtual, so this reaches the override below and its check for a running request.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(continue_, &QPushButton::clicked, this, [this] {
        // Asks the state again instead of relying on the button's enabled look, which is only as
        // fresh as the last `refresh`.
        if (!state_->canSubmit()) return;
        // The fields empty before anything runs; the state wipes its own copies.
        clearSecure(*password_);
        // Nothing is lost by emptying the fields first: the state received the text as it was
        // typed and submits from its own copy.
        clearSecure(*confirmation_);
        state_->submitRequest();
    });

    const QColor orange = warningOrange(*this);
    tint(*mismatch_, orange);
    tint(*issueText_, orange);
    SymbolIcon::assign(*issueIcon, "exclamationmark.triangle", 14, orange);

    // Only changes to these names trigger a redraw. `refresh` also reads values such as
    // `canSubmit` and `showsMismatch` that are not listed, so they are redrawn only along with one
    // of these.
    bridge_ = new ObservationBridge(state_->registrar(),
                                    {"includeCredentials", "encryptBackup", "password", "confirmation", "processing", "issue"}, this);
    connect(bridge_, &ObservationBridge::changed, this, [this] { refresh(); });
    // Nothing has changed yet, so the first drawing is asked for directly. It also comes before
    // the focus is set, because it settles which controls are shown and enabled.
    refresh();
    // A backup starts at its first option and a restore with a password at the password field; a
    // plain restore has nothing to fill in, so its button gets the focus.
    if (includeKeys_ != nullptr) {
        includeKeys_->setFocus();
    } else if (sealed) {
        password_->setFocus();
    } else {
        continue_->setFocus();
    }
}

KORVELClientConnectionsArchiveDialog::~KORVELClientConnectionsArchiveDialog() {
    // The bridge observes the state's registrar: it goes first.
    delete bridge_;
    // Deleting the bridge also removes it from the dialog's children, so Qt does not delete it a
    // second time.
    bridge_ = nullptr;
    // The fields can still be used here, since the base class destroys the child widgets only
    // after this body has run.
    clearSecure(*password_);
    clearSecure(*confirmation_);
    state_.reset();
}

// Takes everything from the state and can run any number of times. It needs a live state, which is
// why the bridge that triggers it goes first in the destructor.
void KORVELClientConnectionsArchiveDialog::refresh() {
    ClientArchiveDialogState& state = *state_;
    const bool processing = state.processing();
    if (includeKeys_ != nullptr) {
        // Setting the boxes would otherwise fire `toggled` and write the values straight back to
        // the state during its own change.
        const QSignalBlocker quietKeys(includeKeys_);
        const QSignalBlocker quietEncrypt(encrypt_);
        includeKeys_->setChecked(state.includeCredentials());
        encrypt_->setChecked(state.encryptBackup());
        encrypt_->setEnabled(state.canEncryptBackupChange());
        // The note asks for the API keys to be entered again, which applies only when they are
        // left out of the backup.
        keysNote_->setVisible(!state.includeCredentials());
    }
    const bool section = state.needsPasswordSection();
    passwordSection_->setVisible(section);
    // The state emptied its fields (section closed, submission): the edits follow.
    if (state.password().empty()) clearSecure(*password_);
    if (state.confirmation().empty()) clearSecure(*confirmation_);
    mismatch_->setVisible(state.showsMismatch());
    const std::optional<std::string> issue = state.issue();
    issue_->setVisible(issue.has_value());
    issueText_->setText(issue ? QString::fromStdString(*issue) : QString());
    // Disabling the form disables the boxes and fields inside it, so no input can change while a
    // request runs.
    form_->setEnabled(!processing);
    progress_->setVisible(processing);
    cancel_->setEnabled(!processing);
    continue_->setEnabled(state.canSubmit());
    // Lines come and go (the password section, the failure): the sheet takes the height its
    // wrapped texts need at its fixed width.
    adjustSize();
}

// Cancel and the Escape key both arrive here; during processing they do nothing and the sheet
// stays open.
void KORVELClientConnectionsArchiveDialog::reject() {
    if (state_->processing()) return;
    QDialog::reject();
}

// The window's own close request is ignored in the same situation. The check is in these two
// methods and not in `done`, so it does not hold back the state's accept callback.
void KORVELClientConnectionsArchiveDialog::closeEvent(QCloseEvent* event) {
    if (state_->processing()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// The fields are emptied and the state told before the dialog hides, whatever the result.
void KORVELClientConnectionsArchiveDialog::done(int result) {
    clearSecure(*password_);
    clearSecure(*confirmation_);
    state_->disappear();
    QDialog::done(result);
    // The flag is set before the call, so if the callback leads to `done` again, the closing is
    // still reported once. It runs last, when the dialog is already hidden, and an empty callback
    // is skipped.
    if (!hasClosed_) {
        hasClosed_ = true;
        if (closed_) closed_();
    }
}

}  // namespace korvel

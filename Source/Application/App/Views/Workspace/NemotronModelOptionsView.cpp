/*
 * Builds the sheet from one table of switches: each row gives a checkbox its text, its object name
 * and the defaults key that it reads once at construction and writes on each toggle. Done, Escape
 * and the window's close button all end in `onDone_`, and the two overrides at the end keep Qt
 * from hiding the dialog by itself.
 */
#include "Views/Workspace/NemotronModelOptionsView.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <string_view>

#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/NemotronModelOptions.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

struct Switch {
    std::string_view key;
    const char* title;
    const char* identifier;
};

// A row's position is also its index in `toggles_`, so reordering rows changes what
// `toggle(index)` returns. The array's size comes from `switchCount`: one row too many does not
// compile, one too few leaves an entry with null texts.
constexpr std::array<Switch, NemotronModelOptionsView::switchCount> switches{{
    {NemotronModelOptions::thinkingEnabledKey, "Enable Nemotron thinking", "nemotron-thinking-enabled"},
    {NemotronModelOptions::separatesReasoningKey, "Show model reasoning apart from the answer", "nemotron-separate-reasoning"},
    {NemotronModelOptions::includeReasoningInExportsKey, "Include reasoning in exports", "nemotron-include-reasoning-in-exports"},
    {NemotronModelOptions::retainRawModelStreamForDiagnosticsKey, "Keep the raw model stream for diagnostics",
     "nemotron-retain-raw-model-stream"},
}};

}  // namespace

NemotronModelOptionsView::NemotronModelOptionsView(CuratedModel model, const LocalModelLibrary& library,
                                                   std::shared_ptr<UserDefaults> defaults, std::function<void()> onDone,
                                                   QWidget* parent)
    : QDialog(parent), defaults_(std::move(defaults)), onDone_(std::move(onDone)) {
    setObjectName(QStringLiteral("nemotron-options-sheet"));
    setWindowTitle(QStringLiteral("Nemotron options"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    auto* title = new StyledLabel(QString::fromStdString(model.displayName), KORVELTextStyle::headline, KORVELFontWeight::bold,
                                  StyledLabel::Tone::primary, this);
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);
    // Read once, so the line below the title does not follow a later installation. The switches
    // stay usable either way.
    const bool installed = library.isInstalled(model.id);
    auto* status = new StyledLabel(installed ? QStringLiteral("These settings apply to every Session that uses this model.")
                                             : QStringLiteral("This model is not installed."),
                                   KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    status->setWordWrap(true);
    layout->addWidget(status);
    for (std::size_t index = 0; index < switches.size(); ++index) {
        const Switch& entry = switches[index];
        auto* toggle = new QCheckBox(QString::fromUtf8(entry.title), this);
        toggle->setObjectName(QString::fromUtf8(entry.identifier));
        // Set before the signal is connected, since `setChecked(true)` emits `toggled` and would
        // write the value just read back to the defaults. Without defaults the box starts off and
        // its changes are dropped.
        toggle->setChecked(defaults_ && defaults_->flag(entry.key));
        connect(toggle, &QCheckBox::toggled, this, [this, key = entry.key](bool on) {
            if (defaults_) defaults_->setBoolean(key, on);
        });
        toggles_[index] = toggle;
        layout->addWidget(toggle);
    }
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName(QStringLiteral("nemotron-options-done"));
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    buttons->addWidget(done_);
    layout->addLayout(buttons);
    setMinimumWidth(420);
}

// Escape arrives here. The base version is not called because it would hide the dialog before the
// presenter decides.
void NemotronModelOptionsView::reject() {
    if (onDone_) onDone_();
}

void NemotronModelOptionsView::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open. The base handler is left out because it calls
    // `reject()`, which would run `onDone_` a second time.
    event->ignore();
    if (onDone_) onDone_();
}

}  // namespace korvel

/*
 * Edits four stored preferences while a model qualifies and shows a notice in their place while it
 * does not. Construction builds both alternatives, subscribes to library changes and lets refresh
 * pick one; each later change runs refresh again. A user's toggle goes through write into the
 * defaults, while loadSwitches carries stored values the other way with signals blocked. Every way
 * for the user to leave ends in onDone_, and the sheet goes only when its presenter answers with
 * dismiss.
 */
#include "Views/LocalModels/NemotronModelOptionsView.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>
#include <string>
#include <string_view>

#include "KORVELCore/ModelOutput/KORVELReasoningPreferenceKeys.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/UserDefaults.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/NemotronModelOptions.h"
#include "Views/Shell/ContentUnavailableView.h"
#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

namespace {

// Created on first use and shared by all sheets.
const Logger& logger() {
    static const Logger log("NemotronOptions");
    return log;
}

// One row of the table below. The members are views and bare pointers, so they must refer to text
// that lives as long as the program, as literals do.
struct Switch {
    std::string_view key;
    const char* title;
    const char* identifier;
};

// A row's index is also its place in toggles_, and both load and write use it to find the key. Row
// 0 goes into the Thinking group and rows 1 to 3 into the shared one, so reordering moves switches
// between groups. A missing row would still compile and leave null texts.
constexpr std::array<Switch, NemotronModelOptionsView::switchCount> switches{{
    {KORVELReasoningPreferenceKeys::nemotronThinkingEnabled, "Enable Nemotron thinking mode", "nemotron-thinking-enabled"},
    {KORVELReasoningPreferenceKeys::separatesReasoning, "Separate model reasoning from the answer", "separate-model-reasoning"},
    {KORVELReasoningPreferenceKeys::includeReasoningInExports, "Include reasoning in exports", "include-model-reasoning-in-exports"},
    {KORVELReasoningPreferenceKeys::retainRawModelStreamForDiagnostics, "Keep optional raw output for troubleshooting",
     "retain-raw-model-output"},
}};

StyledLabel* note(const char* text, QWidget* parent) {
    auto* label = new StyledLabel(QString::fromUtf8(text), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

NemotronModelOptionsView::NemotronModelOptionsView(CuratedModel model, LocalModelLibrary& library, std::shared_ptr<UserDefaults> defaults,
                                                   std::function<void()> onDone, QWidget* parent, NemotronPinnedModel pin)
    : QDialog(parent),
      model_(std::move(model)),
      library_(library),
      defaults_(std::move(defaults)),
      onDone_(std::move(onDone)),
      pin_(std::move(pin)) {
    // Must come before refresh, which uses the controls, the notice, the switches and the Done
    // button.
    build();
    subscription_ = library_.changes().observe([this] { refresh(); });
    refresh();
}

NemotronModelOptionsView::~NemotronModelOptionsView() = default;

// Creates the switches and the notice side by side and leaves both the choice between them and the
// stored values to refresh. Each has stretch 1, so whichever is visible fills the space between
// header and footer.
void NemotronModelOptionsView::build() {
    setObjectName(QStringLiteral("nemotron-model-options"));
    setWindowTitle(QStringLiteral("Nemotron options"));
    setWindowModality(Qt::WindowModal);
    // The sheet takes the skin's palette of the window it covers.
    setAttribute(Qt::WA_WindowPropagation);
    setFixedSize(sheetWidth, sheetHeight);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(24, 24, 24, 24);
    headerLayout->setSpacing(8);
    headerLayout->addWidget(new StyledLabel(QStringLiteral("Nemotron options"), KORVELTextStyle::title2, KORVELFontWeight::semibold,
                                            StyledLabel::Tone::primary, header));
    auto* name = new StyledLabel(QString::fromStdString(model_.displayName), KORVELTextStyle::body, std::nullopt,
                                 StyledLabel::Tone::secondary, header);
    name->setObjectName(QStringLiteral("nemotron-options-model-name"));
    headerLayout->addWidget(name);
    headerLayout->addWidget(
        note("Changes are saved automatically for future requests. Existing responses keep their saved settings.", header));
    root->addWidget(header);
    root->addWidget(horizontalRule(this));

    auto* scroll = makeVerticalScrollArea(this, QStringLiteral("nemotron-options-controls"));
    auto* form = new QWidget(scroll);
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setContentsMargins(24, 16, 24, 16);
    formLayout->setSpacing(14);

    auto addSwitch = [&](std::size_t index, QWidget* section, QVBoxLayout& layout) {
        const Switch& entry = switches[index];
        auto* box = new QCheckBox(QString::fromUtf8(entry.title), section);
        box->setObjectName(QString::fromUtf8(entry.identifier));
        // Connected before any stored value is loaded, so loading has to block signals or it would
        // write each value straight back.
        connect(box, &QCheckBox::toggled, this, [this, index](bool on) { write(index, on); });
        toggles_[index] = box;
        layout.addWidget(box);
    };

    auto* thinking = new QGroupBox(QStringLiteral("Thinking"), form);
    auto* thinkingLayout = new QVBoxLayout(thinking);
    thinkingLayout->setSpacing(8);
    addSwitch(0, thinking, *thinkingLayout);
    thinkingLayout->addWidget(note("Applies to Nemotron requests in any Session or companion. Turn this off for a direct answer. "
                                   "Thinking can use more time and output tokens.",
                                   thinking));
    formLayout->addWidget(thinking);

    auto* presentation = new QGroupBox(QStringLiteral("Reasoning presentation \u00B7 shared settings"), form);
    auto* presentationLayout = new QVBoxLayout(presentation);
    presentationLayout->setSpacing(8);
    presentationLayout->addWidget(note("These display, export and troubleshooting settings are shared across compatible models; "
                                       "they are not specific to Nemotron.",
                                       presentation));
    for (std::size_t index = 1; index < switchCount; ++index) addSwitch(index, presentation, *presentationLayout);
    presentationLayout->addWidget(note("Nemotron always saves its complete output in the Session. When reasoning is separated, exports "
                                       "can include it with the answer; unseparated output is exported as stored. Diagnostic bundles "
                                       "exclude model output.",
                                       presentation));
    formLayout->addWidget(presentation);
    formLayout->addStretch(1);
    scroll->setWidget(form);
    // The scroll area holds both groups, so hiding this one widget hides all four switches.
    controls_ = scroll;
    root->addWidget(controls_, 1);

    unavailable_ = new ContentUnavailableView(QStringLiteral("Model options unavailable"), "arrow.down.circle",
                                              QStringLiteral("Install the catalogue\u2019s exact Nemotron model revision to configure its "
                                                             "options."),
                                              this);
    unavailable_->setObjectName(QStringLiteral("nemotron-options-unavailable"));
    root->addWidget(unavailable_, 1);

    root->addWidget(horizontalRule(this));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 20, 20, 20);
    footer->addStretch(1);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName(QStringLiteral("close-nemotron-options"));
    done_->setDefault(true);
    // Only reports the click. With an empty onDone_ the button does nothing and the sheet stays
    // open.
    connect(done_, &QPushButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    footer->addWidget(done_);
    root->addLayout(footer);
}

// Reads as false until the first refresh has set a value.
bool NemotronModelOptionsView::showsControls() const { return available_.value_or(false); }

// Does nothing unless availability changed. available_ starts empty, and an empty optional equals
// neither true nor false, so the first call passes even when the answer is false and hides the
// controls. While the answer stays the same the switches are not reloaded, so a preference changed
// elsewhere does not appear in the open sheet.
void NemotronModelOptionsView::refresh() {
    const bool available = NemotronModelOptions::isAvailable(model_, library_, pin_);
    if (available_ == available) return;
    available_ = available;
    // A switch holding the focus as it goes would leave the focus nowhere.
    const bool hadFocus = controls_->isAncestorOf(focusWidget());
    // Loaded before showing, so switches that come back already hold the stored values.
    if (available) loadSwitches();
    controls_->setVisible(available);
    unavailable_->setVisible(!available);
    if (hadFocus && !available) done_->setFocus(Qt::OtherFocusReason);
}

// Without defaults every switch reads off.
void NemotronModelOptionsView::loadSwitches() {
    for (std::size_t index = 0; index < switchCount; ++index) {
        const QSignalBlocker quiet(toggles_[index]);
        toggles_[index]->setChecked(defaults_ && defaults_->flag(switches[index].key));
    }
}

// Success returns from inside the try; both handlers fall through to the lines that put the switch
// back. If turning a switch on fails while the stored value is off, it flips back to off. Nothing
// thrown by the store escapes into Qt's signal delivery, which does not support exceptions.
void NemotronModelOptionsView::write(std::size_t index, bool on) {
    if (!defaults_) return;
    const Switch& entry = switches[index];
    try {
        defaults_->setBoolean(entry.key, on);
        return;
    } catch (const std::exception& error) {
        logger().error("Could not store " + std::string(entry.key) + ": " + error.what());
    } catch (...) {
        logger().error("Could not store " + std::string(entry.key));
    }
    // Unblocked, putting the switch back would emit toggled and start another write.
    const QSignalBlocker quiet(toggles_[index]);
    toggles_[index]->setChecked(defaults_->flag(entry.key));
}

// May be called from within onDone_, even during the Done button's own click, because the sheet is
// only hidden now and deleted once the event loop runs. Dropping the subscription first keeps a
// library change in between from refreshing a dismissed sheet.
void NemotronModelOptionsView::dismiss() {
    if (isDismissed_) return;
    isDismissed_ = true;
    subscription_.reset();
    hide();
    deleteLater();
}

// QDialog calls this for Escape. The base version is left out on purpose of the rule that only
// dismiss hides the sheet, so rejected and finished are not emitted from here.
void NemotronModelOptionsView::reject() {
    if (!isDismissed_ && onDone_) onDone_();
}

void NemotronModelOptionsView::closeEvent(QCloseEvent* event) {
    if (isDismissed_) {
        QDialog::closeEvent(event);
        return;
    }
    // Closing the window counts as Done; the presenter decides whether the sheet goes.
    event->ignore();
    // The presenter may call dismiss during this call; the sheet still exists when it returns,
    // since its deletion is deferred.
    if (onDone_) onDone_();
}

// The sheet keeps its own copies of the model and the pin, so the caller's may go away. open
// returns at once instead of waiting as exec would, so the presenter has the pointer before the
// user can press Done. That pointer is good until the deletion that dismiss schedules, or until
// the parent is destroyed.
NemotronModelOptionsView* presentNemotronModelOptions(const CuratedModel& model, LocalModelLibrary& library,
                                                      std::shared_ptr<UserDefaults> defaults, std::function<void()> onDone,
                                                      QWidget& parent, const NemotronPinnedModel& pin) {
    auto* sheet = new NemotronModelOptionsView(model, library, std::move(defaults), std::move(onDone), &parent, pin);
    sheet->open();
    return sheet;
}

}  // namespace korvel

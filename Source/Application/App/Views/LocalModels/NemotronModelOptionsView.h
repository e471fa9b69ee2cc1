#pragma once

#include <QDialog>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "Foundation/ChangeNotifier.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"

class QCheckBox;
class QPushButton;

namespace korvel {

class ContentUnavailableView;
class LocalModelLibrary;
class UserDefaults;

// The options sheet of the pinned Nemotron model: a window-modal dialog of exactly 620 × 540
// with a header (title, the model's name, a line on how changes are kept), then either the four
// switches or, while the model does not qualify (`NemotronModelOptions::isAvailable` for the
// pin), a notice that it is unavailable; the choice is made again after every library change,
// so a removal starting on the model swaps the open sheet to the notice. Each switch writes its
// Boolean user default at once (unset reads off); a write that throws is logged and the switch
// shows the stored value again. "Done" (the default button, so Return too), Escape and the
// window's close button call `onDone`; the sheet never closes itself, its presenter does, with
// `dismiss()`.
//
// Main thread only; the library and the defaults must outlive the sheet.
class NemotronModelOptionsView final : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 620;
    static constexpr int sheetHeight = 540;
    // The switches in the order shown: thinking, separate reasoning, reasoning in exports, raw
    // output for troubleshooting.
    static constexpr std::size_t switchCount = 4;

    NemotronModelOptionsView(CuratedModel model, LocalModelLibrary& library, std::shared_ptr<UserDefaults> defaults,
                             std::function<void()> onDone, QWidget* parent = nullptr,
                             NemotronPinnedModel pin = NemotronPinnedModel::production());
    ~NemotronModelOptionsView() override;

    // Whether the switches show (the model qualifies) rather than the unavailable notice.
    bool showsControls() const;
    QWidget* controls() const { return controls_; }
    ContentUnavailableView* unavailableNotice() const { return unavailable_; }
    QCheckBox* toggle(std::size_t index) const { return toggles_.at(index); }
    QPushButton* doneButton() const { return done_; }

    // Closes the sheet without calling `onDone` and deletes it later. Once only.
    void dismiss();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void refresh();
    void loadSwitches();
    void write(std::size_t index, bool on);

    CuratedModel model_;
    LocalModelLibrary& library_;
    std::shared_ptr<UserDefaults> defaults_;
    std::function<void()> onDone_;
    NemotronPinnedModel pin_;
    ChangeNotifier::Subscription subscription_;
    QWidget* controls_ = nullptr;
    ContentUnavailableView* unavailable_ = nullptr;
    std::array<QCheckBox*, switchCount> toggles_{};
    QPushButton* done_ = nullptr;
    std::optional<bool> available_;
    bool isDismissed_ = false;
};

// How the Local models views open the sheet over a model's details: a new sheet for `model`,
// window-modal over `parent`'s window, opened at once. The presenter keeps the pointer and calls
// `dismiss()` when its own state says the sheet is gone (from `onDone`, say); `parent` owns it.
NemotronModelOptionsView* presentNemotronModelOptions(const CuratedModel& model, LocalModelLibrary& library,
                                                      std::shared_ptr<UserDefaults> defaults, std::function<void()> onDone,
                                                      QWidget& parent, const NemotronPinnedModel& pin = NemotronPinnedModel::production());

}  // namespace korvel

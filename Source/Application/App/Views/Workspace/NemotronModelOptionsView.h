#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <memory>

#include "KORVELCore/Catalogue/CuratedModel.h"

class QCheckBox;
class QPushButton;

namespace korvel {

class LocalModelLibrary;
class UserDefaults;

// The pinned Nemotron model's options sheet: four switches stored at once in the user defaults
// (thinking, separate reasoning, reasoning in exports, raw stream for diagnostics), each off when
// never set, and "Done", which calls `onDone`. The sheet never closes itself; the presenter
// closes it from `onDone`. Escape and the window's close button count as Done. Main thread only.
class NemotronModelOptionsView final : public QDialog {
    Q_OBJECT

public:
    // The switches in the order shown; object names "nemotron-thinking-enabled", …
    static constexpr std::size_t switchCount = 4;

    NemotronModelOptionsView(CuratedModel model, const LocalModelLibrary& library, std::shared_ptr<UserDefaults> defaults,
                             std::function<void()> onDone, QWidget* parent = nullptr);

    QCheckBox* toggle(std::size_t index) const { return toggles_.at(index); }
    QPushButton* doneButton() const { return done_; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::function<void()> onDone_;
    std::array<QCheckBox*, switchCount> toggles_{};
    QPushButton* done_ = nullptr;
};

}  // namespace korvel

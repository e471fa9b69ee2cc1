#pragma once

#include <QComboBox>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Views/Workspace/ComposerPopUpCoordinator.h"

namespace korvel {

// The composer's pop-up choice (context strategy, model and the like): a combo box that shows
// what its owner selected and offers each choice to the owner, through a ComposerPopUpCoordinator.
// The owner passes its whole state on every change with `update`. The button shrinks before its
// neighbours; its object name is the owner's accessibility identifier. Main thread only.
class ComposerPopUpButton final : public QComboBox {
    Q_OBJECT

public:
    struct Configuration {
        std::vector<ComposerPopUpOption> options;
        std::optional<std::string> selectedID;
        std::string placeholder;
        std::string accessibilityLabel;
        std::string accessibilityIdentifier;
        bool isEnabled = true;
        // False while an enclosing control group is disabled.
        bool environmentIsEnabled = true;
        ComposerPopUpSelectionHandler onSelect;
    };

    explicit ComposerPopUpButton(Configuration configuration, QWidget* parent = nullptr);
    ~ComposerPopUpButton() override;

    void update(const Configuration& configuration);

    // Down to this width the button shrinks before neighbours that keep their preferred width.
    static constexpr int shrunkWidth = 64;
    QSize minimumSizeHint() const override;

    void showPopup() override;
    void hidePopup() override;

    ComposerPopUpCoordinator& coordinator() { return *coordinator_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void popupClosed();

    std::unique_ptr<ComposerPopUpCoordinator> coordinator_;
    bool isPopupOpen_ = false;
    QObject* watchedPopup_ = nullptr;
};

}  // namespace korvel

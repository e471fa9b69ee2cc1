#pragma once

#include <QWidget>

#include "Reader/ReaderVoiceProfile.h"

class QLabel;
class QMenu;
class QPushButton;

namespace korvel {

class ReaderPageModel;
class StyledLabel;

// The "Current" mark of a profile row: shown while the profile holds exactly the Reader's voice,
// rate, pitch and volume. Main thread only.
class ReaderVoiceProfileCurrentIndicator final : public QWidget {
    Q_OBJECT

public:
    ReaderVoiceProfileCurrentIndicator(ReaderPageModel& model, const ReaderVoiceProfile& profile, QWidget* parent = nullptr);
    void refresh(const ReaderVoiceProfile& profile);

private:
    ReaderPageModel& model_;
};

// One saved profile on the Reader page ("reader-profile-<UUID>"): its name with the "Current"
// mark, its voice and values, "Apply", "Edit" and the "Manage <name>" menu ("Edit…", "Rename…",
// "Delete"). Every action goes to the page model. Main thread only.
class ReaderVoiceProfileRow final : public QWidget {
    Q_OBJECT

public:
    ReaderVoiceProfileRow(ReaderPageModel& model, const ReaderVoiceProfile& profile, QWidget* parent = nullptr);

    const ReaderVoiceProfile& profile() const { return profile_; }
    // Shows the profile as it is now and the Reader as it is now.
    void refresh(const ReaderVoiceProfile& profile);

    QPushButton* applyButton() const { return apply_; }
    QPushButton* editButton() const { return edit_; }
    QPushButton* menuButton() const { return manage_; }
    QMenu* menu() const { return menu_; }
    ReaderVoiceProfileCurrentIndicator* currentIndicator() const { return indicator_; }
    // The voice line shown now.
    QLabel* voiceLine() const;

private:
    ReaderPageModel& model_;
    ReaderVoiceProfile profile_;
    StyledLabel* name_;
    ReaderVoiceProfileCurrentIndicator* indicator_;
    // The voice in the secondary colour while installed, in orange while not.
    StyledLabel* description_;
    StyledLabel* missingDescription_;
    StyledLabel* values_;
    QPushButton* apply_;
    QPushButton* edit_;
    QPushButton* manage_;
    QMenu* menu_;
};

}  // namespace korvel

#pragma once

#include <QComboBox>

#include <string>
#include <vector>

#include "Application/Settings/ReaderVoiceOptions.h"

namespace korvel {

// A Reader voice picker: first any extra options (elided in the middle to the picker's width),
// then each group under a heading that cannot be chosen. Each option carries its voice identifier
// (`identifierRole`). An identifier matching no option leaves the picker without a current item.
// Refilling tells nobody; only a choice by the user is told. Main thread only.
class ReaderVoicePicker final : public QComboBox {
    Q_OBJECT

public:
    static constexpr int identifierRole = Qt::UserRole + 1;

    explicit ReaderVoicePicker(const QString& accessibleName, QWidget* parent = nullptr);

    // Refills the list when it changed, then shows `selected`.
    void showOptions(const std::vector<ReaderVoiceOption>& extras, const std::vector<ReaderVoiceOptionGroup>& groups,
                     const std::string& selected);
    // The index of the option with this identifier; -1 when none.
    int indexOf(const std::string& identifier) const;
    bool isHeading(int index) const;

signals:
    void voiceChosen(const std::string& identifier);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elideExtras();

    std::vector<ReaderVoiceOption> extras_;
    std::vector<ReaderVoiceOptionGroup> groups_;
    bool filled_ = false;
};

}  // namespace korvel
